/*
 * Checks the array container and the feature values and providers built on it, by writing through
 * one access path and reading back through another: flat index, coordinates, raw pointer or dense
 * copy. Strides count elements, not bytes, so the padded cases can compare raw offsets directly.
 * Failures are checked by exception type and message text, so rewording a message breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/coreml/CoreML.h"
#include "platform/testing/ExpectThrow.h"

using namespace coreml;
using orvek::testing::expectThrowWhat;

// The raw values are a kind offset plus the element width in bits: 65568 is 65536 + 32 and 131080
// is 131072 + 8. An enum value with no name prints its number instead of failing.
TEST(MLMultiArrayTest, DataTypesKeepThePlatformRawValues) {
  EXPECT_EQ(static_cast<int>(MLMultiArrayDataType::float32), 65568);
  EXPECT_EQ(static_cast<int>(MLMultiArrayDataType::float16), 65552);
  EXPECT_EQ(static_cast<int>(MLMultiArrayDataType::float64), 65600);
  EXPECT_EQ(static_cast<int>(MLMultiArrayDataType::int32), 131104);
  EXPECT_EQ(static_cast<int>(MLMultiArrayDataType::int8), 131080);
  EXPECT_EQ(toString(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
  EXPECT_EQ(toString(static_cast<MLComputeUnits>(7)), "unknown(7)");
}

TEST(MLMultiArrayTest, OwnedStorageIsAlignedZeroedAndContiguous) {
  MLMultiArray a({2, 3, 5}, MLMultiArrayDataType::float32);
  EXPECT_EQ(a.count(), 30);
  // Row-major strides, last axis fastest: 3 * 5 = 15, then 5, then 1.
  EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{15, 5, 1}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
  for (std::int64_t i = 0; i < a.count(); ++i) EXPECT_EQ(a[i], 0.0);
  EXPECT_TRUE(a.isContiguous());
}

TEST(MLMultiArrayTest, ElementAccessHonoursPaddedStrides) {
  // Rows of 5 elements start 16 apart, which leaves 11 unused elements after each row.
  MLMultiArray a({3, 5}, MLMultiArrayDataType::float32, {16, 1});
  EXPECT_FALSE(a.isContiguous());
  // The flat index counts logical elements and skips padding, so index 5 is row 1, column 0,
  // stored at offset 16.
  for (std::int64_t i = 0; i < 15; ++i) a.setValue(static_cast<double>(i), i);
  const float* p = static_cast<const float*>(a.dataPointer());
  EXPECT_EQ(p[16], 5.0f);  // row 1 starts after the padding
  EXPECT_EQ(p[5], 0.0f);   // padding untouched
  EXPECT_EQ(a.valueAt({2, 4}), 14.0);
  std::vector<float> dense(15);
  a.copyTo(dense.data());
  for (int i = 0; i < 15; ++i) EXPECT_EQ(dense[i], static_cast<float>(i));
  expectThrowWhat<MLModelError>([&] { (void)a[15]; }, "Multi-array index 15 is out of range for 15 elements");
}

TEST(MLMultiArrayTest, ConvertsEveryElementType) {
  struct Case {
    MLMultiArrayDataType type;
    double in, out;
  };
  // Half precision rounds 0.1 to its nearest value, and int8 saturates 300 to 127 rather than
  // wrapping it.
  for (auto c : {Case{MLMultiArrayDataType::float16, 0.1, 0.0999755859375},
                 Case{MLMultiArrayDataType::float32, 0.5, 0.5}, Case{MLMultiArrayDataType::float64, 0.1, 0.1},
                 Case{MLMultiArrayDataType::int32, -7.0, -7.0}, Case{MLMultiArrayDataType::int8, 300.0, 127.0}}) {
    MLMultiArray a({2}, c.type);
    // Writing element 1 and then reading element 0 shows that a store of the wrong width does not
    // spill into its neighbour.
    a.setValue(c.in, 1);
    EXPECT_EQ(a[1], c.out) << toString(c.type);
    EXPECT_EQ(a[0], 0.0);
  }
}

TEST(MLMultiArrayTest, ViewsOverCallerMemoryCallTheDeallocator) {
  int released = 0;
  // aligned_alloc wants a size that is a multiple of the alignment; 64 floats are 256 bytes.
  float* block = static_cast<float*>(std::aligned_alloc(64, 64 * sizeof(float)));
  {
    auto view = std::make_shared<MLMultiArray>(block, std::vector<std::int64_t>{2, 3}, MLMultiArrayDataType::float32,
                                               std::vector<std::int64_t>{16, 1}, [&](void* p) {
                                                 ++released;
                                                 std::free(p);
                                               });
    // Coordinates {1, 2} land at 1 * 16 + 2 = 18 in the caller's block.
    view->setValue(4.0, {1, 2});
    EXPECT_EQ(block[18], 4.0f);
    MLFeatureValue value(view);
    EXPECT_EQ(value.type(), MLFeatureType::multiArray);
    EXPECT_EQ(value.multiArrayValue().get(), view.get());
  }
  // Read after the inner scope, once both the view and the feature value sharing it are gone; the
  // deallocator must have run exactly once.
  EXPECT_EQ(released, 1);
}

TEST(MLMultiArrayTest, RejectsBadShapes) {
  expectThrowWhat<MLModelError>([] { MLMultiArray({2, -1}, MLMultiArrayDataType::float32); },
                                "Invalid multi-array shape: negative dimension in [2, -1]");
  expectThrowWhat<MLModelError>([] { MLMultiArray({2, 3}, MLMultiArrayDataType::float32, {1}); },
                                "Invalid multi-array shape: strides [1] do not match shape [2, 3]");
  expectThrowWhat<MLModelError>(
      [] { MLMultiArray({1 << 20, 1 << 20, 1 << 20}, MLMultiArrayDataType::float32); },
      "Invalid multi-array shape: too many elements in [1048576, 1048576, 1048576]");
}

TEST(MLMultiArrayTest, FeatureProvidersAnswerByName) {
  auto a = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  MLDictionaryFeatureProvider p({{"x", MLFeatureValue(a)}, {"n", MLFeatureValue(std::int64_t{3})}});
  EXPECT_EQ(p.featureNames(), (std::set<std::string>{"n", "x"}));
  // Compares shared pointers, so the provider has to hand back the same array and not an equal
  // copy.
  EXPECT_EQ(p.featureValue("x")->multiArrayValue(), a);
  EXPECT_EQ(p.featureValue("n")->int64Value(), 3);
  EXPECT_FALSE(p.featureValue("y").has_value());
  MLArrayBatchProvider batch({std::make_shared<MLDictionaryFeatureProvider>(p.dictionary())});
  EXPECT_EQ(batch.count(), 1);
  expectThrowWhat<MLModelError>([&] { batch.features(1); }, "Multi-array index 1 is out of range for 1 elements");
}
