/*
 * Finds fine-tuning data files and turns them into a list of example texts. A folder and base name
 * are first resolved to one existing file, whose extension then selects the JSON-lines or the
 * plain-text reader. Both readers take the whole file as one string, cut it into lines with the
 * same splitter and keep the pieces they accept, in file order. The percent-encoding helpers build
 * the paths shown in the error messages.
 */
#include "lm/models/LoRAData.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lm/common/JSONDecoder.h"

namespace lm {

namespace {

std::string percentEncode(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned: a negative char would break isalnum and the hex lookup. A
  // multi-byte character is escaped byte by byte, so é (C3 A9) becomes %C3%A9, and a literal %
  // becomes %25.
  for (unsigned char c : path) {
    const bool plain = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("The file \"" + file.filename().string() + "\" couldn't be opened because there is no such file.");
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

// Splits at each newline character; every break ends one piece.
std::vector<std::string> splitLines(const std::string& t) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    std::size_t width = 0;
    // Looking at single bytes cannot cut a UTF-8 character, since 0A to 0D do not occur inside a
    // longer sequence. The length tests below stop reads past the end; a sequence cut off there is
    // kept as ordinary text.
    if (c >= 0x0A && c <= 0x0D) {
      width = 1;
    } else if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) {
      width = 2;
    } else if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(t[i + 2]) == 0xA8 || static_cast<unsigned char>(t[i + 2]) == 0xA9)) {
      width = 3;
    }
    if (width) {
      // Moving leaves current in an unspecified state, hence the clear(). Text ending in a newline
      // gives an empty last piece, which both loaders skip.
      pieces.push_back(std::move(current));
      current.clear();
      i += width;
    } else {
      current += t[i++];
    }
  }
  pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace

std::string percentEncodedPath(const std::filesystem::path& file) {
  return percentEncode(std::filesystem::absolute(file).lexically_normal().string());
}

std::string percentEncodedDirectoryPath(const std::filesystem::path& directory) {
  std::string p = std::filesystem::absolute(directory).lexically_normal().string();
  if (p.empty() || p.back() != '/') p += '/';
  return percentEncode(p);
}

LoRADataError LoRADataError::fileNotFound(const std::filesystem::path& directory, const std::string& name) {
  return LoRADataError(Kind::fileNotFound, "Could not find data file '" + name + "' in directory '" +
                                               percentEncodedDirectoryPath(directory) + "'.");
}

LoRADataError LoRADataError::unknownFileType(const std::filesystem::path& file) {
  return LoRADataError(Kind::unknownFileType,
                       "Unable to load data file, unknown type: file://" + percentEncodedPath(file));
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& directory, const std::string& name) {
  for (const char* extension : {"jsonl", "txt"}) {
    const auto candidate = directory / (name + "." + extension);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling train.jsonl is still chosen over an
    // existing train.txt and then fails when opened.
    if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return loadLoRAData(candidate);
  }
  throw LoRADataError::fileNotFound(directory, name);
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& file) {
  const std::string extension = file.extension().string();
  if (extension == ".jsonl") return loadJSONL(file);
  if (extension == ".txt") return loadLines(file);
  throw LoRADataError::unknownFileType(file);
}

std::vector<std::string> loadJSONL(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const auto& line : splitLines(readText(file))) {
    // The test is on the very first byte, so an object indented by a space is skipped too.
    if (line.empty() || line[0] != '{') continue;
    // With exceptions switched off, bad input comes back as a discarded value, which the next test
    // turns into a DecodingError.
    nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
      throw DecodingError::dataCorrupted({}, "The given data was not valid JSON.");
    }
    auto text = object.find("text");
    if (text == object.end() || text->is_null()) continue;
    if (!text->is_string()) throw DecodingError::typeMismatch({"text"}, "String", "Expected to decode String but found another type.");
    out.push_back(text->get<std::string>());
  }
  return out;
}

std::vector<std::string> loadLines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (auto& line : splitLines(readText(file))) {
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace lm
