/*
 * Maps a tensor file and turns its JSON header into arrays, and writes arrays back in the same
 * layout: an 8-byte header length, the header, then the tensor bytes. Reading checks each entry up
 * front, but tensor bytes are copied only when a Load is evaluated, and the Loads share ownership
 * of the mapping. Saving evaluates dense arrays first, derives the offsets from them, then writes
 * them in that same order to a temporary file that is renamed over the target.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/mlx/Error.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/tasks/WorkerPool.h"

namespace mx {

namespace detail {

// Shared by the Loads of one file, so the bytes stay mapped until the last owner is gone. base
// stays null if mapping fails, and the destructor then unmaps nothing.
struct MappedFile {
  void* base = nullptr;
  std::size_t length = 0;
  ~MappedFile() {
    if (base && length) munmap(base, length);
  }
};

// Copies the tensor into a buffer of its own. Relies on readSafetensors having checked that offset
// and size lie inside the mapping.
void Load::evalCpu(const std::vector<Array>&, std::vector<Array>& outputs) {
  Array& out = outputs[0];
  allocateOutput(out);
  // Large tensors are copied out of the mapping by several workers (page faults overlap).
  const char* src = static_cast<const char*>(file->base) + offset;
  char* dst = static_cast<char*>(out.desc().buffer->ptr);
  const std::size_t n = out.nbytes(), chunk = std::size_t{1} << 20;
  // A BOOL byte other than 0 or 1 is read as true: a bool holding any other value is not a
  // valid bool for the kernels that compute with it.
  const bool normaliseBools = out.dtype() == bool_;
  auto copy = [&](std::size_t begin, std::size_t end) {
    if (!normaliseBools) {
      std::memcpy(dst + begin, src + begin, end - begin);
      return;
    }
    for (std::size_t i = begin; i < end; ++i) dst[i] = src[i] != 0 ? 1 : 0;
  };
  if (n <= 4 * chunk) {
    if (n > 0) copy(0, n);
    return;
  }
  // Workers write disjoint byte ranges. For 5 MiB + 10 bytes there are six chunks, and std::min
  // cuts the last to 10 bytes.
  tasks::parallelFor(0, (n + chunk - 1) / chunk, 1, [&](std::size_t a, std::size_t b) {
    copy(a * chunk, std::min(n, b * chunk));
  });
}

}  // namespace detail

namespace {

constexpr uint64_t kMaxHeader = 100000000;
// The most elements a tensor may have (and the most any stride may span).
constexpr uint64_t kMaxElements = std::numeric_limits<int32_t>::max() * 8ull;

bool dtypeFromString(const std::string& s, Dtype& d) {
  // Both F8 formats load as uint8 holding the raw codes. Their names would be lost here, which is
  // why readSafetensors also returns the stored dtype strings.
  static const std::map<std::string, Dtype> table = {
      {"F32", float32},   {"F16", float16},   {"BF16", bfloat16}, {"I8", int8},
      {"I16", int16},     {"I32", int32},     {"I64", int64},     {"U8", uint8},
      {"U16", uint16},    {"U32", uint32},    {"U64", uint64},    {"BOOL", bool_},
      {"C64", complex64}, {"F8_E4M3", uint8}, {"F8_E8M0", uint8}};
  auto it = table.find(s);
  if (it == table.end()) return false;
  d = it->second;
  return true;
}

std::string dtypeToString(Dtype d) {
  switch (d) {
    case float32:
      return "F32";
    case float16:
      return "F16";
    case bfloat16:
      return "BF16";
    case int8:
      return "I8";
    case int16:
      return "I16";
    case int32:
      return "I32";
    case int64:
      return "I64";
    case uint8:
      return "U8";
    case uint16:
      return "U16";
    case uint32:
      return "U32";
    case uint64:
      return "U64";
    case bool_:
      return "BOOL";
    case complex64:
      return "C64";
    default:
      throw cannotSaveSafetensors("Cannot save arrays of dtype " + toString(d) + ".");
  }
}

}  // namespace

SafetensorsContents readSafetensors(const std::filesystem::path& file) {
  const std::string name = file.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw invalidSafetensors(name, std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw invalidSafetensors(name, "not a regular file");
  }
  auto mapped = std::make_shared<detail::MappedFile>();
  mapped->length = static_cast<std::size_t>(st.st_size);
  // Must come before the length bytes are read; it also keeps an empty file away from mmap, which
  // rejects a length of zero.
  if (mapped->length < 8) {
    ::close(fd);
    throw invalidSafetensors(name, "file of " + std::to_string(mapped->length) +
                                       " bytes is shorter than the 8-byte header length");
  }
  // A mapping outlives its descriptor, so the descriptor is closed at once, whether or not the
  // call succeeded.
  void* p = mmap(nullptr, mapped->length, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED)
    throw invalidSafetensors(name, std::string("cannot map: ") + std::strerror(errno));
  mapped->base = p;
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  uint64_t headerLen = 0;
  // Little-endian, built from the highest byte down: hex bytes 10 01 followed by six zeros give
  // 0x110, or 272.
  for (int i = 7; i >= 0; --i) headerLen = (headerLen << 8) | bytes[i];
  if (headerLen == 0 || headerLen >= kMaxHeader) {
    throw invalidSafetensors(name,
                             "header length " + std::to_string(headerLen) + " is out of range");
  }
  // The sum can't overflow, as headerLen is below kMaxHeader by now, and passing this test keeps
  // the dataSize subtraction from wrapping.
  if (8 + headerLen > mapped->length) {
    throw invalidSafetensors(
        name, "header length " + std::to_string(headerLen) + " runs past the end of the file");
  }
  const std::size_t dataStart = 8 + headerLen;
  const std::size_t dataSize = mapped->length - dataStart;
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(reinterpret_cast<const char*>(bytes + 8),
                                   reinterpret_cast<const char*>(bytes + dataStart));
  } catch (const nlohmann::json::exception& e) {
    throw invalidSafetensors(name, std::string("header is not valid JSON (") + e.what() + ")");
  }
  if (!header.is_object()) throw invalidSafetensors(name, "header is not a JSON object");
  SafetensorsContents result;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    if (key == "__metadata__") {
      // saveSafetensors writes null for empty metadata, so null reads back as none.
      if (v.is_null()) continue;
      if (!v.is_object()) throw invalidSafetensors(name, "__metadata__ is not an object");
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!m.value().is_string())
          throw invalidSafetensors(name, "metadata value of '" + m.key() + "' is not a string");
        result.metadata[m.key()] = m.value().get<std::string>();
      }
      continue;
    }
    if (!v.is_object() || !v.contains("dtype") || !v.contains("shape") ||
        !v.contains("data_offsets")) {
      throw invalidSafetensors(name, "tensor '" + key + "' lacks dtype, shape or data_offsets");
    }
    const auto& jd = v["dtype"];
    const auto& js = v["shape"];
    const auto& jo = v["data_offsets"];
    Dtype dtype;
    if (!jd.is_string() || !dtypeFromString(jd.get<std::string>(), dtype)) {
      throw invalidSafetensors(name, "tensor '" + key + "' has unsupported dtype " + jd.dump());
    }
    if (!js.is_array())
      throw invalidSafetensors(name, "tensor '" + key + "' has a shape that is not a list");
    // `extent` is the product of the non-zero dimensions: it bounds every row-major stride, so
    // a zero-size tensor with huge other dimensions cannot overflow its strides either.
    Shape shape;
    uint64_t count = 1, extent = 1;
    for (const auto& d : js) {
      if (!d.is_number_unsigned() ||
          d.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw invalidSafetensors(name, "tensor '" + key + "' has an invalid dimension " + d.dump());
      }
      uint64_t n = d.get<uint64_t>();
      // Dividing the limit avoids overflowing the product. For [100000, 100000, 2], extent reaches
      // 10^10 and the 2 is refused, because kMaxElements / 2 is about 8.6 * 10^9. A zero dimension
      // makes count zero but leaves extent as it was.
      if (n != 0 && extent > kMaxElements / n) {
        throw invalidSafetensors(name, "tensor '" + key + "' is too large");
      }
      count *= n;
      extent *= std::max<uint64_t>(n, 1);
      shape.push_back(static_cast<int32_t>(n));
    }
    if (!jo.is_array() || jo.size() != 2 || !jo[0].is_number_unsigned() ||
        !jo[1].is_number_unsigned()) {
      throw invalidSafetensors(name, "tensor '" + key + "' has invalid data_offsets " + jo.dump());
    }
    uint64_t begin = jo[0].get<uint64_t>(), end = jo[1].get<uint64_t>();
    uint64_t nbytes = count * size(dtype);
    // begin > end is tested first so that end - begin can't wrap. An F32 tensor of [2, 3] needs
    // exactly 24 bytes; a zero-size one needs begin == end.
    if (begin > end || end > dataSize || end - begin != nbytes) {
      throw invalidSafetensors(
          name, "tensor '" + key + "' has data_offsets [" + std::to_string(begin) + ", " +
                    std::to_string(end) + "] that do not hold " + std::to_string(nbytes) +
                    " bytes inside the " + std::to_string(dataSize) + " data bytes");
    }
    // No tensor bytes are read yet. Load takes an offset from the start of the file, whereas begin
    // counts from the data section, hence the added dataStart.
    result.arrays.insert_or_assign(
        key, Array(shape, dtype, std::make_shared<detail::Load>(mapped, dataStart + begin), {}));
    result.storedDtypes.insert_or_assign(key, jd.get<std::string>());
  }
  return result;
}

// Drops storedDtypes, so F8 tensors arrive as plain uint8; a caller that must save them under
// their F8 names needs readSafetensors.
SafetensorsLoad loadSafetensors(const std::filesystem::path& file) {
  auto contents = readSafetensors(file);
  return {std::move(contents.arrays), std::move(contents.metadata)};
}

void saveSafetensors(std::filesystem::path file,
                     const std::unordered_map<std::string, Array>& arrays,
                     const std::unordered_map<std::string, std::string>& metadata,
                     const std::unordered_map<std::string, std::string>& storedDtypes) {
  // The suffix is appended, not swapped: model.bin becomes model.bin.safetensors.
  if (file.extension() != ".safetensors") file += ".safetensors";
  // storedDtypes may name only F8 tensors. The full map from readSafetensors also lists entries
  // such as F32, which are refused here, so it has to be filtered first.
  for (const auto& [k, stored] : storedDtypes) {
    auto it = arrays.find(k);
    if (it == arrays.end() || it->second.dtype() != uint8 || (stored != "F8_E4M3" && stored != "F8_E8M0")) {
      throw cannotSaveSafetensors("Cannot store '" + k + "' as " + stored + ": only uint8 tensors of the file store as F8 codes.");
    }
  }
  // Fixes one order, by name, for dense, the offsets and the written bytes: dense[i] belongs to
  // the i-th key.
  std::map<std::string, Array> sorted(arrays.begin(), arrays.end());
  std::vector<Array> dense;
  for (auto& [k, a] : sorted) {
    (void)k;
    // Called only for its throw, so that an unsupported dtype fails before anything is evaluated
    // or written.
    dtypeToString(a.dtype());
    dense.push_back(contiguous(a));
  }
  eval(dense);
  nlohmann::json header = nlohmann::json::object();
  if (metadata.empty()) {
    header["__metadata__"] = nullptr;
  } else {
    nlohmann::json m = nlohmann::json::object();
    for (auto& [k, v] : metadata) m[k] = v;
    header["__metadata__"] = m;
  }
  uint64_t offset = 0;
  std::size_t i = 0;
  for (auto& [k, a] : sorted) {
    nlohmann::json e;
    auto stored = storedDtypes.find(k);
    e["dtype"] = stored != storedDtypes.end() ? stored->second : dtypeToString(a.dtype());
    e["shape"] = a.shape();
    // Offsets count from the end of the header, back to back: tensors of 24 and 8 bytes get [0,
    // 24] and [24, 32].
    e["data_offsets"] = {offset, offset + dense[i].nbytes()};
    offset += dense[i].nbytes();
    header[k] = e;
    ++i;
  }
  std::string h = header.dump();
  std::random_device rd;
  std::filesystem::path tmp = file;
  // The temporary file sits next to the target so that the rename stays in one directory; the
  // random suffix makes a clash between concurrent saves unlikely.
  tmp += ".tmp-" + std::to_string(rd());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw cannotSaveSafetensors("Cannot open '" + tmp.string() + "' for writing.");
    uint64_t len = h.size();
    char lenBytes[8];
    for (int b = 0; b < 8; ++b) lenBytes[b] = static_cast<char>((len >> (8 * b)) & 0xFF);
    out.write(lenBytes, 8);
    out.write(h.data(), static_cast<std::streamsize>(h.size()));
    for (const auto& a : dense) {
      if (a.nbytes() > 0)
        out.write(static_cast<const char*>(a.rawData()), static_cast<std::streamsize>(a.nbytes()));
    }
    // Flushing first brings buffered write errors into the stream state tested next.
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw cannotSaveSafetensors("Failed writing '" + tmp.string() + "'.");
    }
  }
  std::error_code ec;
  // The stream was closed at the end of the block above, so the file is complete when it takes the
  // target's name. Existing mappings of a replaced file keep the old contents.
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw cannotSaveSafetensors("Cannot rename the written file to '" + file.string() + "'.");
  }
}

}  // namespace mx
