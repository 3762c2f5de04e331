// A state read once, updated by one slice_update and written back is updated where it lies;
// any other use of the state takes the copying form. Both forms must give the same results.

#include <gtest/gtest.h>

#include "platform/coreml/detail/Program.h"
#include "platform/coreml/tests/TestSupport.h"
#include "platform/testing/ExpectThrow.h"

using namespace coreml;
using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using orvek::testing::TempDir;

namespace {

// Writes the fp32 row x at `pos` of the state `cache` [4, 2] of `dtype` and returns the
// updated cache (read after the write: the row as computed, not yet rounded to the state's
// type) and the cache's sum over the rows before the update. `copying` adds a second read of
// the state after the write, which the in-place form does not allow.
MilBuilder cacheModel(const std::string& dtype, bool copying) {
  MilBuilder b;
  b.state("cache", dtype, {4, 2});
  b.input("x", "fp32", {1, 2});
  b.input("pos", "int32", {1});
  b.op("read_state", {{dtype, {4, 2}, "old"}}, {{"input", "cache"}});
  b.op("concat", {{"int32", {2}, "begin"}}, {{"axis", b.constInt("ax", 0)}, {"interleave", b.constBool("il", false)},
                                             {"values", "(pos, " + b.constInts("zero", {0}) + ")"}});
  b.op("add", {{"int32", {2}, "end"}}, {{"x", "begin"}, {"y", b.constInts("one", {1, 2})}});
  b.op("slice_update", {{dtype, {4, 2}, "updated"}}, {{"begin", "begin"}, {"end", "end"}, {"update", "x"}, {"x", "old"}});
  b.op("write_state", {}, {{"data", "updated"}, {"input", "cache"}});
  b.op("mul", {{dtype, {4, 2}, "scaled"}}, {{"x", "updated"}, {"y", b.constFloat("two", 2.0, dtype)}});
  b.constString("to32", "fp32");
  b.op("cast", {{"fp32", {4, 2}, "y"}}, {{"dtype", "to32"}, {"x", "scaled"}});
  b.output("y");
  if (copying) {
    b.op("read_state", {{dtype, {4, 2}, "now"}}, {{"input", "cache"}});
    b.op("cast", {{"fp32", {4, 2}, "z"}}, {{"dtype", "to32"}, {"x", "now"}});
    b.output("z");
  }
  return b;
}

}  // namespace

TEST(StateInPlaceTest, AnUpdatedStateMatchesTheCopyingForm) {
  for (const std::string dtype : {"fp16", "fp32"}) {
    TempDir inPlaceDir, copyingDir;
    auto inPlace = build(cacheModel(dtype, false), inPlaceDir);
    auto copying = build(cacheModel(dtype, true), copyingDir);
    auto a = inPlace->makeState();
    auto b = copying->makeState();
    auto c = inPlace->makeState();  // run with every state read from and written to its array
    // 1/3 is not an fp16 value: the step's own result keeps it, the state holds it rounded.
    const std::vector<std::pair<int, std::vector<float>>> steps = {
        {0, {1.0f / 3, 2}}, {2, {3, 1e-3f}}, {0, {-5.0f / 7, 4}}, {3, {70000, -1}}};
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const int pos = steps[k].first;  // not a structured binding: lambdas below capture it
      const std::vector<float>& row = steps[k].second;
      auto run = [&](const MLModel& model, MLState& s) {
        MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({1, 2}, row))}, {"pos", MLFeatureValue(intArray({1}, {pos}))}});
        return values(*model.prediction(in, s)->featureValue("y")->multiArrayValue());
      };
      const auto got = run(*inPlace, *a);
      EXPECT_EQ(got, run(*copying, *b)) << dtype << " step " << k;
      detail::setStatesInPlaceForTesting(false);
      EXPECT_EQ(got, run(*inPlace, *c)) << dtype << " step " << k;
      detail::setStatesInPlaceForTesting(true);
      EXPECT_EQ(got[pos * 2], 2 * row[0]) << dtype << " step " << k;
      if (k == 1) {  // row 0 as the state holds it
        const float stored = dtype == "fp16" ? roundHalf(1.0f / 3) : 1.0f / 3;
        EXPECT_EQ(got[0], 2 * stored) << dtype;
      }
    }
    std::vector<float> stateA, stateB;
    a->withMultiArray("cache", [&](MLMultiArray& m) { stateA = values(m); });
    b->withMultiArray("cache", [&](MLMultiArray& m) { stateB = values(m); });
    EXPECT_EQ(stateA, stateB) << dtype;
    c->withMultiArray("cache", [&](MLMultiArray& m) { EXPECT_EQ(values(m), stateA) << dtype; });
    EXPECT_EQ(stateA[0], dtype == "fp16" ? roundHalf(-5.0f / 7) : -5.0f / 7) << dtype;
  }
}

TEST(StateInPlaceTest, WhatTheCallerWritesIntoTheArrayReachesTheNextPrediction) {
  TempDir dir;
  auto model = build(cacheModel("fp16", false), dir);
  auto state = model->makeState();
  auto run = [&](int pos, std::vector<float> row) {
    MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({1, 2}, row))}, {"pos", MLFeatureValue(intArray({1}, {pos}))}});
    return values(*model->prediction(in, *state)->featureValue("y")->multiArrayValue());
  };
  run(0, {1, 2});
  state->withMultiArray("cache", [](MLMultiArray& m) {
    EXPECT_EQ(m.valueAt({0, 1}), 2.0);
    m.setValue(9, {3, 0});
  });
  EXPECT_EQ(run(1, {3, 4}), (std::vector<float>{2, 4, 6, 8, 0, 0, 18, 0}));
  EXPECT_EQ(run(2, {5, 6}), (std::vector<float>{2, 4, 6, 8, 10, 12, 18, 0}));
  // A fresh state starts from zeros; the first one is untouched by it.
  auto other = model->makeState();
  MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({1, 2}, {7, 7}))}, {"pos", MLFeatureValue(intArray({1}, {3}))}});
  EXPECT_EQ(values(*model->prediction(in, *other)->featureValue("y")->multiArrayValue()),
            (std::vector<float>{0, 0, 0, 0, 0, 0, 14, 14}));
  state->withMultiArray("cache", [](MLMultiArray& m) { EXPECT_EQ(values(m), (std::vector<float>{1, 2, 3, 4, 5, 6, 9, 0})); });
}

namespace {

// Two states updated one after the other: "first" [4, 2] of `dtype` at row `pos`, then
// "second" [4, 2] fp32 at row `pos2`; `copying` reads "first" a second time, so that it takes
// the copying form. A `pos2` outside the rows fails the second update at run time, after the
// first one has been written.
MilBuilder twoStateModel(const std::string& dtype, bool copying) {
  MilBuilder b;
  b.state("first", dtype, {4, 2});
  b.state("second", "fp32", {4, 2});
  b.input("x", "fp32", {1, 2});
  b.input("pos", "int32", {1});
  b.input("pos2", "int32", {1});
  const std::string axis = b.constInt("ax", 0), interleave = b.constBool("il", false);
  const std::string zero = b.constInts("zero", {0}), one = b.constInts("one", {1, 2});
  auto update = [&](const std::string& state, const std::string& type, const std::string& pos, const std::string& tag) {
    b.op("read_state", {{type, {4, 2}, "old" + tag}}, {{"input", state}});
    b.op("concat", {{"int32", {2}, "begin" + tag}}, {{"axis", axis}, {"interleave", interleave}, {"values", "(" + pos + ", " + zero + ")"}});
    b.op("add", {{"int32", {2}, "end" + tag}}, {{"x", "begin" + tag}, {"y", one}});
    b.op("slice_update", {{type, {4, 2}, "updated" + tag}},
         {{"begin", "begin" + tag}, {"end", "end" + tag}, {"update", "x"}, {"x", "old" + tag}});
    b.op("write_state", {}, {{"data", "updated" + tag}, {"input", state}});
  };
  update("first", dtype, "pos", "A");
  if (copying) b.op("read_state", {{dtype, {4, 2}, "again"}}, {{"input", "first"}});
  update("second", "fp32", "pos2", "B");
  b.constString("to32", "fp32");
  b.op("cast", {{"fp32", {4, 2}, "a32"}}, {{"dtype", "to32"}, {"x", copying ? "again" : "updatedA"}});
  b.op("add", {{"fp32", {4, 2}, "y"}}, {{"x", "a32"}, {"y", "updatedB"}});
  b.output("y");
  return b;
}

}  // namespace

// A prediction that fails after its first state update leaves every state as it was before the
// call, in every form (in place, copying, states read from and written to their arrays), so the
// caller can go on from there.
TEST(StateInPlaceTest, AFailedPredictionLeavesEveryStateAsItWas) {
  for (const std::string dtype : {"fp16", "fp32"}) {
    for (const bool copying : {false, true}) {
      for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(dtype + (copying ? " copying" : " in place") + (inPlace ? "" : ", states in arrays"));
        TempDir dir;
        auto model = build(twoStateModel(dtype, copying), dir);
        auto state = model->makeState();
        detail::setStatesInPlaceForTesting(inPlace);
        auto run = [&](int pos, int pos2, std::vector<float> row) {
          MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({1, 2}, row))},
                                          {"pos", MLFeatureValue(intArray({1}, {pos}))},
                                          {"pos2", MLFeatureValue(intArray({1}, {pos2}))}});
          return values(*model->prediction(in, *state)->featureValue("y")->multiArrayValue());
        };
        auto contents = [&](const std::string& name) {
          std::vector<float> v;
          state->withMultiArray(name, [&](MLMultiArray& m) { v = values(m); });
          return v;
        };
        run(0, 1, {1, 2});
        const auto first = contents("first"), second = contents("second");
        EXPECT_EQ(first, (std::vector<float>{1, 2, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(second, (std::vector<float>{0, 0, 1, 2, 0, 0, 0, 0}));
        // The arrays are current now; a failure must also leave the program's copy as it was.
        for (int attempt = 0; attempt < 2; ++attempt) {
          EXPECT_THROW(run(3, 7, {5, 6}), MLModelError);
          EXPECT_EQ(contents("first"), first);
          EXPECT_EQ(contents("second"), second);
        }
        // Once more with the program's copies current, then the next prediction goes on from
        // the states before the failures.
        EXPECT_THROW(run(2, 9, {5, 6}), MLModelError);
        EXPECT_EQ(run(2, 3, {3, 4}), (std::vector<float>{1, 2, 1, 2, 3, 4, 3, 4}));
        detail::setStatesInPlaceForTesting(true);
      }
    }
  }
}
