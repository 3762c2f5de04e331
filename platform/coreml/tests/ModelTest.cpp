/*
 * Runs small generated programs through model loading and prediction, and compares the results
 * with values worked out in plain C++. A typical test fills a MilBuilder with inputs, operations
 * and outputs, lets build turn it into a loaded model under a TempDir, then passes named arrays in
 * and reads named arrays back. linearModel and linearReference form a pair: the same weights go to
 * both, so a change to the program's arithmetic needs the matching change in the reference.
 * Several tests hand in output backings, including arrays that are inputs of the same run, where
 * the order of reads and writes decides the result. Failure tests compare the error text, so
 * rewording a runtime message means editing them too.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/coreml/CoreML.h"
#include "platform/coreml/ScriptedModel.h"
#include "platform/coreml/tests/TestSupport.h"
#include "platform/testing/ExpectThrow.h"

using namespace coreml;
using namespace coreml::testsupport;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;

namespace {

// y = linear(x; W fp16 from the blob file, b) + x2, then relu, cast to fp32 when fp16 compute.
MilBuilder linearModel(Dialect dialect, const std::string& opset, const std::vector<float>& w, const std::vector<float>& bias) {
  MilBuilder b(dialect, opset);
  b.input("x", "fp32", {2, 4});
  b.input("x2", "fp32", {2, 3});
  // The cast operation takes its target type as the name of a string constant, so "to16" has to be
  // defined before the cast that refers to it.
  b.constString("to16", "fp16");
  b.op("cast", {{"fp16", {2, 4}, "x16"}}, {{"dtype", "to16"}, {"x", "x"}});
  b.constant("w", "fp16", {3, 4}, toDouble(w));
  b.constant("bias", "fp16", {3}, toDouble(bias));
  b.op("linear", {{"fp16", {2, 3}, "h"}}, {{"bias", "bias"}, {"weight", "w"}, {"x", "x16"}});
  b.constString("to32", "fp32");
  // The sum with x2 happens after this cast, so x2 is never narrowed to fp16. linearReference
  // mirrors that by leaving x2 unrounded.
  b.op("cast", {{"fp32", {2, 3}, "h32"}}, {{"dtype", "to32"}, {"x", "h"}});
  b.op("add", {{"fp32", {2, 3}, "s"}}, {{"x", "h32"}, {"y", "x2"}});
  b.op("relu", {{"fp32", {2, 3}, "y"}}, {{"x", "s"}});
  b.output("y");
  return b;
}

// Recomputes the program row by row: every fp16 operand passes through roundHalf, products are
// summed in float, and the sum is rounded once, where the fp16 result h would be. The shapes are
// fixed at 2 rows of 4 inputs and 3 outputs, so the vectors must hold 8, 6, 12 and 3 values.
std::vector<float> linearReference(const std::vector<float>& x, const std::vector<float>& x2, const std::vector<float>& w,
                                   const std::vector<float>& bias) {
  std::vector<float> y(6);
  for (int r = 0; r < 2; ++r)
    for (int o = 0; o < 3; ++o) {
      float acc = roundHalf(bias[o]);
      // Both matrices are row-major: for r = 1, o = 2, i = 3 this reads x[7] and w[11], the last
      // element of each.
      for (int i = 0; i < 4; ++i) acc += roundHalf(x[r * 4 + i]) * roundHalf(w[o * 4 + i]);
      // x2 joins after the rounding and the max stands for relu, so a rounded sum of -1.5 with x2
      // = 1 gives 0, not -0.5.
      y[r * 3 + o] = std::max(0.0f, roundHalf(acc) + x2[r * 3 + o]);
    }
  return y;
}

}  // namespace

TEST(ModelTest, LoadsDescribesAndPredictsBothDialects) {
  // Different seeds keep the four arrays from being copies of each other, while fixed seeds make a
  // failure repeatable.
  const auto w = randomValues(12, 1), bias = randomValues(3, 2), x = randomValues(8, 3), x2 = randomValues(6, 4);
  const auto expected = linearReference(x, x2, w, bias);
  for (auto [dialect, opset] : {std::pair{Dialect::program10, "ios16"}, std::pair{Dialect::program13, "ios18"}}) {
    TempDir dir;
    auto model = build(linearModel(dialect, opset, w, bias), dir);
    const auto& d = model->modelDescription();
    // Stops the test here if an input is missing or an extra one appears, before the entry for x
    // is looked up.
    ASSERT_EQ(d.inputDescriptionsByName.size(), 2u);
    const auto& in = d.inputDescriptionsByName.at("x");
    EXPECT_EQ(in.type, MLFeatureType::multiArray);
    EXPECT_EQ(in.multiArrayConstraint->shape, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(in.multiArrayConstraint->dataType, MLMultiArrayDataType::float32);
    ASSERT_EQ(d.outputDescriptionsByName.count("y"), 1u);
    EXPECT_EQ(d.outputDescriptionsByName.at("y").multiArrayConstraint->shape, (std::vector<std::int64_t>{2, 3}));

    auto y = predictOne(*model, {{"x", array({2, 4}, x)}, {"x2", array({2, 3}, x2)}}, "y");
    // The values are read through this pointer below, so a null result has to end the test rather
    // than just be recorded.
    ASSERT_TRUE(y);
    EXPECT_EQ(y->dataType(), MLMultiArrayDataType::float32);
    const auto got = values(*y);
    // The tolerance leaves room for the runtime to accumulate fp16 products differently from the
    // float sum in the reference; k is printed to show which element is off.
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], expected[k], 2e-3) << k;
  }
}

// Passes the caller's own array as the destination of y and requires that very array back, filled
// with the right values. The backing is padded on purpose: a copy that ignored strides would put
// the second row in the wrong place.
TEST(ModelTest, OutputBackingsReturnTheSameArrays) {
  const auto w = randomValues(12, 1), bias = randomValues(3, 2), x = randomValues(8, 3), x2 = randomValues(6, 4);
  TempDir dir;
  auto model = build(linearModel(Dialect::program13, "ios18", w, bias), dir);
  // A padded backing: rows of 3 stored at a stride of 16.
  auto backing = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{2, 3}, MLMultiArrayDataType::float32,
                                                std::vector<std::int64_t>{16, 1});
  MLPredictionOptions options;
  options.outputBackings["y"] = backing;
  MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({2, 4}, x))}, {"x2", MLFeatureValue(array({2, 3}, x2))}});
  // The second run writes over the first one's result, which shows that a backing and its options
  // can be used again.
  for (int run = 0; run < 2; ++run) {
    auto out = model->prediction(in, options);
    // Compares addresses, not contents: a fresh array with equal values would fail here.
    EXPECT_EQ(out->featureValue("y")->multiArrayValue().get(), backing.get());
  }
  const auto expected = linearReference(x, x2, w, bias);
  // valueAt counts logical elements, not storage slots: k = 3 is row 1, column 0, which lies at
  // offset 1 * 16 + 0 = 16 in this backing.
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(backing->valueAt(k), expected[k], 2e-3);
  // [3, 2] holds the same 6 elements as [2, 3], so this is rejected only if the shapes themselves
  // are compared and not just the element counts.
  options.outputBackings["y"] = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{3, 2}, MLMultiArrayDataType::float32);
  expectThrowWhat<MLModelError>([&] { model->prediction(in, options); },
                                "Output backing for y does not fit: shape [3, 2], output is [2, 3]");
}

// Four threads make 200 predictions each on one shared model, every one with its own inputs.
// Scratch memory shared between concurrent runs would show up as results that belong to another
// thread's input.
TEST(ModelTest, FourThreadsPredictOnOneModel) {
  const auto w = randomValues(12, 1), bias = randomValues(3, 2);
  TempDir dir;
  auto model = build(linearModel(Dialect::program13, "ios18", w, bias), dir);
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes only its own element, so no lock is needed. The
  // counters count wrong elements, so a single bad prediction can add up to 6.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads run; the model,
    // weights and counters are captured by reference and stay alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto x = randomValues(8, static_cast<unsigned>(t * 1000 + i)), x2 = randomValues(6, static_cast<unsigned>(t * 7 + i));
        const auto expected = linearReference(x, x2, w, bias);
        auto y = predictOne(*model, {{"x", array({2, 4}, x)}, {"x2", array({2, 3}, x2)}}, "y");
        const auto got = values(*y);
        for (int k = 0; k < 6; ++k)
          if (std::fabs(got[k] - expected[k]) > 2e-3) ++failures[t];
      }
    });
  }
  // The join has to come before the counters are read: it orders the threads' writes before the
  // comparison, and destroying a joinable std::thread would terminate the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0, 0, 0}));
}

// Checks that a batch returns its results in the order of its inputs, and that a single
// asynchronous prediction agrees with the synchronous reference.
TEST(ModelTest, AsyncAndBatchPredictions) {
  const auto w = randomValues(12, 1), bias = randomValues(3, 2);
  TempDir dir;
  auto model = build(linearModel(Dialect::program13, "ios18", w, bias), dir);
  std::vector<std::shared_ptr<const MLFeatureProvider>> batch;
  std::vector<std::vector<float>> expected;
  for (unsigned i = 0; i < 3; ++i) {
    // Each item gets its own seeds (10 and 20, 11 and 21, 12 and 22), so results returned in the
    // wrong order would not match.
    const auto x = randomValues(8, 10 + i), x2 = randomValues(6, 20 + i);
    expected.push_back(linearReference(x, x2, w, bias));
    batch.push_back(std::make_shared<MLDictionaryFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"x", MLFeatureValue(array({2, 4}, x))}, {"x2", MLFeatureValue(array({2, 3}, x2))}}));
  }
  auto results = model->predictions(MLArrayBatchProvider(batch));
  // The loop below indexes results 0 to 2, so a wrong count must end the test first.
  ASSERT_EQ(results->count(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto got = values(*results->features(i)->featureValue("y")->multiArrayValue());
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], expected[i][k], 2e-3);
  }
  auto future = model->predictionAsync(batch[1]);
  const auto got = values(*future.get()->featureValue("y")->multiArrayValue());
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], expected[1][k], 2e-3);
  // Failures arrive through the future.
  auto bad = model->predictionAsync(std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{}));
  // The call that started this prediction is outside the check, so it must return normally; the
  // error for the missing input appears only when get is called.
  expectThrowWhat<MLModelError>([&] { bad.get(); }, "Required input feature not passed to neural network: x");
}

// Each case gives a valid x2 and one unsuitable x, so the reported error can come from x alone.
TEST(ModelTest, InputsAreChecked) {
  TempDir dir;
  auto model = build(linearModel(Dialect::program13, "ios18", randomValues(12, 1), randomValues(3, 2)), dir);
  auto x2 = MLFeatureValue(array({2, 3}, randomValues(6, 1)));
  // The cases cover a scalar in place of an array, a wrong size, a wrong rank and a wrong element
  // type. [8] has as many elements as [2, 4], so only a check of the rank turns it away.
  struct Case {
    MLFeatureValue x;
    std::string error;
  } cases[] = {
      {MLFeatureValue(std::int64_t{3}), "Input feature x is not a multi-array"},
      {MLFeatureValue(array({2, 5}, randomValues(10, 1))), "Input feature x has an unsupported shape: [2, 5], expected [2, 4]"},
      {MLFeatureValue(array({8}, randomValues(8, 1))), "Input feature x has an unsupported shape: [8] has rank 1, expected 2"},
      {MLFeatureValue(intArray({2, 4}, std::vector<std::int32_t>(8, 1))), "Input feature x has element type Int32, expected a float type"},
  };
  for (const auto& c : cases)
    expectThrowWhat<MLModelError>([&] { model->prediction(MLDictionaryFeatureProvider({{"x", c.x}, {"x2", x2}})); }, c.error);
  // A float16 array is accepted for a float32 input.
  auto y = predictOne(*model, {{"x", array({2, 4}, randomValues(8, 1), MLMultiArrayDataType::float16)},
                               {"x2", array({2, 3}, randomValues(6, 1))}}, "y");
  EXPECT_TRUE(y);
}

// Replaces the program with a C++ callback found by name, while the description, loading and
// output backings work as for any other model.
TEST(ModelTest, ScriptedFunctionStandsInForAProgram) {
  TempDir dir;
  // Registration comes before the load because loading looks the name up: the bundle naming
  // "nobody" below already fails in MLModel::load, without any prediction.
  registerScriptedFunction("double-it", [](const MLFeatureProvider& in, MLState*) {
    auto x = in.featureValue("x")->multiArrayValue();
    auto y = std::make_shared<MLMultiArray>(x->shape(), MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < x->count(); ++k) y->setValue(2 * x->valueAt(k), k);
    return std::map<std::string, MLFeatureValue>{{"y", MLFeatureValue(y)}};
  });
  tools::writeScriptedBundle(dir / "S.mlmodelc", "double-it", {{"x", "Float32", {1, 3}}}, {{"y", "Float32", {1, 3}}});
  auto model = MLModel::load(dir / "S.mlmodelc");
  EXPECT_EQ(model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint->shape,
            (std::vector<std::int64_t>{1, 3}));
  auto backing = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 3}, MLMultiArrayDataType::float32);
  MLPredictionOptions options;
  options.outputBackings["y"] = backing;
  auto out = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(array({1, 3}, {1, 2, 3}))}}), options);
  // The callback allocated its own y, yet the caller gets the backing, so the values must have
  // been carried over: inputs 1, 2, 3 arrive in it as 2, 4, 6.
  EXPECT_EQ(out->featureValue("y")->multiArrayValue(), backing);
  EXPECT_EQ(values(*backing), (std::vector<float>{2, 4, 6}));

  tools::writeScriptedBundle(dir / "U.mlmodelc", "nobody", {}, {});
  expectThrowWhat<MLModelError>([&] { MLModel::load(dir / "U.mlmodelc"); },
                                "Model bundle " + (dir / "U.mlmodelc").string() +
                                    " names the scripted function 'nobody', which is not registered");
  // The name was registered outside the model and the temporary folder, so neither takes it away
  // when it is destroyed.
  unregisterScriptedFunction("double-it");
}

TEST(ModelTest, EnumeratedAndRangedShapesAreDescribedAndEnforced) {
  MilBuilder b;
  // -1 leaves the length open in the program; which lengths are accepted comes from the schema
  // extras given when the bundle is saved.
  b.input("x", "fp32", {1, -1});
  b.op("relu", {{"fp32", {1, -1}, "y"}}, {{"x", "x"}});
  b.output("y");
  tools::SaveOptions options;
  // "shape" supplies the default that the description reports, and it is itself one of the two
  // enumerated shapes.
  options.inputSchemaExtras["x"] = {{"enumeratedShapes", "[[1, 3], [1, 5]]"}, {"shape", "[1, 3]"}};
  TempDir dir;
  auto model = build(b, dir, "E.mlmodelc", options);
  const auto& c = model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint.value();
  EXPECT_EQ(c.shape, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(c.shapeConstraint.type, MLMultiArrayShapeConstraintType::enumerated);
  EXPECT_EQ(c.shapeConstraint.enumeratedShapes, (std::vector<std::vector<std::int64_t>>{{1, 3}, {1, 5}}));
  EXPECT_EQ(values(*predictOne(*model, {{"x", array({1, 5}, {-1, 2, -3, 4, -5})}}, "y")), (std::vector<float>{0, 2, 0, 4, 0}));
  // Length 4 lies between the allowed 3 and 5, so this tells a list of shapes from a range.
  expectThrowWhat<MLModelError>([&] { predictOne(*model, {{"x", array({1, 4}, {1, 2, 3, 4})}}, "y"); },
                                "Input feature x has an unsupported shape: [1, 4] is not one of the enumerated shapes");

  // Assigning replaces the whole map for x, so the enumerated shapes from above are gone and only
  // the range remains. The second bundle has its own file name because it shares the folder with
  // the first.
  options.inputSchemaExtras["x"] = {{"shapeRange", "[[1, 1], [2, 6]]"}};
  auto ranged = build(b, dir, "R.mlmodelc", options);
  const auto& r = ranged->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint->shapeConstraint;
  EXPECT_EQ(r.type, MLMultiArrayShapeConstraintType::range);
  EXPECT_EQ(r.sizeRangeForDimension, (std::vector<MLSizeRange>{{1, 1}, {2, 6}}));
  expectThrowWhat<MLModelError>([&] { predictOne(*ranged, {{"x", array({1, 7}, std::vector<float>(7, 1))}}, "y"); },
                                "Input feature x has an unsupported shape: [1, 7] is outside the allowed range of dimension 1");
}

TEST(ModelTest, FlexibleShapesAreTypedOncePerShapeClassAndValuesEveryRun) {
  // y = 2x over a ranged length; z = y[:, :n] with n an input value (typed again every run).
  MilBuilder b;
  b.input("x", "fp32", {1, -1});
  b.input("n", "int32", {1});
  b.op("mul", {{"fp32", {1, -1}, "y"}}, {{"x", "x"}, {"y", b.constFloat("two", 2.0)}});
  // Joins the constant 1 and the input n into end = [1, n], so the size of the slice depends on a
  // value, not on the shape of any input.
  b.op("concat", {{"int32", {2}, "end"}}, {{"axis", b.constInt("ax", 0)}, {"interleave", b.constBool("il", false)},
                                           {"values", "(" + b.constInts("one", {1}) + ", n)"}});
  b.op("slice_by_index", {{"fp32", {1, -1}, "z"}}, {{"begin", b.constInts("zero", {0, 0})}, {"end", "end"}, {"x", "y"}});
  b.op("relu", {{"fp32", {1, -1}, "r"}}, {{"x", "z"}});
  b.output("y");
  b.output("r");
  tools::SaveOptions options;
  options.inputSchemaExtras["x"] = {{"shapeRange", "[[1, 1], [1, 16]]"}};
  TempDir dir;
  auto model = build(b, dir, "F.mlmodelc", options);
  // Lengths 3 and 5 come back with a different n each time, so anything kept from an earlier run
  // of the same length must not include the old size of z. n never exceeds the length.
  for (auto [length, n] : {std::pair{3, 2}, std::pair{5, 4}, std::pair{3, 1}, std::pair{5, 5}, std::pair{3, 3}}) {
    std::vector<float> x(static_cast<std::size_t>(length));
    // Starting at -1 gives relu a negative value to clear: for length 5 and n = 4, x is -1, 0, 1,
    // 2, 3, y is -2, 0, 2, 4, 6 and r is 0, 0, 2, 4.
    for (int k = 0; k < length; ++k) x[static_cast<std::size_t>(k)] = static_cast<float>(k - 1);
    MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({1, length}, x))}, {"n", MLFeatureValue(intArray({1}, {n}))}});
    auto out = model->prediction(in);
    std::vector<float> y, r;
    for (int k = 0; k < length; ++k) y.push_back(2.0f * x[static_cast<std::size_t>(k)]);
    for (int k = 0; k < n; ++k) r.push_back(std::max(0.0f, y[static_cast<std::size_t>(k)]));
    EXPECT_EQ(values(*out->featureValue("y")->multiArrayValue()), y) << length;
    EXPECT_EQ(values(*out->featureValue("r")->multiArrayValue()), r) << length << " " << n;
  }
}

TEST(ModelTest, AnUpdateBackedByItsOwnInputWritesOnlyWhereNothingElseSeesTheOldValues) {
  // y = x with row 1 replaced by u, returned into the array passed as x. Where the program reads
  // x again after the update (z = x + y), or the same array is also another input (z = w + y),
  // those reads must still see the old rows.
  const std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<float> y = {0, 1, -1, -2, 4, 5, 6, 7};
  std::vector<float> z(8);
  // The sum needs the old x: row 1 gives 2 - 1 = 1 and 3 - 2 = 1. A read after the overwrite would
  // give -2 and -4 instead.
  for (std::size_t k = 0; k < 8; ++k) z[k] = x[k] + y[k];
  struct Case {
    const char* name;
    // Serves as both switch and operand name: an empty string leaves out z, otherwise it names the
    // input that the add reads.
    const char* rereads;  // "" (only the update reads x), "x" or "w"
  };
  for (const Case& c : {Case{"update only", ""}, Case{"x read again", "x"}, Case{"x also bound as w", "w"}}) {
    MilBuilder b;
    b.input("x", "fp32", {4, 2});
    b.input("u", "fp32", {1, 2});
    if (std::string(c.rereads) == "w") b.input("w", "fp32", {4, 2});
    // begin [1, 0] and end [2, 2] select row 1 with both columns; the end is exclusive.
    b.op("slice_update", {{"fp32", {4, 2}, "y"}},
         {{"begin", b.constInts("begin", {1, 0})}, {"end", b.constInts("end", {2, 2})}, {"update", "u"}, {"x", "x"}});
    b.output("y");
    if (*c.rereads) {
      b.op("add", {{"fp32", {4, 2}, "z"}}, {{"x", c.rereads}, {"y", "y"}});
      b.output("z");
    }
    TempDir dir;
    auto model = build(b, dir);
    auto xa = array({4, 2}, x);
    std::map<std::string, MLFeatureValue> in = {{"x", MLFeatureValue(xa)}, {"u", MLFeatureValue(array({1, 2}, {-1, -2}))}};
    // Here the program shows two separate inputs and the sharing exists only in this call, so it
    // can be noticed only from the arrays passed in.
    if (std::string(c.rereads) == "w") in["w"] = MLFeatureValue(xa);
    MLPredictionOptions options;
    options.outputBackings["y"] = xa;
    auto out = model->prediction(MLDictionaryFeatureProvider(in), options);
    EXPECT_EQ(out->featureValue("y")->multiArrayValue(), xa) << c.name;
    // xa now holds the result, not the input, which is why the expected values were computed from
    // the separate vectors x and y.
    EXPECT_EQ(values(*xa), y) << c.name;
    if (*c.rereads) {
      EXPECT_EQ(values(*out->featureValue("z")->multiArrayValue()), z) << c.name;
    }
  }
}

TEST(ModelTest, AnOutputThatReadsAnInputWhereItLiesIsTakenBeforeABackingOverwritesIt) {
  // Two states handed back into their own arrays, as a streaming caller does: a takes b's old
  // values (a reshape, which reads b where it lies), b becomes b + 1. b's new values are written
  // first; a must still get the old ones.
  MilBuilder b;
  // No operation reads a; it is declared so that its array can be passed in and serve as the
  // backing of na, as for a state that is shifted along.
  b.input("a", "fp32", {2, 3});
  b.input("b", "fp32", {2, 3});
  b.op("add", {{"fp32", {2, 3}, "nb"}}, {{"x", "b"}, {"y", b.constFloat("one", 1.0)}});
  // The shape does not change, so na is simply the old b under another name, with no arithmetic
  // that would force a copy.
  b.op("reshape", {{"fp32", {2, 3}, "na"}}, {{"shape", b.constInts("shape", {2, 3})}, {"x", "b"}});
  b.output("nb");
  b.output("na");
  TempDir dir;
  auto model = build(b, dir);
  const std::vector<float> old = {1, 2, 3, 4, 5, 6};
  auto aa = array({2, 3}, {0, 0, 0, 0, 0, 0}), ba = array({2, 3}, old);
  MLPredictionOptions options;
  options.outputBackings["na"] = aa;
  // ba is the input b and also the destination of nb. Writing nb into it before na is taken would
  // leave 2 to 7 in na instead of 1 to 6.
  options.outputBackings["nb"] = ba;
  auto out = model->prediction(MLDictionaryFeatureProvider({{"a", MLFeatureValue(aa)}, {"b", MLFeatureValue(ba)}}), options);
  EXPECT_EQ(values(*out->featureValue("na")->multiArrayValue()), old);
  EXPECT_EQ(values(*out->featureValue("nb")->multiArrayValue()), (std::vector<float>{2, 3, 4, 5, 6, 7}));
}
