#include "platform/mlx/Memory.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/mlx/Transforms.h"
#include "platform/mlx/detail/ArrayDesc.h"

namespace mx {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kAlignment = 64;

std::size_t physicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return std::size_t{8} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

class Allocator {
 public:
  static Allocator& instance() {
    static Allocator* a = new Allocator();  // never destroyed: buffers may outlive statics
    return *a;
  }

  // A block of at least `bytes`; `got` is set to the block's size, which release() takes back.
  void* allocate(std::size_t bytes, std::size_t& got) {
    std::size_t rounded =
        std::max<std::size_t>((bytes + kAlignment - 1) / kAlignment * kAlignment, kAlignment);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Smallest cached buffer of at least `rounded` and below min(2 x size, size + 2 pages).
      std::size_t cap = std::min(2 * rounded, rounded + 2 * kPage);
      for (auto it = cache_.lower_bound(rounded); it != cache_.end() && it->first < cap; ++it) {
        if (it->second.empty()) continue;
        void* p = it->second.back();
        it->second.pop_back();
        if (it->second.empty()) ++emptySizes_;
        got = it->first;
        cacheBytes_ -= got;
        addActive(got);
        return p;
      }
    }
    void* p = std::aligned_alloc(kAlignment, rounded);
    if (p == nullptr) {
      clearCache();
      p = std::aligned_alloc(kAlignment, rounded);
      if (p == nullptr) throw std::bad_alloc();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    got = rounded;
    addActive(rounded);
    return p;
  }

  void release(void* p, std::size_t n) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    active_ -= n;
    if (cacheBytes_ + n <= cacheLimit_) {
      auto [it, added] = cache_.try_emplace(n);
      if (!added && it->second.empty()) --emptySizes_;
      it->second.push_back(p);
      if (emptySizes_ >= kMaxEmptySizes) dropEmptySizes();
      cacheBytes_ += n;
    } else {
      std::free(p);
    }
  }

  void clearCache() {
    std::lock_guard<std::mutex> lock(mutex_);
    trimTo(0);
  }

  std::size_t active() {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
  }
  std::size_t peak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  void resetPeak() {
    std::lock_guard<std::mutex> lock(mutex_);
    peak_ = 0;
  }
  std::size_t cache() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cacheBytes_;
  }
  std::size_t setCacheLimit(std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t old = cacheLimit_;
    cacheLimit_ = limit;
    trimTo(limit);
    return old;
  }

  std::size_t memoryLimit = static_cast<std::size_t>(0.8 * static_cast<double>(physicalMemory()));
  std::size_t wiredLimit = 0;
  std::mutex limitsMutex;

 private:
  void addActive(std::size_t n) {
    active_ += n;
    peak_ = std::max(peak_, active_);
  }
  void trimTo(std::size_t limit) {
    // Release the largest buffers first.
    while (cacheBytes_ > limit && !cache_.empty()) {
      auto it = std::prev(cache_.end());
      if (it->second.empty()) --emptySizes_;
      while (cacheBytes_ > limit && !it->second.empty()) {
        cacheBytes_ -= it->first;
        std::free(it->second.back());
        it->second.pop_back();
      }
      if (it->second.empty()) {
        cache_.erase(it);
      } else {
        break;  // within the limit, with buffers of this size kept
      }
    }
  }
  void dropEmptySizes() {
    for (auto it = cache_.begin(); it != cache_.end();) {
      it = it->second.empty() ? cache_.erase(it) : std::next(it);
    }
    emptySizes_ = 0;
  }

  // Freed buffers by block size. A size's list stays (empty) when its buffers are taken again,
  // so that a decode step, which frees and takes the same sizes every time, makes no
  // bookkeeping allocations; once kMaxEmptySizes lists are empty they are dropped.
  static constexpr std::size_t kMaxEmptySizes = 1024;
  std::mutex mutex_;
  std::map<std::size_t, std::vector<void*>> cache_;
  std::size_t emptySizes_ = 0;
  std::size_t active_ = 0;
  std::size_t peak_ = 0;
  std::size_t cacheBytes_ = 0;
  std::size_t cacheLimit_ = std::size_t{32} << 20;
};

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVEK_PLAIN_RECORDS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVEK_PLAIN_RECORDS 1
#endif
#endif
#ifdef ORVEK_PLAIN_RECORDS
constexpr bool kKeepRecords = false;  // every record its own allocation, for the sanitizers
#else
constexpr bool kKeepRecords = true;
#endif

// Freed record blocks of this thread, by size in steps of 16 bytes up to 512. A list holds at
// most kMaxKept blocks: a thread that frees what another makes (the evaluation thread of a
// pipelined loop) hands the rest back.
class RecordLists {
 public:
  static constexpr std::size_t kStep = 16, kLargest = 512, kMaxKept = 4096, kAhead = 4;
  ~RecordLists() {
    gone = true;
    for (auto& l : lists_) {
      for (void* p : l) ::operator delete(p);
    }
  }
  void* take(std::size_t bytes) {
    auto& l = lists_[(bytes - 1) / kStep];
    if (l.empty()) return ::operator new(classBytes(bytes));
    void* p = l.back();
    l.pop_back();
    // The block taken kAhead records from now, every line of it.
    if (l.size() >= kAhead) {
      const char* next = static_cast<const char*>(l[l.size() - kAhead]);
      for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(next + at, 1);
    }
    return p;
  }
  void give(void* p, std::size_t bytes) {
    auto& l = lists_[(bytes - 1) / kStep];
    if (l.size() >= kMaxKept) {
      ::operator delete(p);
      return;
    }
    l.push_back(p);
  }
  static std::size_t classBytes(std::size_t bytes) { return (bytes + kStep - 1) / kStep * kStep; }
  static thread_local bool gone;

 private:
  std::vector<void*> lists_[kLargest / kStep];
};
thread_local bool RecordLists::gone = false;
thread_local RecordLists recordLists;

}  // namespace

namespace detail {
void* takeRecord(std::size_t bytes) {
  if (!kKeepRecords || bytes == 0 || bytes > RecordLists::kLargest || RecordLists::gone) {
    return ::operator new(RecordLists::classBytes(bytes));
  }
  return recordLists.take(bytes);
}

void giveRecord(void* p, std::size_t bytes) {
  if (!kKeepRecords || bytes == 0 || bytes > RecordLists::kLargest || RecordLists::gone) {
    ::operator delete(p);
    return;
  }
  recordLists.give(p, bytes);
}

Buffer::~Buffer() { Allocator::instance().release(ptr, capacity); }

std::shared_ptr<Buffer> allocate(std::size_t bytes) {
  std::size_t got = 0;
  void* p = Allocator::instance().allocate(bytes, got);
  auto b = makeRecord<Buffer>(p, bytes);
  b->capacity = got;
  return b;
}
}  // namespace detail

DeviceInfo deviceInfo() {
  DeviceInfo d;
  d.architecture = "cpu";
  d.memorySize = physicalMemory();
  return d;
}

bool isAvailable() { return true; }

std::size_t getActiveMemory() { return Allocator::instance().active(); }
std::size_t getPeakMemory() { return Allocator::instance().peak(); }
void resetPeakMemory() { Allocator::instance().resetPeak(); }
std::size_t getCacheMemory() { return Allocator::instance().cache(); }

std::size_t setMemoryLimit(std::size_t limit) {
  auto& a = Allocator::instance();
  std::lock_guard<std::mutex> lock(a.limitsMutex);
  return std::exchange(a.memoryLimit, limit);
}
std::size_t getMemoryLimit() {
  auto& a = Allocator::instance();
  std::lock_guard<std::mutex> lock(a.limitsMutex);
  return a.memoryLimit;
}
std::size_t setCacheLimit(std::size_t limit) { return Allocator::instance().setCacheLimit(limit); }
std::size_t setWiredLimit(std::size_t limit) {
  auto& a = Allocator::instance();
  std::lock_guard<std::mutex> lock(a.limitsMutex);
  return std::exchange(a.wiredLimit, limit);
}
std::size_t getWiredLimit() {
  auto& a = Allocator::instance();
  std::lock_guard<std::mutex> lock(a.limitsMutex);
  return a.wiredLimit;
}
void clearCache() {
  synchronize();
  Allocator::instance().clearCache();
}

}  // namespace mx
