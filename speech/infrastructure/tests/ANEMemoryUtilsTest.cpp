/*
 * Checks the padded, aligned arrays, the views and copies made over them, the buffer pool and the
 * providers that pass arrays between models. Most cases rest on one layout rule: rows of float32
 * are padded to a multiple of 16 elements, so an element's logical index differs from its place in
 * storage. The tests therefore read values both through valueAt, which follows the strides, and
 * through the raw pointer, which also sees the padding. Error cases compare the full message, so a
 * changed text or error number fails here.
 */
#include "speech/infrastructure/ANEMemoryUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/testing/ExpectThrow.h"
#include "speech/infrastructure/ANEMemoryOptimizer.h"
#include "speech/infrastructure/ZeroCopyFeatureProvider.h"

namespace kelmora {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using orvek::testing::expectThrowWhat;
using Shape = std::vector<std::int64_t>;

TEST(ANEMemoryUtilsTest, PaddedStrides) {
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({}), Shape{});
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({7}), Shape{1});
  // Only the row length is rounded up: 5 becomes 16. With {2, 3, 100} the row becomes 112 and the
  // outer stride 3 × 112 = 336, while 1024 is already a multiple of 16 and stays. A single
  // dimension has stride 1 whatever its length.
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({3, 5}), (Shape{16, 1}));
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({2, 3, 100}), (Shape{336, 112, 1}));
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({1, 1, 1024}), (Shape{1024, 1024, 1}));
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float16), 2u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4u);
}

TEST(ANEMemoryUtilsTest, AlignedArraysAreAlignedPaddedAndCleared) {
  auto a = ANEMemoryUtils::createAlignedArray({3, 5}, MLMultiArrayDataType::float32, true);
  EXPECT_EQ(a->strides(), (Shape{16, 1}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->dataPointer()) % 64, 0u);
  const auto* bytes = static_cast<const unsigned char*>(a->dataPointer());
  // Three rows of 16 floats at 4 bytes each make 192 bytes, although only 15 elements are
  // addressable.
  for (int i = 0; i < 192; ++i) ASSERT_EQ(bytes[i], 0) << i;  // padding included
  auto h = ANEMemoryUtils::createAlignedArray({10}, MLMultiArrayDataType::float16, true);
  EXPECT_EQ(h->strides(), Shape{1});
  // An empty shape must still yield usable storage, so callers need no null check.
  auto empty = ANEMemoryUtils::createAlignedArray({}, MLMultiArrayDataType::float32, true);
  EXPECT_NE(empty->dataPointer(), nullptr);
  // The request is for 2^60 elements, or 2^62 bytes, and has to end in the typed error rather than
  // in a standard allocation exception.
  expectThrowWhat<ANEMemoryError>(
      [] { ANEMemoryUtils::createAlignedArray({1 << 30, 1 << 30}, MLMultiArrayDataType::float32, false); },
      "The operation couldn\u2019t be completed. (Kelmora.ANEMemoryUtils.ANEMemoryError error 0.)");
}

TEST(ANEMemoryUtilsTest, ViewsStayInsideTheirSource) {
  auto a = ANEMemoryUtils::createAlignedArray({3, 5}, MLMultiArrayDataType::float32, true);
  auto same = ANEMemoryUtils::createZeroCopyView(*a, 0, {3, 5}, Shape{16, 1});
  EXPECT_EQ(same->dataPointer(), a->dataPointer());
  // A write through the view lands in the source at storage index 2 × 16 + 4 = 36, which proves
  // that both share memory.
  same->setValue(4.0, std::vector<std::int64_t>{2, 4});
  EXPECT_EQ(a->valueAt(std::vector<std::int64_t>{2, 4}), 4.0);
  const std::string invalidShape =
      "The operation couldn\u2019t be completed. (Kelmora.ANEMemoryUtils.ANEMemoryError error 1.)";
  // The same shape and strides were accepted at offset 0; moving the start by a single element is
  // enough for refusal.
  expectThrowWhat<ANEMemoryError>([&] { ANEMemoryUtils::createZeroCopyView(*a, 1, {3, 5}, Shape{16, 1}); },
                                  invalidShape);
  // Strides that reach further than the first-row span are refused as well.
  expectThrowWhat<ANEMemoryError>([&] { ANEMemoryUtils::createZeroCopyView(*a, 0, {2, 5}, Shape{1, 40}); },
                                  invalidShape);
  // A negative offset would start before the source's storage, so it is refused even for a
  // one-element view.
  expectThrowWhat<ANEMemoryError>([&] { ANEMemoryUtils::createZeroCopyView(*a, -1, {1}, std::nullopt); },
                                  invalidShape);
}

TEST(ANEMemoryUtilsTest, StrideAwareCopyCopiesRowsAndSkipsPadding) {
  auto padded = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MLMultiArrayDataType::float32, true);
  auto* p = static_cast<float*>(padded->dataPointer());
  // The raw loop covers all 96 stored floats, while the next one sets only the 30 logical
  // elements. Any -1 that turns up in the copy would therefore come from padding.
  for (int i = 0; i < 2 * 3 * 16; ++i) p[i] = -1.0f;  // padding marked
  // The single index counts logical elements: index 5 is the first element of the second row and
  // lies at storage position 16.
  for (std::int64_t i = 0; i < padded->count(); ++i) padded->setValue(static_cast<double>(i), i);
  MLMultiArray contiguous({2, 3, 5}, MLMultiArrayDataType::float32);
  ANEMemoryUtils::strideAwareCopy(*padded, contiguous);
  const auto* c = static_cast<const float*>(contiguous.dataPointer());
  // The contiguous array has no gaps, so its raw position equals the logical index.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(c[i], static_cast<float>(i));
  // And back into a second padded array: the same strides copy as one block.
  auto back = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MLMultiArrayDataType::float32, true);
  ANEMemoryUtils::strideAwareCopy(contiguous, *back);
  for (std::int64_t i = 0; i < 30; ++i) EXPECT_EQ(back->valueAt(i), static_cast<double>(i));
  EXPECT_EQ(static_cast<float*>(back->dataPointer())[5], 0.0f);  // padding untouched

  // The shapes {2, 3, 5} and {3, 5} differ in rank and in element count, 30 against 15, and the
  // copy must refuse instead of copying a part.
  MLMultiArray other({3, 5}, MLMultiArrayDataType::float32);
  EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(*padded, other), ANEMemoryError);

  auto half = ANEMemoryUtils::convertToFloat16(*padded);
  EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
  // 29 has an exact float16 form, so the comparison needs no tolerance. Logical index 29 is the
  // last element, which shows that the conversion walks the padded source to its end.
  EXPECT_EQ(half->valueAt(29), 29.0);
  // Input that is already float16 is an error, not a plain copy, so callers have to check the type
  // first.
  expectThrowWhat<ANEMemoryError>(
      [&] { ANEMemoryUtils::convertToFloat16(*half); },
      "The operation couldn\u2019t be completed. (Kelmora.ANEMemoryUtils.ANEMemoryError error 2.)");
}

TEST(ANEMemoryUtilsTest, ResetWritesElementsThroughStrides) {
  auto a = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
  reset(*a, 1.5);
  for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(a->valueAt(i), 1.5);
  // Each row holds 3 elements and 13 of padding, so storage position 3 keeps its initial zero. A
  // plain fill of the whole buffer would fail here.
  EXPECT_EQ(static_cast<float*>(a->dataPointer())[3], 0.0f);  // padding of row 0
  auto ints = ANEMemoryUtils::createAlignedArray({4}, MLMultiArrayDataType::int32, true);
  reset(*ints, 7);
  EXPECT_EQ(ints->valueAt(3), 7.0);
  auto half = ANEMemoryUtils::createAlignedArray({4}, MLMultiArrayDataType::float16, true);
  // A float16 array does not take the value: its element still reads 0.0 after the call.
  reset(*half, 1.5);
  EXPECT_EQ(half->valueAt(0), 0.0);
  prefetchToNeuralEngine(*a);
}

TEST(ANEMemoryOptimizerTest, OptimizedCopyPadsAndHonoursStrides) {
  ANEMemoryOptimizer optimizer;
  MLMultiArray dest({8}, MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < 8; ++i) dest.setValue(9.0, i);
  const std::vector<float> three{1, 2, 3};
  optimizer.optimizedCopy(three, dest, 2, true);
  // From offset 2 the three values fill positions 2 to 4, the padding flag zeroes 5 to 7, and the
  // two 9s before the offset stay.
  const std::vector<double> expected{9, 9, 1, 2, 3, 0, 0, 0};
  for (std::int64_t i = 0; i < 8; ++i) EXPECT_EQ(dest.valueAt(i), expected[static_cast<std::size_t>(i)]);
  const std::vector<float> ten(10, 4.0f);
  // Only 6 of the 10 values fit after offset 2; the surplus is cut off without an error. An offset
  // past the end, such as 9 in an array of 8, does throw.
  optimizer.optimizedCopy(ten, dest, 2, false);
  EXPECT_EQ(dest.valueAt(7), 4.0);
  EXPECT_EQ(dest.valueAt(1), 9.0);
  expectThrowWhat<DiarizerError>([&] { optimizer.optimizedCopy(three, dest, 9, true); },
                                 "Array bounds exceeded for zero-copy view.");

  auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
  const std::vector<float> four{1, 2, 3, 4};
  // The offset counts logical elements, so 1 and 2 finish row 0 and 3 opens row 1. The last
  // logical element, [1, 2], gets the zero padding.
  optimizer.optimizedCopy(four, *padded, 1, true);
  EXPECT_EQ(padded->valueAt(std::vector<std::int64_t>{1, 0}), 3.0);
  EXPECT_EQ(padded->valueAt(std::vector<std::int64_t>{1, 2}), 0.0);
  EXPECT_EQ(static_cast<float*>(padded->dataPointer())[3], 0.0f);  // padding never written
}

TEST(ANEMemoryOptimizerTest, PoolAndViews) {
  ANEMemoryOptimizer optimizer;
  auto a = optimizer.getPooledBuffer("x", {4, 4}, MLMultiArrayDataType::float32);
  EXPECT_EQ(optimizer.getPooledBuffer("x", {4, 4}, MLMultiArrayDataType::float32), a);
  // A buffer is reused only when its shape matches too. The same key with another shape gives a
  // new array, which later calls for that shape then return.
  auto b = optimizer.getPooledBuffer("x", {4, 5}, MLMultiArrayDataType::float32);
  EXPECT_NE(b, a);
  EXPECT_EQ(optimizer.getPooledBuffer("x", {4, 5}, MLMultiArrayDataType::float32), b);
  // Initializing replaces a pooled buffer even when one with the same key and shape is there.
  optimizer.initializePooledBuffer("x", {4, 5}, MLMultiArrayDataType::float32);
  EXPECT_NE(optimizer.getPooledBuffer("x", {4, 5}, MLMultiArrayDataType::float32), b);
  expectThrowWhat<DiarizerError>(
      [&] { optimizer.initializePooledBuffer("y", {-1}, MLMultiArrayDataType::float32); },
      "Failed to allocate ANE-aligned memory.");
  optimizer.clearBufferPool();

  MLMultiArray source({10}, MLMultiArrayDataType::float32);
  // The view may end exactly at the source's end: 6 + 4 = 10 fits, 7 + 4 = 11 does not.
  auto view = optimizer.createZeroCopyView(source, {4}, 6);
  EXPECT_EQ(static_cast<float*>(view->dataPointer()), static_cast<float*>(source.dataPointer()) + 6);
  expectThrowWhat<DiarizerError>([&] { optimizer.createZeroCopyView(source, {4}, 7); },
                                 "Array bounds exceeded for zero-copy view.");
  // Enough elements, but the second padded row would run past the 20-element source.
  MLMultiArray flat({20}, MLMultiArrayDataType::float32);
  // The second row starts at 16, so 3 columns end at 19 of 20, while 5 columns would end at 21.
  EXPECT_NO_THROW(optimizer.createZeroCopyView(flat, {2, 3}, 0));
  expectThrowWhat<DiarizerError>([&] { optimizer.createZeroCopyView(flat, {2, 5}, 0); },
                                 "Array bounds exceeded for zero-copy view.");
}

TEST(ZeroCopyFeatureProviderTest, ChainingAndBatches) {
  auto x = std::make_shared<MLMultiArray>(Shape{2}, MLMultiArrayDataType::float32);
  ZeroCopyFeatureProvider out({{"encoded", coreml::MLFeatureValue(x)}});
  auto chained = ZeroCopyFeatureProvider::chain(out, "encoded", "input");
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->featureNames(), std::set<std::string>{"input"});
  EXPECT_EQ(chained->featureValue("input")->multiArrayValue(), x);  // the same array, no copy
  EXPECT_FALSE(ZeroCopyFeatureProvider::chain(out, "missing", "input"));

  // The additional features already hold "extra", so this shows that the chained array replaces
  // that entry and leaves "keep" alone.
  auto d = ZeroCopyDiarizerFeatureProvider::chain(
      out, "encoded", "extra", {{"extra", coreml::MLFeatureValue(std::int64_t{1})},
                                {"keep", coreml::MLFeatureValue(2.0)}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->featureValue("extra")->multiArrayValue(), x);
  EXPECT_EQ(d->featureValue("keep")->doubleValue(), 2.0);

  std::vector<std::shared_ptr<MLMultiArray>> waves{x, x, x}, masks{x, x};
  auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].featureNames(), (std::set<std::string>{"mask", "waveform"}));
}

}  // namespace
}  // namespace kelmora
