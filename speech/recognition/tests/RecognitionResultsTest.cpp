// Token text, timings, confidence and boundary de-duplication of the recognizer, and the
// encoder frame view and decoder projection checks.

#include <gtest/gtest.h>

#include "platform/testing/ExpectThrow.h"
#include "speech/recognition/ASRError.h"
#include "speech/recognition/AsrManager.h"
#include "speech/recognition/TdtModelInference.h"

namespace kelmora {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using orvek::testing::expectThrowWhat;

// Builds a manager that has a vocabulary and no networks, which is enough for the text, timing and
// confidence methods tested here. The three bytes E2 96 81 are U+2581, the mark SentencePiece puts
// at the start of a word.
std::unique_ptr<AsrManager> managerWithVocabulary() {
  AsrModels models;
  models.vocabulary = std::make_shared<const Vocabulary>(
      Vocabulary{{1, "\xE2\x96\x81Hel"}, {2, "lo"}, {3, "\xE2\x96\x81world"}, {4, "!\n"}, {5, ""}});
  auto manager = std::make_unique<AsrManager>(ASRConfig::defaultConfig(), std::nullopt);
  manager->loadModels(models);
  return manager;
}

TEST(RecognitionResultsTest, TextFromTokens) {
  auto owner = managerWithVocabulary();
  auto& m = *owner;
  // The marks turn into spaces and the leading one is trimmed: " Hel" + "lo" + " world" becomes
  // "Hello world".
  EXPECT_EQ(m.convertTokensToText({1, 2, 3}), "Hello world");
  // Id 77 is not in the vocabulary and id 5 is an empty piece; both add nothing.
  EXPECT_EQ(m.convertTokensToText({77, 5}), "");
  EXPECT_EQ(m.convertTokensToText({3, 4}), "world!\n");  // only spaces and tabs are trimmed
  // Timing tokens keep their leading space, unlike the full text. The literal is split because a
  // and b are hex digits and would otherwise be read as part of the \x81 escape.
  EXPECT_EQ(AsrManager::normalizedTimingToken("\xE2\x96\x81" "a\xE2\x96\x81" "b"), " a b");
}

TEST(RecognitionResultsTest, TokenTimings) {
  auto owner = managerWithVocabulary();
  auto& m = *owner;
  // Times are frames * 0.08 s. Without durations a token ends where the next starts, and the last
  // one lasts one frame: {0, 5} gives 0.0-0.4 and 0.4-0.48. A duration of 3 from frame 10 ends at
  // 13 * 0.08 = 1.04. A duration of 0 falls back to the next start, 12 * 0.08 = 0.96. Two tokens
  // on frame 3 would have no length, so each gets one frame.
  struct Case {
    std::vector<std::int64_t> frames, durations;
    std::vector<std::pair<double, double>> expected;
  } cases[] = {
      {{0, 5}, {}, {{0.0, 0.4}, {0.4, 0.48}}},
      {{10}, {1}, {{0.8, 0.88}}},
      {{10}, {3}, {{0.8, 1.04}}},
      {{10, 12}, {0, 1}, {{0.8, 0.96}, {0.96, 1.04}}},
      {{3, 3}, {}, {{0.24, 0.32}, {0.24, 0.32}}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> tokens(c.frames.size(), 1);
    auto timings = m.createTokenTimings(tokens, c.frames, std::vector<float>(c.frames.size(), 0.5f), c.durations);
    ASSERT_EQ(timings.size(), c.expected.size());
    for (std::size_t i = 0; i < timings.size(); ++i) {
      EXPECT_NEAR(timings[i].startTime, c.expected[i].first, 1e-9);
      EXPECT_NEAR(timings[i].endTime, c.expected[i].second, 1e-9);
    }
  }
  // An id outside the vocabulary still gets a timing, under a made-up name, whereas
  // convertTokensToText drops it.
  auto named = m.createTokenTimings({1, 99}, {0, 1}, {0.5f, 0.5f}, {});
  EXPECT_EQ(named[0].token, " Hel");
  EXPECT_EQ(named[1].token, "token_99");
  // Two tokens with one frame number cannot be paired up, so the result is empty.
  EXPECT_TRUE(m.createTokenTimings({1, 2}, {0}, {0.5f, 0.5f}, {}).empty());
}

TEST(RecognitionResultsTest, ConfidenceAndDeduplication) {
  auto owner = managerWithVocabulary();
  auto& m = *owner;
  // The mean is held within 0.1 and 1.0: 0.05 is raised to 0.1, and the next line's mean of 1.1 is
  // cut to 1.0. No tokens give 0.5, and a true second argument gives 0.1 whatever the scores.
  EXPECT_FLOAT_EQ(m.calculateConfidence(2, false, {0.05f, 0.05f}), 0.1f);
  EXPECT_FLOAT_EQ(m.calculateConfidence(2, false, {0.9f, 1.3f}), 1.0f);
  EXPECT_FLOAT_EQ(m.calculateConfidence(0, false, {}), 0.5f);
  EXPECT_FLOAT_EQ(m.calculateConfidence(2, true, {0.9f, 0.9f}), 0.1f);
  // The end of the first list, 6 7, equals the start of the second, so those two tokens are
  // removed.
  auto exact = m.removeDuplicateTokenSequence({5, 6, 7}, {6, 7, 8}, 3);
  EXPECT_EQ(exact.deduped, (std::vector<std::int64_t>{8}));
  EXPECT_EQ(exact.removedCount, 2);
  // Here a single shared token is enough to count as a repeat.
  auto punctuation = m.removeDuplicateTokenSequence({1, 7883}, {7883, 40}, 3);
  EXPECT_EQ(punctuation.deduped, (std::vector<std::int64_t>{40}));
  EXPECT_EQ(punctuation.removedCount, 1);
  // The common run 3 4 touches neither the end of the first list nor the start of the second.
  // Everything up to the end of the run is removed, including the unmatched 9, so three tokens go
  // and 7 stays.
  auto bounded = m.removeDuplicateTokenSequence({1, 2, 3, 4, 5}, {9, 3, 4, 7}, 2);
  EXPECT_EQ(bounded.deduped, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(bounded.removedCount, 3);
}

TEST(EncoderFrameViewTest, AxisOrderAndChecks) {
  // [1, H, T] and [1, T, H] give the same frames.
  auto ht = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 4, 3}, MLMultiArrayDataType::float32);
  auto th = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 3, 4}, MLMultiArrayDataType::float32);
  for (int h = 0; h < 4; ++h)
    for (int t = 0; t < 3; ++t) {
      // The value encodes its own position, frame in the tens and feature in the units, so a
      // swapped axis would show in the result.
      ht->setValue(10 * t + h, {0, h, t});
      th->setValue(10 * t + h, {0, t, h});
    }
  for (const auto& array : {ht, th}) {
    // The stated length of 99 is cut to the 3 frames present. The hidden size 4 tells the view
    // which axis holds the features.
    EncoderFrameView view(array, 99, 4);
    EXPECT_EQ(view.count(), 3);
    float frame[8] = {};
    // The last argument is the stride in the destination: four features land at 0, 2, 4 and 6,
    // hence the buffer of eight.
    view.copyFrame(2, frame, 2);
    EXPECT_EQ(std::vector<float>({frame[0], frame[2], frame[4], frame[6]}), (std::vector<float>{20, 21, 22, 23}));
  }
  const std::string p = "ASR processing failed: ";
  auto f16 = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 4, 3}, MLMultiArrayDataType::float16);
  auto two = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{4, 3}, MLMultiArrayDataType::float32);
  expectThrowWhat<ASRError>([&] { EncoderFrameView(ht, 0, 4); }, p + "Encoder output has no frames");
  expectThrowWhat<ASRError>([&] { EncoderFrameView(ht, 3, 5); }, p + "Encoder hidden size mismatch: [1, 4, 3], expected 5");
  expectThrowWhat<ASRError>([&] { EncoderFrameView(f16, 3, 4); }, p + "Unsupported encoder output type: Float16");
  expectThrowWhat<ASRError>([&] { EncoderFrameView(two, 3, 4); }, p + "Invalid encoder output shape: [4, 3]");
  // Frames are numbered 0 to 2, so 3 is the first index out of range.
  float frame[4];
  expectThrowWhat<ASRError>([&] { EncoderFrameView(ht, 3, 4).copyFrame(3, frame, 1); },
                            p + "Encoder frame index out of range: 3");

  MLMultiArray row({1, 1, 640}, MLMultiArrayDataType::float32), wide({1, 640, 2}, MLMultiArrayDataType::float32);
  // Marks the last of the 640 features, which must still be last once [1, 1, 640] has been turned
  // into [1, 640, 1].
  row.setValue(7, 639);
  auto step = TdtModelInference::normalizeDecoderProjection(row);
  EXPECT_EQ(step->shape(), (std::vector<std::int64_t>{1, 640, 1}));
  EXPECT_EQ(step->valueAt(639), 7);
  expectThrowWhat<ASRError>([&] { TdtModelInference::normalizeDecoderProjection(wide); },
                            p + "Decoder projection time axis must be 1: [1, 640, 2]");
  // A step array supplied by the caller must already have the shape [1, 640, 1]; it is refused,
  // not reshaped.
  auto wrongStep = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 640, 2}, MLMultiArrayDataType::float32);
  expectThrowWhat<ASRError>([&] { TdtModelInference::normalizeDecoderProjection(row, wrongStep); },
                            p + "Prepared decoder step shape mismatch: 1x640x2");
}

}  // namespace
}  // namespace kelmora
