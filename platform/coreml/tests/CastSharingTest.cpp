// A cast between float types other than to fp16 shares its input's buffer: neither value may
// change the other, and both may be outputs.

#include <gtest/gtest.h>

#include "platform/coreml/tests/TestSupport.h"

using namespace coreml;
using namespace coreml::testsupport;
using coreml::tools::MilBuilder;

TEST(CastSharingTest, ASharedCastIsNeverWrittenThroughItsInput) {
  MilBuilder b;
  b.input("x", "fp32", {4, 2});
  b.input("row", "fp32", {1, 2});
  b.op("add", {{"fp32", {4, 2}, "sum"}}, {{"x", "x"}, {"y", b.constFloat("third", 1.0 / 3)}});
  b.constString("to16", "fp16");
  b.constString("to32", "fp32");
  b.op("cast", {{"fp16", {4, 2}, "h"}}, {{"dtype", "to16"}, {"x", "sum"}});
  b.op("cast", {{"fp32", {4, 2}, "c"}}, {{"dtype", "to32"}, {"x", "h"}});
  // c is not read after the update (which could take its buffer), h is: the update must copy.
  b.op("slice_update", {{"fp32", {4, 2}, "updated"}},
       {{"begin", b.constInts("b", {1, 0})}, {"end", b.constInts("e", {2, 2})}, {"update", "row"}, {"x", "c"}});
  b.op("mul", {{"fp16", {4, 2}, "twice"}}, {{"x", "h"}, {"y", b.constFloat("two", 2.0, "fp16")}});
  b.op("cast", {{"fp32", {4, 2}, "kept"}}, {{"dtype", "to32"}, {"x", "h"}});
  b.op("cast", {{"fp32", {4, 2}, "doubled"}}, {{"dtype", "to32"}, {"x", "twice"}});
  b.output("updated");
  b.output("kept");
  b.output("doubled");
  orvek::testing::TempDir dir;
  auto model = build(b, dir);
  const std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 7};
  for (int run = 0; run < 2; ++run) {  // the second run reuses the context's buffers
    MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({4, 2}, x))}, {"row", MLFeatureValue(array({1, 2}, {-1, -2}))}});
    auto out = model->prediction(in);
    std::vector<float> h(x.size()), doubled(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
      h[k] = roundHalf(x[k] + 1.0f / 3);
      doubled[k] = h[k] * 2;
    }
    std::vector<float> updated = h;
    updated[2] = -1;
    updated[3] = -2;
    EXPECT_EQ(values(*out->featureValue("updated")->multiArrayValue()), updated);
    EXPECT_EQ(values(*out->featureValue("kept")->multiArrayValue()), h);
    EXPECT_EQ(values(*out->featureValue("doubled")->multiArrayValue()), doubled);
  }
}
