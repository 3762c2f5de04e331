// Recorded graphs made again over new inputs: the holes run again in their order with the
// replayed values, everything else is the recorded nodes, so the results are the rebuilt
// graph's bits; a hole's growing outputs are accepted only where an attention reads them.
#include <gtest/gtest.h>

#include <vector>

#include "platform/mlx/Fast.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/Replay.h"

namespace {

using mx::Array;

// A cache of rows that grows by one row per step, updated through a hole.
struct Rows {
  Array all = mx::zeros({1, 2, 0, 8}, mx::float32);
  int steps = 0;
  std::vector<Array> append(const std::vector<Array>& in) {
    ++steps;
    all = mx::concatenate({all, in[0]}, 2);
    return {all};
  }
};

// One step: a position hole, a query and a row from x, attention over every row so far.
Array step(Rows& rows, const Array& x, const Array& w) {
  auto position = mx::replayHole(
      [&rows](const std::vector<Array>&) { return std::vector<Array>{Array(static_cast<float>(rows.steps))}; }, {})[0];
  auto q = mx::reshape(mx::matmul(x, w) + position, {1, 2, 1, 8});
  auto row = mx::reshape(mx::tanh(mx::matmul(x, w)), {1, 2, 1, 8});
  auto kv = mx::replayHole([&rows](const std::vector<Array>& in) { return rows.append(in); }, {row},
                           mx::HoleShapes::keysAndValues)[0];
  return mx::fast::scaledDotProductAttention(q, kv, kv, 0.25f) * 2.0f;
}

std::vector<float> values(const Array& a) { return a.toVector<float>(); }

TEST(ReplayTest, ReplayedStepsGiveTheRebuiltStepsBitsWithGrowingHoleOutputs) {
  const Array w = mx::random::normal({16, 16}, mx::float32, std::nullopt, 0.5f, mx::random::key(3));
  Rows built, replayed;
  std::shared_ptr<const mx::StepRecording> recording;
  for (int t = 0; t < 6; ++t) {
    const Array x = mx::random::normal({1, 16}, mx::float32, std::nullopt, 1.0f, mx::random::key(10 + t));
    const Array expected = step(built, x, w);
    Array actual;
    if (!recording) {
      mx::StepCapture capture;
      actual = step(replayed, x, w);
      recording = capture.finish({x}, {actual});
      ASSERT_TRUE(recording);
      EXPECT_EQ(recording->holeCount(), 2u);
    } else {
      actual = recording->replay({x})[0];
    }
    ASSERT_EQ(values(actual), values(expected)) << "step " << t;
    EXPECT_EQ(replayed.steps, built.steps);
    EXPECT_EQ(replayed.all.shape(), built.all.shape());
  }
}

// A replayed graph reads the arrays that were evaluated when it was recorded (weights); it
// keeps them while it is unevaluated, also once the recording and every other holder of them
// are gone, and an output that is such an array is that array.
TEST(ReplayTest, ReplayedGraphsKeepTheArraysTheyReadAfterTheRecordingGoes) {
  Array w = mx::random::normal({16, 16}, mx::float32, std::nullopt, 0.5f, mx::random::key(4));
  Array b = mx::random::normal({1, 16}, mx::float32, std::nullopt, 0.5f, mx::random::key(5));
  mx::eval({w, b});
  const std::vector<float> bias = values(b);
  auto graph = [&](const Array& x) { return std::vector<Array>{mx::tanh(mx::matmul(x, w) + b) * 3.0f, b}; };
  std::vector<Array> xs, expected;
  for (int t = 0; t < 3; ++t) {
    xs.push_back(mx::random::normal({1, 16}, mx::float32, std::nullopt, 1.0f, mx::random::key(20 + t)));
    mx::eval(xs.back());
    expected.push_back(graph(xs.back())[0]);
    mx::eval(expected.back());
  }
  std::shared_ptr<const mx::StepRecording> recording;
  {
    mx::StepCapture capture;
    recording = capture.finish({xs[0]}, graph(xs[0]));
    ASSERT_TRUE(recording);
  }
  std::vector<std::vector<Array>> replayed;
  for (const Array& x : xs) replayed.push_back(recording->replay({x}));
  recording.reset();
  w = Array();
  b = Array();
  for (std::size_t t = 0; t < xs.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(values(replayed[t][0]), values(expected[t]));
    EXPECT_EQ(values(replayed[t][1]), bias);
  }
}

TEST(ReplayTest, GraphsThatCannotBeReplayedAreRefused) {
  const Array w = mx::ones({16, 16}, mx::float32);
  const Array x = mx::ones({1, 16}, mx::float32);
  {  // a growing hole output read by a sum, whose shape follows it
    Rows rows;
    mx::StepCapture capture;
    auto grown = mx::replayHole([&rows](const std::vector<Array>& in) { return rows.append(in); },
                                {mx::reshape(x, {1, 2, 1, 8})}, mx::HoleShapes::keysAndValues)[0];
    EXPECT_FALSE(capture.finish({x}, {mx::sum(grown, 2)}));
  }
  {  // refused by the code that built it
    mx::StepCapture capture;
    auto y = mx::matmul(x, w);
    mx::refuseReplay();
    EXPECT_FALSE(capture.finish({x}, {y}));
  }
  {  // a plain graph without holes replays over a new input
    mx::StepCapture capture;
    auto recording = capture.finish({x}, {mx::matmul(x, w) * 3.0f});
    ASSERT_TRUE(recording);
    EXPECT_EQ(values(recording->replay({x * 2.0f})[0]), values(mx::matmul(x * 2.0f, w) * 3.0f));
  }
}

}  // namespace
