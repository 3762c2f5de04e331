/*
 * Decodes protobuf wire data one field at a time and turns malformed input into a ProtoError. A
 * caller loops on the reader's next(), which fills one WireField with a number, a wire type and
 * either a value or a payload, then picks what to do by field number. The field's accessors check
 * the wire type before handing out the content. The append functions collect a repeated field over
 * several calls into one vector, whose total size is held to the caller's limit.
 */
#include "platform/coreml/detail/Protobuf.h"

#include <cstring>

namespace coreml::detail::proto {

namespace {

const char* wireName(Wire w) {
  switch (w) {
    case Wire::varint: return "varint";
    case Wire::fixed64: return "fixed64";
    case Wire::bytes: return "length-delimited";
    case Wire::fixed32: return "fixed32";
  }
  return "?";
}

[[noreturn]] void wrongWire(const WireField& f, Wire expected, const char* what) {
  throw ProtoError(std::string(what) + " (field " + std::to_string(f.number) + ") has wire type " + wireName(f.wire) +
                   ", expected " + wireName(expected));
}

// Each byte gives seven bits, lowest group first, and a clear top bit ends the number: 0xAC 0x02
// is 44 + (2 << 7) = 300. `at` moves past the bytes read.
std::uint64_t varintAt(std::string_view s, std::size_t& at, const char* what) {
  std::uint64_t v = 0;
  for (int k = 0; k < 10; ++k) {
    if (at >= s.size()) throw ProtoError(std::string(what) + ": varint runs past the end");
    const auto b = static_cast<std::uint8_t>(s[at++]);
    // Nine bytes fill 63 bits, so the tenth has room for bit 63 alone; a larger byte would lose
    // bits in the shift.
    if (k == 9 && b > 1) throw ProtoError(std::string(what) + ": varint is longer than 64 bits");
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) return v;
  }
  throw ProtoError(std::string(what) + ": varint is longer than 10 bytes");
}

void checkRoom(std::size_t have, std::size_t more, std::size_t limit, const char* what) {
  // Testing `more` first keeps `limit - more` from wrapping below zero. With limit 10, have 8 and
  // more 3, 8 > 7 throws.
  if (more > limit || have > limit - more)
    throw ProtoError(std::string(what) + " has more than " + std::to_string(limit) + " elements");
}

}  // namespace

// A mismatch throws, since next() leaves `value` at 0 for a length-delimited field and that would
// pass for real data.
std::uint64_t WireField::varint(const char* what) const {
  if (wire != Wire::varint) wrongWire(*this, Wire::varint, what);
  return value;
}

std::string_view WireField::bytes(const char* what) const {
  if (wire != Wire::bytes) wrongWire(*this, Wire::bytes, what);
  return payload;
}

std::uint64_t WireReader::readVarint() { return varintAt(data_, at_, "field"); }

// Returns false only at a field boundary; data that ends inside a field throws.
bool WireReader::next(WireField& f) {
  if (at_ >= data_.size()) return false;
  const std::size_t start = at_;
  const std::uint64_t key = readVarint();
  // The low three bits of the key are the wire type, the rest the field number: 0x12 is field 2,
  // type 2.
  const std::uint64_t number = key >> 3;
  if (number == 0 || number > 0x1FFFFFFF)
    throw ProtoError("field key at byte " + std::to_string(start) + " has field number " + std::to_string(number));
  f.number = static_cast<std::uint32_t>(number);
  // Clears what an earlier field left, as callers may reuse one WireField.
  f.payload = {};
  f.value = 0;
  switch (key & 7) {
    case 0:
      f.wire = Wire::varint;
      f.value = readVarint();
      return true;
    case 1:
      f.wire = Wire::fixed64;
      if (data_.size() - at_ < 8) throw ProtoError("field " + std::to_string(number) + ": 8-byte value runs past the end");
      std::memcpy(&f.value, data_.data() + at_, 8);
      at_ += 8;
      return true;
    case 2: {
      f.wire = Wire::bytes;
      const std::uint64_t n = readVarint();
      // Compared with the bytes left, not as `at_ + n`, which a huge length could overflow.
      if (n > data_.size() - at_)
        throw ProtoError("field " + std::to_string(number) + ": length " + std::to_string(n) + " runs past the end (" +
                         std::to_string(data_.size() - at_) + " bytes left)");
      f.payload = data_.substr(at_, static_cast<std::size_t>(n));
      at_ += static_cast<std::size_t>(n);
      return true;
    }
    case 5: {
      f.wire = Wire::fixed32;
      if (data_.size() - at_ < 4) throw ProtoError("field " + std::to_string(number) + ": 4-byte value runs past the end");
      std::uint32_t v;
      std::memcpy(&v, data_.data() + at_, 4);
      // Widening through `v` leaves the upper half of `value` zero.
      f.value = v;
      at_ += 4;
      return true;
    }
    case 3: case 4:
      throw ProtoError("field " + std::to_string(number) + " is a group, which model files never hold");
    default:
      throw ProtoError("field " + std::to_string(number) + " has the invalid wire type " + std::to_string(key & 7));
  }
}

// Accepts both encodings of a repeated field: one element per field, or many packed into one
// payload.
void appendVarints(const WireField& f, std::vector<std::uint64_t>& out, std::size_t limit, const char* what) {
  if (f.wire == Wire::varint) {
    checkRoom(out.size(), 1, limit, what);
    out.push_back(f.value);
    return;
  }
  if (f.wire != Wire::bytes) wrongWire(f, Wire::bytes, what);
  std::size_t at = 0;
  while (at < f.payload.size()) {
    // The element count is unknown until the payload is decoded, so room is checked before each
    // one; elements added before a throw stay in `out`.
    checkRoom(out.size(), 1, limit, what);
    out.push_back(varintAt(f.payload, at, what));
  }
}

void appendFixed32(const WireField& f, std::vector<std::uint32_t>& out, std::size_t limit, const char* what) {
  if (f.wire == Wire::fixed32) {
    checkRoom(out.size(), 1, limit, what);
    out.push_back(static_cast<std::uint32_t>(f.value));
    return;
  }
  if (f.wire != Wire::bytes) wrongWire(f, Wire::bytes, what);
  if (f.payload.size() % 4 != 0) throw ProtoError(std::string(what) + ": packed 4-byte values with a length of " + std::to_string(f.payload.size()));
  const std::size_t n = f.payload.size() / 4;
  // Checked before the resize, so an oversized payload throws without growing `out`.
  checkRoom(out.size(), n, limit, what);
  const std::size_t old = out.size();
  out.resize(old + n);
  // Copies the bytes as they lie, which relies on a little-endian host to match the wire order.
  std::memcpy(out.data() + old, f.payload.data(), n * 4);
}

void appendFixed64(const WireField& f, std::vector<std::uint64_t>& out, std::size_t limit, const char* what) {
  if (f.wire == Wire::fixed64) {
    checkRoom(out.size(), 1, limit, what);
    out.push_back(f.value);
    return;
  }
  if (f.wire != Wire::bytes) wrongWire(f, Wire::bytes, what);
  if (f.payload.size() % 8 != 0) throw ProtoError(std::string(what) + ": packed 8-byte values with a length of " + std::to_string(f.payload.size()));
  // A 24-byte payload adds 3 elements; an empty one adds none.
  const std::size_t n = f.payload.size() / 8;
  checkRoom(out.size(), n, limit, what);
  const std::size_t old = out.size();
  out.resize(old + n);
  std::memcpy(out.data() + old, f.payload.data(), n * 8);
}

}  // namespace coreml::detail::proto
