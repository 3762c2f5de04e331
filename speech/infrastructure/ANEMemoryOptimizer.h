#pragma once
// A lock-guarded pool of named scratch arrays over aligned storage (ANEMemoryUtils.h), plus a
// float copy with zero padding and views; failures are reported as DiarizerError.
//
//   ANEMemoryOptimizer optimizer;
//   auto buffer = optimizer.getPooledBuffer("frames", {1, 160000}, MLMultiArrayDataType::float32);
//   optimizer.optimizedCopy(samples, *buffer, 0, true);   // the rest is zeroed
//
// Only the pool map is locked; the arrays it hands out are shared by every caller of the same
// key without further locking, and copies and views take no lock.

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/coreml/MLMultiArray.h"
#include "speech/infrastructure/ANEMemoryUtils.h"
#include "speech/infrastructure/DiarizerError.h"

namespace kelmora {

class ANEMemoryOptimizer {
 public:
  static constexpr std::size_t aneAlignment = ANEMemoryUtils::aneAlignment;
  static constexpr std::int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

  ANEMemoryOptimizer() = default;

  // A zero-filled aligned array; any failure is DiarizerError::memoryAllocationFailed.
  std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                           coreml::MLMultiArrayDataType dataType);
  // The pool's array for `key` when its shape and type match (not cleared), else a new one
  // stored under the key in place of the old. Every caller of one key gets the same array.
  std::shared_ptr<coreml::MLMultiArray> getPooledBuffer(const std::string& key,
                                                        const std::vector<std::int64_t>& shape,
                                                        coreml::MLMultiArrayDataType dataType);
  // Creates a new array and stores it under `key`; a failure leaves the pool unchanged.
  void initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                              coreml::MLMultiArrayDataType dataType);
  void clearBufferPool();

  // Writes min(count − offset, values) floats from `source` to elements offset... of a 32-bit
  // float destination (through its strides) and, with `pad`, zeroes the elements after them.
  // Other element types are left unchanged; an offset outside [0, count] throws
  // DiarizerError::invalidArrayBounds.
  void optimizedCopy(std::span<const float> source, coreml::MLMultiArray& destination,
                     std::int64_t offset, bool pad);

  // A view of `shape` (padded strides) starting `offset` elements into the source's storage.
  // Refused with DiarizerError::invalidArrayBounds when offset + the view's element count
  // exceeds the source's, or when its padded rows would reach past the source's storage.
  std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const coreml::MLMultiArray& source,
                                                           const std::vector<std::int64_t>& shape,
                                                           std::int64_t offset);

 private:
  std::mutex bufferLock_;
  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> bufferPool_;
};

}  // namespace kelmora
