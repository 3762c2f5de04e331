/*
 * Copies ranges of samples out of a vector or a mapped file, with one shared function doing the
 * clamping for both. MappedFile supplies the bytes of the disk-backed source, either as a mapping
 * or, if mapping fails, as a full copy in memory.
 */
#include "speech/infrastructure/AudioSampleSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "speech/infrastructure/detail/MappedFile.h"

namespace kelmora {

namespace {

// Applies the copy rule to `n` samples at `from`.
void copyRange(const float* from, std::int64_t n, float* into, std::int64_t offset,
               std::int64_t count) {
  if (count <= 0 || n == 0) return;
  offset = std::max<std::int64_t>(offset, 0);
  if (offset >= n) return;
  // Subtracting from n avoids the overflow that offset + count could have. With n = 10, offset 8
  // and count 5, two samples are copied.
  const std::int64_t copied = std::min(count, n - offset);
  std::memmove(into, from + offset, std::size_t(copied) * sizeof(float));
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* into, std::int64_t offset,
                                         std::int64_t count) const {
  copyRange(samples_.data(), sampleCount(), into, offset, count);
}

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(
    std::shared_ptr<const detail::MappedFile> mappedData, std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)),
      fileURL_(std::move(fileURL)),
      sampleCount_(std::int64_t(mappedData_->size() / floatStride)) {}

void DiskBackedAudioSampleSource::copySamples(float* into, std::int64_t offset,
                                              std::int64_t count) const {
  // The mapping is page-aligned, so its floats are aligned too.
  copyRange(reinterpret_cast<const float*>(mappedData_->data()), sampleCount_, into, offset,
            count);
}

void DiskBackedAudioSampleSource::cleanup() const {
  // The error_code overload keeps a failure from throwing. An existing mapping stays readable
  // after its file is unlinked.
  std::error_code ignored;
  std::filesystem::remove(fileURL_, ignored);
}

namespace detail {

MappedFile::MappedFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first because close() may change errno.
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), path.string());
  }
  size_ = std::size_t(info.st_size);
  // mmap rejects a length of 0, so an empty file is not mapped.
  if (size_ > 0) {
    // The mapping stays valid after the descriptor is closed.
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<const std::byte*>(p);
      mapped_ = true;
    } else {
      copy_.resize(size_);
      std::size_t done = 0;
      while (done < size_) {
        const ssize_t got = ::pread(fd, copy_.data() + done, size_ - done, off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          // A read of 0 bytes means the file ended before its reported size; errno is not set
          // then, so EIO stands in.
          const int e = got < 0 ? errno : EIO;
          ::close(fd);
          throw std::system_error(e, std::generic_category(), path.string());
        }
        done += std::size_t(got);
      }
      data_ = copy_.data();
    }
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (mapped_) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace detail

}  // namespace kelmora
