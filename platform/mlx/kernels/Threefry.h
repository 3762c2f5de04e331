#pragma once
#include <cstdint>
#include <utility>

namespace mx::kernels {

// Threefry-2x32 with 20 rounds of key k applied to counter x.
std::pair<uint32_t, uint32_t> threefry2x32(uint32_t k0, uint32_t k1, uint32_t x0, uint32_t x1);

// Fills `bytes` bytes at `out` with MLX's bit stream for this key.
void randomBits(uint32_t k0, uint32_t k1, void* out, std::size_t bytes);

}  // namespace mx::kernels
