/*
 * Converts between .npy files and a plain record of element type, shape and raw bytes, without
 * converting the elements. Reading loads the whole file, finds the header by its version, picks
 * three entries out of the header text and checks the data size before copying. Writing produces
 * version 1.0 with a padded header.
 */
#include "tools/coreml/Npy.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace coreml::tools {

namespace {

std::size_t itemSize(const std::string& d) {
  if (d == "<f4" || d == "<i4") return 4;
  if (d == "<f2") return 2;
  if (d == "<f8") return 8;
  throw std::runtime_error("unsupported element type '" + d + "' (float32, float16, float64 and int32 are supported)");
}

// The text after `key':` in the header dict, trimmed.
std::string field(const std::string& header, const std::string& key) {
  // The result runs on to the end of the header, so callers look only at its start: for descr it
  // begins with '<f4', followed by the remaining entries.
  const auto k = header.find("'" + key + "'");
  if (k == std::string::npos) throw std::runtime_error("header has no '" + key + "'");
  auto p = header.find(':', k);
  if (p == std::string::npos) throw std::runtime_error("bad header");
  ++p;
  while (p < header.size() && header[p] == ' ') ++p;
  return header.substr(p);
}

}  // namespace

NpyArray readNpy(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Ten bytes are the magic, two version bytes and the two-byte length of version 1.
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) throw std::runtime_error(path.string() + " is not a .npy file");
  const int major = static_cast<unsigned char>(bytes[6]);
  std::size_t headerLen, start;
  if (major == 1) {
    headerLen = static_cast<unsigned char>(bytes[8]) | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) throw std::runtime_error(path.string() + " is truncated");
    std::uint32_t l;
    // Copies the length in host byte order, which matches the file on a little-endian machine.
    std::memcpy(&l, bytes.data() + 8, 4);
    headerLen = l;
    start = 12;
  } else {
    throw std::runtime_error(path.string() + " has an unknown .npy version");
  }
  // Subtracting from the file size, already known to be at least start, avoids an overflow that
  // adding to headerLen could cause.
  if (headerLen > bytes.size() - start) throw std::runtime_error(path.string() + " is truncated");
  const std::string header = bytes.substr(start, headerLen);
  NpyArray a;
  std::string d = field(header, "descr");
  if (d.size() < 5 || (d[0] != '\'' && d[0] != '"')) throw std::runtime_error("bad descr");
  a.descr = d.substr(1, 3);
  if (a.descr == "|f2" || a.descr == "=f2") a.descr = "<f2";
  if (field(header, "fortran_order").rfind("False", 0) != 0) throw std::runtime_error("Fortran-order arrays are not supported");
  std::string s = field(header, "shape");
  if (s.empty() || s[0] != '(') throw std::runtime_error("bad shape");
  std::size_t p = 1;
  // Starting at 1 makes the empty shape "()" a scalar with one element.
  std::int64_t count = 1;
  while (p < s.size() && s[p] != ')') {
    if (s[p] == ' ' || s[p] == ',') {
      ++p;
      continue;
    }
    std::size_t used = 0;
    const long long v = std::stoll(s.substr(p), &used);
    // Dividing before multiplying keeps count at or below 2^34, so the byte size fits 64 bits. A
    // zero dimension skips the division and makes the array empty.
    if (v < 0 || v > (std::int64_t{1} << 32) || (v != 0 && count > (std::int64_t{1} << 34) / v)) throw std::runtime_error("bad shape");
    a.shape.push_back(v);
    count *= v;
    p += used;
  }
  const std::size_t need = static_cast<std::size_t>(count) * itemSize(a.descr);
  const std::size_t dataStart = start + headerLen;
  // Extra bytes after the array are accepted and ignored.
  if (bytes.size() - dataStart < need) throw std::runtime_error(path.string() + " holds less data than its shape");
  a.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(dataStart), bytes.begin() + static_cast<std::ptrdiff_t>(dataStart + need));
  return a;
}

void writeNpy(const std::filesystem::path& path, const NpyArray& a) {
  std::string shape = "(";
  // A single dimension needs a trailing comma to be a Python tuple: "(3,)", but "(3,4)" and "()".
  for (std::size_t k = 0; k < a.shape.size(); ++k) shape += std::to_string(a.shape[k]) + (a.shape.size() == 1 || k + 1 < a.shape.size() ? "," : "");
  shape += ")";
  // Spaces pad the header so that the data starts at a multiple of 64. For "<f4" and (3,4) the
  // text has 58 characters, so 59 spaces and a newline bring it to 118, and the data starts at
  // 128.
  std::string header = "{'descr': '" + a.descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The explicit count is needed because the version ends in a zero byte.
  out.write("\x93NUMPY\x01\x00", 8);
  // Two little-endian bytes, so the header must stay below 65536 bytes.
  const char len[2] = {static_cast<char>(header.size() & 0xFF), static_cast<char>(header.size() >> 8)};
  out.write(len, 2);
  out << header;
  out.write(reinterpret_cast<const char*>(a.data.data()), static_cast<std::streamsize>(a.data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace coreml::tools
