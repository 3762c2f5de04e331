#pragma once
// A reader of the protobuf wire format, as far as model files need it: varints,
// 64-bit and 32-bit fixed values and length-delimited records. Every read is bounds-checked
// against the enclosing record; groups, bad wire types, over-long varints and lengths past
// the end throw ProtoError. Nothing is allocated here: byte fields are views into the input.
//
//   WireReader r(bytes);
//   WireField f;
//   while (r.next(f)) {
//     if (f.number == 1) version = f.varint("Program.version");
//     else if (f.number == 2) decodeFunction(f.bytes("Program.functions"));
//   }

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace coreml::detail::proto {

struct ProtoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Wire : std::uint8_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

struct WireField {
  std::uint32_t number = 0;
  Wire wire = Wire::varint;
  std::uint64_t value = 0;     // varint, fixed64 or fixed32 payload
  std::string_view payload;    // wire type 2

  // The payload as one kind, or a ProtoError naming `what` when the wire type differs.
  std::uint64_t varint(const char* what) const;
  std::int64_t int64(const char* what) const { return static_cast<std::int64_t>(varint(what)); }
  bool boolean(const char* what) const { return varint(what) != 0; }
  std::string_view bytes(const char* what) const;
  std::string string(const char* what) const { return std::string(bytes(what)); }
};

class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  // Reads the next field; false at the end of the message.
  bool next(WireField& field);

 private:
  std::uint64_t readVarint();
  std::string_view data_;
  std::size_t at_ = 0;
};

// Repeated scalars, packed (one bytes record) or not (one record per element); appended to
// `out`. Fails when `out` would exceed `limit` elements.
void appendVarints(const WireField& f, std::vector<std::uint64_t>& out, std::size_t limit, const char* what);
void appendFixed32(const WireField& f, std::vector<std::uint32_t>& out, std::size_t limit, const char* what);
void appendFixed64(const WireField& f, std::vector<std::uint64_t>& out, std::size_t limit, const char* what);

}  // namespace coreml::detail::proto
