/*
 * Turns one fuzz input into what file readers need: splitParts cuts the bytes into a fixed number
 * of strings, and Scratch puts bytes on disk in a temporary folder that lives as long as the
 * object.
 */
#include "fuzz/FuzzInput.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orvek::fuzz {

std::vector<std::string> splitParts(const uint8_t* data, std::size_t size, std::size_t count) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  while (parts.size() + 1 < count) {
    auto at = rest.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + kPartSeparator.size());
  }
  // The last part keeps any further separators: with count 2, "a\n====\nb\n====\nc" gives "a" and
  // "b\n====\nc".
  parts.emplace_back(rest);
  parts.resize(count);
  return parts;
}

Scratch::Scratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvek-fuzz-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch folder");
  path_ = pattern;
}

Scratch::~Scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path Scratch::write(const std::string& name, std::string_view bytes) const {
  auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream failed, so this one check covers both.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace orvek::fuzz
