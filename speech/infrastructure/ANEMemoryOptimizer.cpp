/*
 * Hands out aligned arrays from a map keyed by name, fills them from float spans and builds views
 * over storage that already exists. New arrays come from ANEMemoryUtils with zero filling on, and
 * createAlignedArray turns whatever goes wrong there into one DiarizerError. The pool map is the
 * one piece of shared state, and bufferLock_ guards it for lookups, replacements and clearing. The
 * copy and view functions work on arrays the caller passes in and do not touch the pool.
 */
#include "speech/infrastructure/ANEMemoryOptimizer.h"

#include <algorithm>
#include <cstring>

namespace kelmora {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(
    const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (...) {
    // The catch-all merges the separate ANEMemoryError kinds, and anything the array constructor
    // throws, into a single error.
    throw DiarizerError::memoryAllocationFailed();
  }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(
    const std::string& key, const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock_);
  auto it = bufferPool_.find(key);
  if (it != bufferPool_.end() && it->second->shape() == shape && it->second->dataType() == dataType)
    return it->second;
  // Created while the lock is held, so two threads asking for the same missing key get one array
  // between them. If creation throws, the old entry stays. After a replacement, holders of the old
  // array keep it alive through their own shared_ptr.
  auto array = createAlignedArray(shape, dataType);
  bufferPool_[key] = array;
  return array;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key,
                                                const std::vector<std::int64_t>& shape,
                                                MLMultiArrayDataType dataType) {
  auto array = createAlignedArray(shape, dataType);  // before the lock: failure changes nothing
  std::lock_guard lock(bufferLock_);
  bufferPool_[key] = std::move(array);
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  bufferPool_.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination,
                                       std::int64_t offset, bool pad) {
  if (destination.dataType() != MLMultiArrayDataType::float32) return;
  const std::int64_t total = destination.count();
  if (offset < 0 || offset > total) throw DiarizerError::invalidArrayBounds();
  // With 10 elements, offset 4 and 3 source values this is min(6, 3) = 3, so elements 4 to 6 are
  // written and padding zeroes 7 to 9.
  const std::int64_t copyCount = std::min<std::int64_t>(total - offset, static_cast<std::int64_t>(source.size()));
  auto* data = static_cast<float*>(destination.dataPointer());
  if (destination.isContiguous()) {
    std::memcpy(data + offset, source.data(), static_cast<std::size_t>(copyCount) * sizeof(float));
    if (pad && offset + copyCount < total)
      std::fill(data + offset + copyCount, data + total, 0.0f);
    return;
  }
  // Padded rows: every element goes through the strides, the padding is never written.
  for (std::int64_t i = 0; i < copyCount; ++i)
    data[destination.storageOffset(offset + i)] = source[static_cast<std::size_t>(i)];
  if (pad)
    for (std::int64_t i = offset + copyCount; i < total; ++i) data[destination.storageOffset(i)] = 0.0f;
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(
    const MLMultiArray& source, const std::vector<std::int64_t>& shape, std::int64_t offset) {
  std::int64_t viewCount = 1;
  for (auto d : shape) {
    // Dividing before multiplying keeps the product at or below 2^40, so it cannot overflow. A
    // zero dimension skips the division and makes the count 0.
    if (d < 0 || (d != 0 && viewCount > (std::int64_t{1} << 40) / d)) throw DiarizerError::invalidArrayBounds();
    viewCount *= d;
  }
  if (offset < 0 || offset + viewCount > source.count()) throw DiarizerError::invalidArrayBounds();
  const auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
  // The padded rows of the view must stay inside the source's storage as well.
  std::int64_t reach = viewCount == 0 ? 0 : 1;
  // A view {3, 5} has strides [16, 1] and reaches 1 + 2*16 + 4*1 = 37 elements. Over a contiguous
  // source of 15 elements it passes the count check above (15 <= 15) but is refused below, because
  // 37 > 15.
  for (std::size_t i = 0; i < shape.size() && viewCount != 0; ++i) reach += (shape[i] - 1) * strides[i];
  std::int64_t sourceStorage = source.count() == 0 ? 0 : 1;
  for (std::size_t i = 0; i < source.shape().size() && source.count() != 0; ++i)
    sourceStorage += (source.shape()[i] - 1) * source.strides()[i];
  if (offset + reach > sourceStorage) throw DiarizerError::invalidArrayBounds();
  auto* base = static_cast<unsigned char*>(source.dataPointer());
  const auto elementSize = static_cast<std::int64_t>(ANEMemoryUtils::getElementSize(source.dataType()));
  return std::make_shared<MLMultiArray>(base + offset * elementSize, shape, source.dataType(), strides);
}

}  // namespace kelmora
