// A slice of a cache's first positions that only products read is read where it lies, not
// copied out: the products must give the bits of the copying form, for every length, for a
// slice that does not start at the first position (which is copied), and with the state kept
// in place or read from and written to its array.

#include <gtest/gtest.h>

#include "platform/coreml/detail/Program.h"
#include "platform/coreml/tests/TestSupport.h"

using namespace coreml;
using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using orvek::testing::TempDir;

namespace {

// Writes `row` [1, 2, 1, 4] at position `pos` of the fp16 cache [1, 2, 8, 4], then attends with
// `q` over positions [start, total) of every head: scores = q * rows^T, context = scores * rows.
// `copying` also returns the rows themselves, a reader that is not a product, so the slice is
// copied out.
MilBuilder attentionModel(bool copying) {
  MilBuilder b;
  b.state("cache", "fp16", {1, 2, 8, 4});
  b.input("row", "fp32", {1, 2, 1, 4});
  b.input("q", "fp32", {1, 2, 1, 4});
  b.input("pos", "int32", {1});
  b.input("start", "int32", {1});
  b.input("total", "int32", {1});
  const auto axis = b.constInt("ax", 0);
  const auto noInterleave = b.constBool("il", false);
  const auto zero = b.constInts("zero", {0}), one = b.constInts("one", {1}), heads = b.constInts("heads", {2}),
             width = b.constInts("width", {4});
  auto vec4 = [&](const std::string& name, const std::string& a, const std::string& c, const std::string& d, const std::string& e) {
    b.op("concat", {{"int32", {4}, name}}, {{"axis", axis}, {"interleave", noInterleave}, {"values", "(" + a + ", " + c + ", " + d + ", " + e + ")"}});
    return name;
  };
  b.op("add", {{"int32", {1}, "next"}}, {{"x", "pos"}, {"y", one}});
  const auto updateBegin = vec4("ub", zero, zero, "pos", zero), updateEnd = vec4("ue", one, heads, "next", width);
  const auto sliceBegin = vec4("sb", zero, zero, "start", zero), sliceEnd = vec4("se", one, heads, "total", width);
  const auto to16 = b.constString("to16", "fp16"), to32 = b.constString("to32", "fp32");
  b.op("cast", {{"fp16", {1, 2, 1, 4}, "row16"}}, {{"dtype", to16}, {"x", "row"}});
  b.op("cast", {{"fp16", {1, 2, 1, 4}, "q16"}}, {{"dtype", to16}, {"x", "q"}});
  b.op("read_state", {{"fp16", {1, 2, 8, 4}, "old"}}, {{"input", "cache"}});
  b.op("slice_update", {{"fp16", {1, 2, 8, 4}, "updated"}},
       {{"begin", updateBegin}, {"end", updateEnd}, {"update", "row16"}, {"x", "old"}});
  b.op("write_state", {}, {{"data", "updated"}, {"input", "cache"}});
  b.op("slice_by_index", {{"fp16", {1, 2, -1, 4}, "rows"}}, {{"begin", sliceBegin}, {"end", sliceEnd}, {"x", "updated"}});
  b.op("matmul", {{"fp16", {1, 2, 1, -1}, "scores"}},
       {{"transpose_x", b.constBool("tx", false)}, {"transpose_y", b.constBool("ty", true)}, {"x", "q16"}, {"y", "rows"}});
  b.op("matmul", {{"fp16", {1, 2, 1, 4}, "context"}},
       {{"transpose_x", b.constBool("tx2", false)}, {"transpose_y", b.constBool("ty2", false)}, {"x", "scores"}, {"y", "rows"}});
  b.op("cast", {{"fp32", {1, 2, 1, -1}, "s"}}, {{"dtype", to32}, {"x", "scores"}});
  b.op("cast", {{"fp32", {1, 2, 1, 4}, "c"}}, {{"dtype", to32}, {"x", "context"}});
  b.output("s");
  b.output("c");
  if (copying) {
    b.op("cast", {{"fp32", {1, 2, -1, 4}, "r"}}, {{"dtype", to32}, {"x", "rows"}});
    b.output("r");
  }
  return b;
}

}  // namespace

TEST(LeadingRowsViewTest, ProductsReadingACacheWhereItLiesGiveTheCopyingFormsBits) {
  TempDir viewingDir, copyingDir;
  auto viewing = build(attentionModel(false), viewingDir);
  auto copying = build(attentionModel(true), copyingDir);
  auto a = viewing->makeState();
  auto b = copying->makeState();
  auto c = viewing->makeState();  // every state read from and written to its array
  struct Step {
    int pos, start, total;
  };
  // Leading rows of every length up to the whole cache, and slices starting past the first row.
  const std::vector<Step> steps = {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 4}, {4, 0, 5}, {5, 2, 6}, {6, 0, 7}, {7, 0, 8}, {0, 0, 8}, {1, 0, 3}};
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const auto [pos, start, total] = steps[k];
    auto run = [&, pos = pos, start = start, total = total](const MLModel& model, MLState& s) {
      MLDictionaryFeatureProvider in({{"row", MLFeatureValue(array({1, 2, 1, 4}, randomValues(8, 100 + unsigned(k))))},
                                      {"q", MLFeatureValue(array({1, 2, 1, 4}, randomValues(8, 200 + unsigned(k))))},
                                      {"pos", MLFeatureValue(intArray({1}, {pos}))},
                                      {"start", MLFeatureValue(intArray({1}, {start}))},
                                      {"total", MLFeatureValue(intArray({1}, {total}))}});
      auto out = model.prediction(in, s);
      return std::make_pair(values(*out->featureValue("s")->multiArrayValue()), values(*out->featureValue("c")->multiArrayValue()));
    };
    const auto got = run(*viewing, *a);
    EXPECT_EQ(got.first.size(), static_cast<std::size_t>(2 * (total - start))) << "step " << k;
    EXPECT_EQ(got, run(*copying, *b)) << "step " << k;
    detail::setStatesInPlaceForTesting(false);
    EXPECT_EQ(got, run(*viewing, *c)) << "step " << k;
    detail::setStatesInPlaceForTesting(true);
  }
}
