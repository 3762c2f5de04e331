#pragma once
// Memory counters and limits with MLX's meanings.
//
//   active: bytes of buffers owned by live arrays; peak: the highest active since start or
//   resetPeakMemory(); cache: bytes of freed buffers kept for reuse (not counted as active).
//   memory limit: a guideline for the evaluator, not a hard cap (default 0.8 x RAM).
//   cache limit: default 32 MiB; 0 disables the cache; lowering it trims the cache.
//   wired limit: on this CPU backend it is recorded and reported, nothing more.

#include <cstddef>
#include <string>

namespace mx {

// What the device reports. This backend has no GPU: memorySize is the machine's RAM and
// maxRecommendedWorkingSetSize is 0 (no working-set recommendation applies).
struct DeviceInfo {
  std::string architecture;
  std::size_t memorySize = 0;
  std::size_t maxRecommendedWorkingSetSize = 0;
};
DeviceInfo deviceInfo();

// Whether this backend can evaluate arrays. Its kernels are compiled into the library (a
// portable version of each, vectorised ones chosen at start-up), so this is true in every
// working build.
bool isAvailable();

std::size_t getActiveMemory();
std::size_t getPeakMemory();
void resetPeakMemory();
std::size_t getCacheMemory();
// Each setter returns the previous value.
std::size_t setMemoryLimit(std::size_t limit);
std::size_t getMemoryLimit();
std::size_t setCacheLimit(std::size_t limit);
std::size_t setWiredLimit(std::size_t limit);
std::size_t getWiredLimit();
// Waits for pending evaluation, then releases every cached buffer.
void clearCache();

}  // namespace mx
