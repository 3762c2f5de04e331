/*
 * Maps a weight file into memory and hands out pointers to payloads inside it. The constructor
 * checks the header and keeps the mapping in a shared pointer; blob then reads the record at a
 * given offset without copying its payload. A view is usable only while the mapping lives, which
 * keepAlive can extend beyond the BlobFile.
 */
#include "platform/coreml/detail/BlobFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace coreml::detail {

namespace {
constexpr std::uint32_t kSentinel = 0xDEADBEEFu;
constexpr std::uint64_t kHeaderBytes = 64;
constexpr std::uint64_t kRecordBytes = 64;

template <class T>
T readLe(const std::uint8_t* p) {
  // memcpy lets p have any alignment, which matters because record offsets are not required to be
  // aligned. The bytes are taken in host order, so a little-endian host is assumed.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

BlobFile::BlobFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open weight file " + path.filename().string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("weight file " + path.filename().string() + " is not a regular file");
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  if (size_ < kHeaderBytes) {
    ::close(fd);
    throw std::runtime_error("weight file " + path.filename().string() + " is truncated (" +
                             std::to_string(size_) + " bytes, no header)");
  }
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map weight file " + path.filename().string());
  const std::uint64_t size = size_;
  // The size is captured by value because the mapping may be released after this object is gone.
  // The pointer is stored before the version check so that a throw there still unmaps the file.
  mapping_ = std::shared_ptr<const void>(p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
  base_ = static_cast<const std::uint8_t*>(p);
  const auto version = readLe<std::uint32_t>(base_ + 4);
  if (version != 2)
    throw std::runtime_error("weight file " + path.filename().string() + " has storage version " +
                             std::to_string(version) + ", expected 2");
}

BlobFile::~BlobFile() = default;

BlobView BlobFile::blob(std::uint64_t recordOffset) const {
  // Subtracting only after recordOffset <= size_ avoids the wrap that recordOffset + kRecordBytes
  // could have. In a 256-byte file 192 is the last offset accepted.
  if (recordOffset < kHeaderBytes || recordOffset > size_ || size_ - recordOffset < kRecordBytes)
    throw std::runtime_error("blob record at offset " + std::to_string(recordOffset) +
                             " lies outside the weight file (" + std::to_string(size_) + " bytes)");
  const std::uint8_t* r = base_ + recordOffset;
  if (readLe<std::uint32_t>(r) != kSentinel)
    throw std::runtime_error("blob record at offset " + std::to_string(recordOffset) + " has a bad sentinel");
  BlobView v;
  v.typeCode = readLe<std::uint32_t>(r + 4);
  v.bytes = readLe<std::uint64_t>(r + 8);
  const auto dataOffset = readLe<std::uint64_t>(r + 16);
  v.paddingBits = readLe<std::uint64_t>(r + 24);
  // Same order of tests, since both numbers come from the file.
  if (dataOffset > size_ || v.bytes > size_ - dataOffset)
    throw std::runtime_error("blob data at offset " + std::to_string(dataOffset) + " (" + std::to_string(v.bytes) +
                             " bytes) lies outside the weight file (" + std::to_string(size_) + " bytes)");
  v.data = base_ + dataOffset;
  return v;
}

std::uint32_t blobTypeCode(const std::string& n) {
  static const std::pair<const char*, std::uint32_t> codes[] = {
      {"fp16", 1},  {"fp32", 2},  {"uint8", 3},  {"int8", 4},   {"bf16", 5},   {"int16", 6},
      {"uint16", 7}, {"int4", 8}, {"uint1", 9},  {"uint2", 10}, {"uint4", 11}, {"uint3", 12},
      {"uint6", 13}, {"int32", 14}, {"uint32", 15},
  };
  for (const auto& [name, code] : codes)
    if (n == name) return code;
  // No listed code is 0, so checkedBlob can take 0 as a refusal.
  return 0;
}

}  // namespace coreml::detail
