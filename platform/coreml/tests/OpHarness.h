#pragma once
// Runs one operation (or a few) inside a generated bundle and returns its outputs, so op tests
// compare against plain reference loops.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/coreml/tests/TestSupport.h"

namespace coreml::testsupport {

struct OpInput {
  std::string name;
  std::string dtype;  // "fp32", "fp16", "int32", "bool" (bool inputs are passed as int32 and cast)
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

using Args = std::vector<std::pair<std::string, std::string>>;
using Setup = std::function<Args(tools::MilBuilder&)>;

// Builds `op(args)` with the given inputs and declared outputs (fp32/fp16/int32/bool), runs
// it once and returns every output as floats. A bool output is cast to int32 inside.
inline std::vector<std::vector<float>> runOp(const std::string& op, const std::vector<OpInput>& inputs, const Setup& setup,
                                             const std::vector<tools::OutputDecl>& outputs,
                                             tools::Dialect dialect = tools::Dialect::program13,
                                             std::vector<std::vector<std::int64_t>>* shapes = nullptr) {
  tools::MilBuilder b(dialect, dialect == tools::Dialect::program13 ? "ios18" : "ios16");
  std::map<std::string, std::shared_ptr<MLMultiArray>> feeds;
  for (const auto& in : inputs) {
    if (in.dtype == "bool") {
      b.input(in.name + "_i", "int32", in.shape);
      b.constString(in.name + "_to", "bool");
      b.op("cast", {{"bool", in.shape, in.name}}, {{"dtype", in.name + "_to"}, {"x", in.name + "_i"}});
      std::vector<std::int32_t> v(in.values.begin(), in.values.end());
      feeds[in.name + "_i"] = intArray(in.shape, v);
      continue;
    }
    b.input(in.name, in.dtype, in.shape);
    if (in.dtype == "int32") {
      std::vector<std::int32_t> v(in.values.begin(), in.values.end());
      feeds[in.name] = intArray(in.shape, v);
    } else {
      feeds[in.name] = array(in.shape, in.values,
                             in.dtype == "fp16" ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
    }
  }
  Args args = setup ? setup(b) : Args{};
  std::vector<tools::OutputDecl> declared = outputs;
  for (auto& o : declared)
    if (o.dtype == "bool") o.name += "_b";
  b.op(op, declared, args);
  std::vector<std::string> names;
  for (const auto& o : outputs) {
    if (o.dtype == "bool") {
      b.constString(o.name + "_to", "int32");
      b.op("cast", {{"int32", o.shape, o.name}}, {{"dtype", o.name + "_to"}, {"x", o.name + "_b"}});
    }
    b.output(o.name);
    names.push_back(o.name);
  }
  orvek::testing::TempDir dir;
  auto model = build(b, dir);
  std::map<std::string, MLFeatureValue> features;
  for (auto& [k, v] : feeds) features.emplace(k, MLFeatureValue(v));
  auto out = model->prediction(MLDictionaryFeatureProvider(std::move(features)));
  std::vector<std::vector<float>> result;
  for (const auto& n : names) {
    auto a = out->featureValue(n)->multiArrayValue();
    if (shapes) shapes->push_back(a->shape());
    result.push_back(values(*a));
  }
  return result;
}

inline void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const float t = tol * std::max(1.0f, std::fabs(want[k]));
    if (std::isnan(want[k])) {
      EXPECT_TRUE(std::isnan(got[k])) << what << " at " << k;
    } else {
      EXPECT_NEAR(got[k], want[k], t) << what << " at " << k;
    }
  }
}

inline std::vector<float> iota(std::size_t n, float start = 0, float step = 1) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = start + step * static_cast<float>(k);
  return v;
}

// Row-major index helpers for references.
// Element of `v` (shape s) at output index q of shape o under broadcasting.
inline float at(const std::vector<float>& v, const std::vector<std::int64_t>& s, const std::vector<std::int64_t>& o,
                std::int64_t q) {
  std::int64_t off = 0, stride = 1;
  for (std::size_t k = o.size(); k-- > 0;) {
    const auto i = q % o[k];
    q /= o[k];
    const std::size_t j = k + s.size() - o.size();
    if (k >= o.size() - s.size()) {
      if (s[j] != 1) off += i * stride;
      stride *= s[j];
    }
  }
  return v[static_cast<std::size_t>(off)];
}

inline std::int64_t count(const std::vector<std::int64_t>& s) {
  std::int64_t n = 1;
  for (auto d : s) n *= d;
  return n;
}

}  // namespace coreml::testsupport
