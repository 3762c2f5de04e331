#pragma once
// The few protobuf wire-format writes the bundle and package writers need: varints, keyed
// varint / fixed / length-delimited fields, appended to a byte string.

#include <cstdint>
#include <cstring>
#include <string>

namespace coreml::tools::proto {

inline void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
inline void key(std::string& out, int number, int wire) { varint(out, static_cast<std::uint64_t>(number) << 3 | static_cast<unsigned>(wire)); }
inline void field(std::string& out, int number, const std::string& bytes) {
  key(out, number, 2);
  varint(out, bytes.size());
  out += bytes;
}
inline void varintField(std::string& out, int number, std::uint64_t v) {
  key(out, number, 0);
  varint(out, v);
}
// A map<K, V> entry: key in field 1, value in field 2 (both already encoded as fields' payloads).
inline std::string mapEntry(const std::string& k, const std::string& v) {
  std::string e;
  field(e, 1, k);
  field(e, 2, v);
  return e;
}

}  // namespace coreml::tools::proto
