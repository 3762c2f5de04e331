#pragma once
// A whole file mapped read-only into memory (read into memory where it cannot be mapped).

#include <cstddef>
#include <filesystem>
#include <vector>

namespace kelmora::detail {

class MappedFile {
 public:
  // Throws std::system_error.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::vector<std::byte> copy_;
};

}  // namespace kelmora::detail
