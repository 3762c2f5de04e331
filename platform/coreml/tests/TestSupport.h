#pragma once
// Helpers for the runtime's tests: arrays from values, values from arrays, random data, and
// building + loading a bundle in a private folder.

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/CoreML.h"
#include "platform/coreml/detail/Gemm.h"
#include "platform/cpu/CpuFeatures.h"
#include "platform/testing/TempDir.h"
#include "tools/coreml/BundleWriter.h"

namespace coreml::testsupport {

inline std::shared_ptr<MLMultiArray> array(const std::vector<std::int64_t>& shape, const std::vector<float>& values,
                                           MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  auto a = std::make_shared<MLMultiArray>(shape, type);
  a->copyFrom(values.data());
  return a;
}

inline std::shared_ptr<MLMultiArray> intArray(const std::vector<std::int64_t>& shape, const std::vector<std::int32_t>& values) {
  auto a = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::int32);
  a->copyFrom(values.data());
  return a;
}

// Every GEMM kernel this CPU runs, by name (set one with setGemmKernelForTesting before a
// model is loaded).
inline std::vector<std::pair<std::string, detail::GemmKernel>> runnableGemmKernels() {
  std::vector<std::pair<std::string, detail::GemmKernel>> kernels = {{"scalar", detail::gemmKernelScalar()}};
  if (cpu::features().avx2Fma) kernels.emplace_back("avx2", detail::gemmKernelAvx2());
  if (cpu::features().avx512) {
    kernels.emplace_back("avx512", detail::gemmKernelAvx512());
    kernels.emplace_back("avx512 wide", detail::gemmKernelAvx512Wide());
  }
  return kernels;
}

inline std::vector<float> values(const MLMultiArray& a) {
  std::vector<float> v(static_cast<std::size_t>(a.count()));
  a.copyTo(v.data());
  return v;
}

inline std::vector<float> randomValues(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// C = A * B (+ bias) (+ C when accumulating) summed in double: the reference of the product
// kernels. B is logical [k, n], stored [n, k] when transposed, with row stride ldb.
inline void referenceProduct(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                             const float* b, std::int64_t ldb, bool transposed, const float* bias, bool accumulate,
                             float* c, std::int64_t ldc) {
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      double acc = (bias ? bias[j] : 0.0) + (accumulate ? c[i * ldc + j] : 0.0);
      for (std::int64_t q = 0; q < k; ++q) acc += double(a[i * lda + q]) * (transposed ? b[j * ldb + q] : b[q * ldb + j]);
      c[i * ldc + j] = static_cast<float>(acc);
    }
}

inline std::vector<double> toDouble(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

inline float roundHalf(float f) {
  MLMultiArray a({1}, MLMultiArrayDataType::float16);
  a.setValue(f, 0);
  return static_cast<float>(a[0]);
}

// Saves the builder's bundle into `dir` and loads it.
inline std::shared_ptr<MLModel> build(const tools::MilBuilder& b, const orvek::testing::TempDir& dir,
                                      const std::string& name = "Model.mlmodelc",
                                      const tools::SaveOptions& options = {}) {
  b.save(dir / name, options);
  return MLModel::load(dir / name);
}

inline std::shared_ptr<MLMultiArray> predictOne(const MLModel& model,
                                                std::map<std::string, std::shared_ptr<MLMultiArray>> inputs,
                                                const std::string& output) {
  std::map<std::string, MLFeatureValue> features;
  for (auto& [k, v] : inputs) features.emplace(k, MLFeatureValue(v));
  auto out = model.prediction(MLDictionaryFeatureProvider(std::move(features)));
  auto value = out->featureValue(output);
  return value ? value->multiArrayValue() : nullptr;
}

}  // namespace coreml::testsupport
