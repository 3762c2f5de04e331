/*
 * Checks how a model with state behaves across predictions and how wrong use of it is reported. A
 * small cache program is built and run with states made by the model, and the returned cache shows
 * what earlier calls on the same state left behind. The remaining tests load a program that uses a
 * state in an ordinary op, which must be refused, and run the same row update on a plain input,
 * with no state involved. Error texts are compared as well, so rewording a message means changing
 * it here too.
 */
#include <gtest/gtest.h>

#include "platform/coreml/tests/TestSupport.h"
#include "platform/testing/ExpectThrow.h"

using namespace coreml;
using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;

namespace {

// A key-value style cache: each prediction writes x into row `pos` of the state [4, 2] and
// returns the whole cache.
MilBuilder cacheModel() {
  MilBuilder b;
  b.state("cache", "fp16", {4, 2});
  b.input("x", "fp16", {1, 2});
  b.input("pos", "int32", {1});
  b.op("read_state", {{"fp16", {4, 2}, "old"}}, {{"input", "cache"}});
  // Begin is [pos, 0], and adding [1, 2] below gives the end [pos + 1, 2]: one full row, the same
  // shape as x. For pos = 2 the slice runs from [2, 0] to [3, 2].
  b.op("concat", {{"int32", {2}, "begin"}}, {{"axis", b.constInt("ax", 0)}, {"interleave", b.constBool("il", false)},
                                             {"values", "(pos, " + b.constInts("zero", {0}) + ")"}});
  b.op("add", {{"int32", {2}, "end"}}, {{"x", "begin"}, {"y", b.constInts("one", {1, 2})}});
  b.op("slice_update", {{"fp16", {4, 2}, "updated"}}, {{"begin", "begin"}, {"end", "end"}, {"update", "x"}, {"x", "old"}});
  // slice_update only yields a new value; the state changes with this write. The read that follows
  // must stay after it, or the output would lack the row just written.
  b.op("write_state", {}, {{"data", "updated"}, {"input", "cache"}});
  b.op("read_state", {{"fp16", {4, 2}, "now"}}, {{"input", "cache"}});
  b.constString("to32", "fp32");
  b.op("cast", {{"fp32", {4, 2}, "y"}}, {{"dtype", "to32"}, {"x", "now"}});
  b.output("y");
  return b;
}

}  // namespace

TEST(StatefulModelTest, StateCarriesAcrossPredictions) {
  TempDir dir;
  auto model = build(cacheModel(), dir);
  const auto& states = model->modelDescription().stateDescriptionsByName;
  // An assertion that stops the test, because the lookups with at() below would throw if the name
  // were absent.
  ASSERT_EQ(states.count("cache"), 1u);
  EXPECT_EQ(states.at("cache").stateConstraint->bufferShape, (std::vector<std::int64_t>{4, 2}));
  EXPECT_EQ(states.at("cache").stateConstraint->dataType, MLMultiArrayDataType::float16);

  auto state = model->makeState();
  // The state is a parameter so that the same model can be stepped with separate states, whose
  // contents must not mix.
  auto step = [&](MLState& s, int pos, float a, float b) {
    MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({1, 2}, {a, b}, MLMultiArrayDataType::float16))},
                                    {"pos", MLFeatureValue(intArray({1}, {pos}))}});
    return values(*model->prediction(in, s)->featureValue("y")->multiArrayValue());
  };
  // The result is dropped on purpose: the row 1, 2 has to reappear in the next call's output,
  // which can only get it from the state.
  step(*state, 0, 1, 2);
  EXPECT_EQ(step(*state, 2, 3, 4), (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0}));
  state->withMultiArray("cache", [](MLMultiArray& a) { EXPECT_EQ(a.valueAt({2, 1}), 4.0); });
  // The message names the buffer asked for, not one the state has.
  expectThrowWhat<MLModelError>([&] { state->withMultiArray("kv", [](MLMultiArray&) {}); }, "The state has no buffer named 'kv'");
  // A fresh state starts from zeros; the first one is untouched by it.
  auto other = model->makeState();
  EXPECT_EQ(step(*other, 3, 5, 6), (std::vector<float>{0, 0, 0, 0, 0, 0, 5, 6}));
  // Rows 0 and 2 come from the earlier steps on this state, row 1 from this one; row 3 stays zero
  // although `other` has just written its own.
  EXPECT_EQ(step(*state, 1, 7, 8), (std::vector<float>{1, 2, 7, 8, 3, 4, 0, 0}));

  MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({1, 2}, {1, 1}))}, {"pos", MLFeatureValue(intArray({1}, {0}))}});
  expectThrowWhat<MLModelError>([&] { model->prediction(in); }, "This model is stateful: pass a state made by makeState()");
  TempDir dir2;
  // Built from the same program, so the state's name, type and shape all match. The state is still
  // refused, which shows that it is bound to the model that made it.
  auto second = build(cacheModel(), dir2);
  auto foreign = second->makeState();
  expectThrowWhat<MLModelError>([&] { model->prediction(in, *foreign); },
                                "The state passed does not belong to this model (state 'cache')");
}

TEST(StatefulModelTest, AStateIsOnlyTouchedByTheStateOps) {
  MilBuilder b;
  b.state("cache", "fp32", {2});
  b.input("x", "fp32", {2});
  // The add takes the state itself as an operand instead of a value obtained through read_state.
  b.op("add", {{"fp32", {2}, "y"}}, {{"x", "cache"}, {"y", "x"}});
  b.output("y");
  TempDir dir;
  // Saved here and loaded inside the lambda, so that the error is caught where load() raises it.
  // The expected text includes the op's name and line, which ties it to the program above.
  b.save(dir / "S.mlmodelc");
  expectThrowWhat<MLModelError>([&] { MLModel::load(dir / "S.mlmodelc"); },
                                "Malformed model bundle " + (dir / "S.mlmodelc").string() +
                                    ": function 'main': op 'op_0' (add, line 5): state 'cache' can only be the input of "
                                    "read_state or write_state");
}

TEST(StatefulModelTest, AnUpdateAtAPositionFromTheInputsIsPlannedOnceAndChecked) {
  // x [4, 2] passed through with row `pos` replaced by u: begin and end come from the inputs.
  MilBuilder b;
  b.input("x", "fp32", {4, 2});
  b.input("u", "fp32", {1, 2});
  b.input("pos", "int32", {1});
  b.op("concat", {{"int32", {2}, "begin"}}, {{"axis", b.constInt("ax", 0)}, {"interleave", b.constBool("il", false)},
                                             {"values", "(pos, " + b.constInts("zero", {0}) + ")"}});
  b.op("add", {{"int32", {2}, "end"}}, {{"x", "begin"}, {"y", b.constInts("one", {1, 2})}});
  b.op("slice_update", {{"fp32", {4, 2}, "y"}}, {{"begin", "begin"}, {"end", "end"}, {"update", "u"}, {"x", "x"}});
  b.output("y");
  TempDir dir;
  auto model = build(b, dir);
  const std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 7};
  auto xa = array({4, 2}, x);
  // Holds on to each result while later predictions run, so that an output buffer reused between
  // calls would show up as a changed earlier result.
  std::vector<std::shared_ptr<MLMultiArray>> kept;
  // The positions jump back and forth over all four rows, so a begin or end kept from the previous
  // call would replace the wrong row.
  for (int pos : {0, 3, 1, 2}) {
    auto y = predictOne(*model, {{"x", xa}, {"u", array({1, 2}, {-1, -2})}, {"pos", intArray({1}, {pos})}}, "y");
    std::vector<float> want = x;
    // Row `pos` of the [4, 2] array takes the flat positions 2 * pos and 2 * pos + 1, for example
    // 6 and 7 for pos = 3.
    want[pos * 2] = -1;
    want[pos * 2 + 1] = -2;
    EXPECT_EQ(values(*y), want) << pos;
    kept.push_back(y);
  }
  EXPECT_EQ(values(*xa), x);  // the caller's input is never written
  EXPECT_EQ(values(*kept[0]), (std::vector<float>{-1, -2, 2, 3, 4, 5, 6, 7}));  // earlier results stay as they were
  // Position 4 is one past the last row. The bounds [4, 5) are clamped to the 4 rows and leave an
  // empty slice, so the [1, 2] update no longer fits and the prediction fails instead of writing
  // outside the array.
  expectThrowWhat<MLModelError>(
      [&] { predictOne(*model, {{"x", xa}, {"u", array({1, 2}, {-1, -2})}, {"pos", intArray({1}, {4})}}, "y"); },
      "Prediction failed: [slice_update] update has shape [1, 2], the slice is [0, 2]");
}
