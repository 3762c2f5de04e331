// A safetensors file, loaded lazily as model weights are and then every tensor evaluated.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/mlx/MLX.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  auto path = scratch.write("model.safetensors", data, size);
  try {
    auto [arrays, metadata] = mx::loadSafetensors(path);
    std::vector<mx::Array> all;
    for (auto& [name, array] : arrays) all.push_back(array);
    mx::eval(all);
    // Computing with each tensor reads every element as its dtype.
    for (auto& array : all) mx::eval(mx::sum(mx::astype(array, mx::float32)));
  } catch (const std::exception&) {
  }
  return 0;
}
