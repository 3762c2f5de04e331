#pragma once
// Read-only view of a weight blob file (storage format version 2): a 64-byte header, then
// records of 64 bytes (sentinel 0xDEADBEEF, element type code, size, absolute data offset,
// padding bits) each followed by its payload. The file is memory-mapped once; every record
// and payload is bounds-checked before a pointer into the mapping is handed out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace coreml::detail {

struct BlobView {
  const std::uint8_t* data = nullptr;
  std::uint64_t bytes = 0;
  std::uint32_t typeCode = 0;
  std::uint64_t paddingBits = 0;
};

class BlobFile {
 public:
  // Maps the file and checks its header. Throws std::runtime_error with a description.
  explicit BlobFile(const std::filesystem::path& path);
  ~BlobFile();
  BlobFile(const BlobFile&) = delete;
  BlobFile& operator=(const BlobFile&) = delete;

  // The record at `recordOffset` with its payload. Throws std::runtime_error when the record
  // or its payload lies outside the file or the sentinel is wrong.
  BlobView blob(std::uint64_t recordOffset) const;
  std::uint64_t size() const { return size_; }
  // Keeps the mapping alive for views that outlive this object.
  std::shared_ptr<const void> keepAlive() const { return mapping_; }

 private:
  std::shared_ptr<const void> mapping_;
  const std::uint8_t* base_ = nullptr;
  std::uint64_t size_ = 0;
};

// Blob element type code of a text element type, or 0 when none exists.
std::uint32_t blobTypeCode(const std::string& dtypeName);

}  // namespace coreml::detail
