/*
 * Turns a program's constants into tensors whose elements are 32 bits wide, float for floating
 * types and int32 for the rest. ConstantReader::read takes a value either from an inline literal,
 * which flatten puts in order, or from a weight file, which file opens once per path and
 * checkedBlob compares with the declared type. Strings leave early as plain text. Element counts
 * are checked against kMaxTensorElements before a buffer is sized.
 */
#include "platform/coreml/detail/Constants.h"

#include <cstring>
#include <stdexcept>

#include "platform/coreml/detail/Half.h"

namespace coreml::detail {

using mil::DType;
using mil::Literal;

namespace {

void flatten(const Literal& l, std::vector<const Literal*>& out, std::size_t limit) {
  if (l.kind == Literal::Kind::Array || l.kind == Literal::Kind::Tuple) {
    // Depth first, so [[1, 2], [3, 4]] comes out as 1, 2, 3, 4. The pointers refer into the
    // literal and last no longer than it does.
    for (const auto& item : l.items) flatten(item, out, limit);
    return;
  }
  // Tested before the push, so a literal far longer than its shape stops at the first extra value.
  if (out.size() >= limit) throw std::runtime_error("inline tensor has more values than its shape");
  out.push_back(&l);
}

std::int64_t checkedCount(const mil::Type& type) {
  std::int64_t n = 1;
  for (auto d : type.shape) {
    // A constant needs a definite size, so a negative dimension is refused here, while
    // checkDeclaredType passes over it.
    if (d < 0) throw std::runtime_error("constant of type with unknown dimension");
    if (d != 0 && n > kMaxTensorElements / d) throw std::runtime_error("constant shape " + shapeText(type.shape) + " is too large");
    n *= d;
  }
  return n;
}

// Unpacks LSB-first packed `bits`-bit elements (sign-extended for int4).
void unpackBits(const std::uint8_t* p, std::int64_t n, int bits, bool isSigned, std::int32_t* out) {
  for (std::int64_t k = 0; k < n; ++k) {
    // Elements are laid end to end and may cross a byte: with 3 bits, element 2 takes bits 6, 7
    // and 8, the last from the next byte.
    const std::uint64_t bit = static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(bits);
    std::uint32_t v = 0;
    for (int b = 0; b < bits; ++b) {
      const std::uint64_t s = bit + static_cast<std::uint64_t>(b);
      v |= static_cast<std::uint32_t>((p[s / 8] >> (s % 8)) & 1u) << b;
    }
    std::int32_t x = static_cast<std::int32_t>(v);
    // When the top bit is set, 2^bits is subtracted: for 4 bits 0xF becomes 15 - 16 = -1 and 0x8
    // becomes -8.
    if (isSigned && (v & (1u << (bits - 1)))) x -= (1 << bits);
    out[k] = x;
  }
}

}  // namespace

BlobView checkedBlob(const BlobFile& f, std::uint64_t offset, const mil::Type& type) {
  const std::int64_t n = checkedCount(type);
  const std::string name = mil::dtypeName(type.dtype);
  const std::uint32_t code = blobTypeCode(name);
  if (code == 0) throw std::runtime_error("element type " + name + " cannot be stored in a weight blob");
  const BlobView v = f.blob(offset);
  if (v.typeCode != code)
    throw std::runtime_error("blob at offset " + std::to_string(offset) + " has element type code " +
                             std::to_string(v.typeCode) + ", expected " + std::to_string(code) + " (" + name + ")");
  const int bits = mil::dtypeBits(type.dtype);
  // Rounds the bit count up to whole bytes: 3 elements of 4 bits are 12 bits, and (12 + 7) / 8 =
  // 2.
  const std::uint64_t expected = (static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(bits) + 7) / 8;
  // An exact match lets read and unpackBits go through n elements without further bounds checks.
  if (v.bytes != expected)
    throw std::runtime_error("blob at offset " + std::to_string(offset) + " holds " + std::to_string(v.bytes) +
                             " bytes, expected " + std::to_string(expected) + " for " + shapeText(type.shape) + " " + name);
  return v;
}

void checkDeclaredType(const mil::Type& type) {
  std::int64_t n = 1;
  for (auto d : type.shape) {
    // An unknown dimension is left out of the product, so {-1, 80} counts as 80.
    if (d < 0) continue;
    if (d != 0 && n > kMaxTensorElements / d)
      throw std::runtime_error("declared shape " + shapeText(type.shape) + " is too large");
    n *= d;
  }
  for (const auto& e : type.elements) checkDeclaredType(e);
}

const BlobFile& ConstantReader::file(const std::string& path) {
  auto it = files_.find(path);
  if (it != files_.end()) return *it->second;
  const std::string prefix = "@model_path/";
  if (path.compare(0, prefix.size(), prefix) != 0)
    throw std::runtime_error("weight path '" + path + "' does not start with @model_path/");
  const std::filesystem::path rel(path.substr(prefix.size()));
  for (const auto& part : rel)
    if (part == ".." || part.string().empty() || rel.is_absolute())
      throw std::runtime_error("weight path '" + path + "' leaves the bundle");
  std::error_code ec;
  const auto root = std::filesystem::canonical(bundle_, ec);
  const auto full = std::filesystem::canonical(bundle_ / rel, ec);
  if (ec) throw std::runtime_error("weight file '" + path + "' not found");
  // The trailing slash keeps a sibling such as /a/b2 from matching /a/b. canonical has resolved
  // symbolic links by now, so a link that leads out of the bundle fails this test although its
  // text passed the one above.
  const auto r = root.string() + "/";
  if (full.string().compare(0, r.size(), r) != 0) throw std::runtime_error("weight path '" + path + "' leaves the bundle");
  auto f = std::make_unique<BlobFile>(full);
  return *files_.emplace(path, std::move(f)).first->second;
}

Constant ConstantReader::read(const mil::Value& value) {
  Constant c;
  const mil::Type& type = value.type;
  if (type.kind != mil::Type::Kind::Tensor) throw std::runtime_error("constant of a non-tensor type");
  if (type.dtype == DType::String) {
    if (value.payload.kind != Literal::Kind::String || !type.shape.empty())
      throw std::runtime_error("string constants must be single strings");
    c.text = value.payload.text;
    return c;
  }
  const std::int64_t n = checkedCount(type);
  Tensor& t = c.tensor;
  t.dtype = type.dtype;
  t.shape = type.shape;
  const bool isF = mil::isFloat(type.dtype);

  if (value.payload.kind == Literal::Kind::Blob) {
    const std::string name = mil::dtypeName(type.dtype);
    const BlobFile& f = file(value.payload.text);
    const BlobView v = checkedBlob(f, value.payload.blobOffset, type);
    const int bits = mil::dtypeBits(type.dtype);
    // Floats already have the tensor's layout, so an aligned payload is used without a copy. The
    // mapping is read-only, so nothing may write through this buffer despite the const_cast, and
    // keepAlive holds the mapping for as long as the buffer exists.
    if (type.dtype == DType::F32 && reinterpret_cast<std::uintptr_t>(v.data) % 64 == 0) {
      auto b = std::make_shared<Buffer>();  // read in place from the mapping
      b->data = const_cast<std::uint8_t*>(v.data);
      b->bytes = v.bytes;
      b->keepAlive = f.keepAlive();
      t.buffer = std::move(b);
      return c;
    }
    t.buffer = allocateBuffer(static_cast<std::size_t>(n) * 4);
    const auto* p = v.data;
    switch (type.dtype) {
      case DType::F16: {
        std::vector<std::uint16_t> tmp(static_cast<std::size_t>(n));
        std::memcpy(tmp.data(), p, static_cast<std::size_t>(n) * 2);
        halfToFloat(tmp.data(), t.f(), static_cast<std::size_t>(n));
        break;
      }
      case DType::F32: std::memcpy(t.f(), p, static_cast<std::size_t>(n) * 4); break;
      case DType::BF16:
        for (std::int64_t k = 0; k < n; ++k) {
          // bf16 is the upper half of a float32, so shifting by 16 restores it: 0x3F80 becomes
          // 0x3F800000, which is 1.0.
          std::uint32_t bitsv = static_cast<std::uint32_t>(p[2 * k] | (p[2 * k + 1] << 8)) << 16;
          std::memcpy(&t.f()[k], &bitsv, 4);
        }
        break;
      case DType::I8: for (std::int64_t k = 0; k < n; ++k) t.i()[k] = static_cast<std::int8_t>(p[k]); break;
      case DType::U8: for (std::int64_t k = 0; k < n; ++k) t.i()[k] = p[k]; break;
      case DType::I16:
        for (std::int64_t k = 0; k < n; ++k) { std::int16_t x; std::memcpy(&x, p + 2 * k, 2); t.i()[k] = x; }
        break;
      case DType::U16:
        for (std::int64_t k = 0; k < n; ++k) { std::uint16_t x; std::memcpy(&x, p + 2 * k, 2); t.i()[k] = x; }
        break;
      case DType::I32: std::memcpy(t.i(), p, static_cast<std::size_t>(n) * 4); break;
      case DType::U32:
        for (std::int64_t k = 0; k < n; ++k) {
          std::uint32_t x;
          std::memcpy(&x, p + 4 * k, 4);
          // The tensor holds signed values, so anything above 2147483647 is clamped to it.
          t.i()[k] = static_cast<std::int32_t>(x > 0x7FFFFFFFu ? 0x7FFFFFFFu : x);
        }
        break;
      case DType::I4: unpackBits(p, n, 4, true, t.i()); break;
      case DType::U1: case DType::U2: case DType::U3: case DType::U4: case DType::U6:
        unpackBits(p, n, bits, false, t.i());
        break;
      default: throw std::runtime_error("element type " + name + " cannot be stored in a weight blob");
    }
    return c;
  }

  // Not reserved for `n`: the declared count is checked against the values actually given,
  // and a short literal must not make the declaration's size be reserved first.
  std::vector<const Literal*> items;
  // An empty payload yields no items and so passes only when the shape has 0 elements.
  if (value.payload.kind != Literal::Kind::Empty) flatten(value.payload, items, static_cast<std::size_t>(n));
  if (static_cast<std::int64_t>(items.size()) != n)
    throw std::runtime_error("inline tensor " + shapeText(type.shape) + " has " + std::to_string(items.size()) +
                             " values, expected " + std::to_string(n));
  t.buffer = allocateBuffer(static_cast<std::size_t>(n) * 4);
  for (std::int64_t k = 0; k < n; ++k) {
    const Literal& l = *items[static_cast<std::size_t>(k)];
    if (l.kind != Literal::Kind::Integer && l.kind != Literal::Kind::Float && l.kind != Literal::Kind::Bool)
      throw std::runtime_error("inline tensor holds a value that is not a number");
    if (isF) {
      float x = static_cast<float>(l.number);
      // The tensor stores float32, so the value is rounded to what fp16 can hold, as a blob value
      // of that type already would be.
      if (type.dtype == DType::F16) x = roundToHalf(x);
      t.f()[k] = x;
    } else if (type.dtype == DType::Bool) {
      t.i()[k] = l.number != 0.0 ? 1 : 0;
    } else {
      // Decided by the kind of literal, not by whether the number is whole.
      if (l.kind == Literal::Kind::Float) throw std::runtime_error("integer tensor holds a fraction");
      const std::int64_t x = l.integer;
      t.i()[k] = static_cast<std::int32_t>(x > INT32_MAX ? INT32_MAX : (x < INT32_MIN ? INT32_MIN : x));
    }
  }
  return c;
}

}  // namespace coreml::detail
