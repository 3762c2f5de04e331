// A flexible program types its steps once per set of input shapes: results that follow from
// the shapes alone (shape() and integer arithmetic on it) are computed for the class, values
// from the inputs never are.

#include <gtest/gtest.h>

#include "platform/coreml/tests/TestSupport.h"

using namespace coreml;
using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using Shape = std::vector<std::int64_t>;

TEST(ShapeClassTest, PositionsFromShapesAreComputedPerClassAndInputValuesPerRun) {
  // last = the last row of x [1, n, 4] (its position from shape(x)); row = row k of x.
  MilBuilder b;
  b.input("x", "fp32", {1, -1, 4});
  b.input("k", "int32", {1});
  b.op("shape", {{"int32", {3}, "s"}}, {{"x", "x"}});
  b.op("slice_by_index", {{"int32", {1}, "n"}}, {{"begin", b.constInts("b1", {1})}, {"end", b.constInts("e2", {2})}, {"x", "s"}});
  b.op("sub", {{"int32", {1}, "before"}}, {{"x", "n"}, {"y", b.constInts("one", {1})}});
  const auto zero = b.constInts("zero", {0}), four = b.constInts("four", {4});
  auto vec3 = [&](const std::string& name, const std::string& a, const std::string& m, const std::string& c) {
    b.op("concat", {{"int32", {3}, name}}, {{"axis", b.constInt(name + "_ax", 0)}, {"interleave", b.constBool(name + "_il", false)},
                                           {"values", "(" + a + ", " + m + ", " + c + ")"}});
  };
  vec3("lastBegin", zero, "before", zero);
  vec3("lastEnd", b.constInts("one1", {1}), "n", four);
  b.op("slice_by_index", {{"fp32", {1, 1, 4}, "last"}}, {{"begin", "lastBegin"}, {"end", "lastEnd"}, {"x", "x"}});
  b.op("add", {{"int32", {1}, "k1"}}, {{"x", "k"}, {"y", b.constInts("one2", {1})}});
  vec3("rowBegin", zero, "k", zero);
  vec3("rowEnd", b.constInts("one3", {1}), "k1", four);
  b.op("slice_by_index", {{"fp32", {1, 1, 4}, "row"}}, {{"begin", "rowBegin"}, {"end", "rowEnd"}, {"x", "x"}});
  b.output("last");
  b.output("row");
  orvek::testing::TempDir dir;
  auto model = build(b, dir);
  // Lengths come back (cached classes) and change (new classes typed from earlier steps' typings).
  const std::pair<std::int64_t, std::int32_t> runs[] = {{2, 0}, {5, 3}, {2, 1}, {9, 8}, {5, 0}, {5, 4}};
  for (const auto& [n, k] : runs) {
    const auto x = randomValues(static_cast<std::size_t>(n * 4), static_cast<unsigned>(n * 10 + k));
    MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({1, n, 4}, x))}, {"k", MLFeatureValue(intArray({1}, {k}))}});
    auto out = model->prediction(in);
    const auto last = values(*out->featureValue("last")->multiArrayValue());
    const auto row = values(*out->featureValue("row")->multiArrayValue());
    EXPECT_EQ(last, std::vector<float>(x.end() - 4, x.end())) << n;
    EXPECT_EQ(row, std::vector<float>(x.begin() + k * 4, x.begin() + k * 4 + 4)) << n << " " << k;
  }
}
