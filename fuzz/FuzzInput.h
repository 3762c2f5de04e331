#pragma once
// What the fuzz targets share: a private scratch folder for readers that take a path, and
// the splitting of one input into the several files some readers take together.
//
//   static orvek::fuzz::Scratch scratch;              // one 0700 folder per process
//   auto path = scratch.write("model.safetensors", data, size);
//   auto parts = orvek::fuzz::splitParts(data, size, 2);   // "a\n====\nb" -> {"a", "b"}

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::fuzz {

// The separator between the parts of a multi-file input, on a line of its own.
inline constexpr std::string_view kPartSeparator = "\n====\n";

// Splits at the first `count - 1` separators; missing parts are empty.
std::vector<std::string> splitParts(const uint8_t* data, std::size_t size, std::size_t count);

// A folder of its own below $TMPDIR (mode 0700), removed with everything in it at exit.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to path() / name (replacing it, making its folders) and returns that path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const;
  std::filesystem::path write(const std::string& name, const uint8_t* data, std::size_t size) const {
    return write(name, std::string_view(reinterpret_cast<const char*>(data), size));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace orvek::fuzz
