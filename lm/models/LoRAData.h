#pragma once
// Fine-tuning data files: a data set is a folder and a base name, stored as JSON lines
// ("<name>.jsonl", the example in each object's "text") or plain text ("<name>.txt", one
// example per line).
//
//   auto train = lm::loadLoRAData(folder, "train");   // .jsonl preferred over .txt
//
// Lines break at every newline character (LF, CR, VT, FF, NEL, LS, PS; CR LF gives an empty
// piece between). Files are read whole and assumed UTF-8 (a leading byte-order mark is
// dropped). Nothing is kept between calls; safe on any thread.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace lm {

class LoRADataError : public std::runtime_error {
 public:
  enum class Kind { fileNotFound, unknownFileType };
  // "Could not find data file '<name>' in directory '<folder URL path, percent-encoded>'."
  static LoRADataError fileNotFound(const std::filesystem::path& directory, const std::string& name);
  // "Unable to load data file, unknown type: <file URL>"
  static LoRADataError unknownFileType(const std::filesystem::path& file);
  Kind kind() const { return kind_; }

 private:
  LoRADataError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// "<name>.jsonl", else "<name>.txt" in the folder (an entry of any kind counts as present).
std::vector<std::string> loadLoRAData(const std::filesystem::path& directory, const std::string& name);
// By the exact extension: "jsonl" or "txt"; any other is LoRADataError::unknownFileType.
std::vector<std::string> loadLoRAData(const std::filesystem::path& file);
// Lines beginning with "{", each one JSON object; the "text" strings in order. A line that is
// not valid JSON, or a "text" that is not a string, fails the whole load (DecodingError).
std::vector<std::string> loadJSONL(const std::filesystem::path& file);
// Every non-empty line, unchanged.
std::vector<std::string> loadLines(const std::filesystem::path& file);

// A file's URL path ("/data/my sets/a.txt" as "/data/my%20sets/a.txt").
std::string percentEncodedPath(const std::filesystem::path& file);
// The folder's URL path ("/data/my sets/" as "/data/my%20sets/").
std::string percentEncodedDirectoryPath(const std::filesystem::path& directory);

}  // namespace lm
