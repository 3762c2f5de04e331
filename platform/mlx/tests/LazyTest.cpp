// Lazy evaluation, buffer lifetime, in-place donation and memory counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/mlx/MLX.h"
#include "platform/mlx/Primitive.h"

namespace {

using mx::Array;

// A primitive that counts its evaluations, to see what a graph computes.
class Counting : public mx::Primitive {
 public:
  explicit Counting(int* count) : count_(count) {}
  const char* name() const override { return "Counting"; }
  void evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override {
    ++*count_;
    // Produce the input's values, in a dense buffer of our own.
    auto v = inputs[0].toVector<float>();
    float* p = static_cast<float*>(mx::allocateDense(outputs[0]));
    std::copy(v.begin(), v.end(), p);
  }

 private:
  int* count_;
};

TEST(LazyTest, OnlyWhatIsNeededIsComputed) {
  int count = 0;
  Array x = mx::ones({4});
  Array used(x.shape(), mx::float32, std::make_shared<Counting>(&count), {x});
  Array unused(x.shape(), mx::float32, std::make_shared<Counting>(&count), {x});
  Array y = used * 2;
  EXPECT_EQ(count, 0);
  mx::eval(y);
  EXPECT_EQ(count, 1);
  mx::eval(y);
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(unused.isEvaluated());
  EXPECT_EQ(y.toVector<float>(), (std::vector<float>{2, 2, 2, 2}));
}

TEST(LazyTest, ParametersReplacedBeforeEvaluationAreNeverComputed) {
  int count = 0;
  Array initial(mx::Shape{8}, mx::float32, std::make_shared<Counting>(&count), {mx::zeros({8})});
  Array param = initial;
  param = mx::ones({8});  // the loaded weight replaces the initial value
  initial = Array();
  mx::eval(param);
  EXPECT_EQ(count, 0);
}

TEST(LazyTest, UniquelyHeldCacheIsUpdatedInPlace) {
  Array cache = mx::zeros({1, 2, 16, 4});
  cache.eval();
  const void* before = cache.bufferId();
  for (int step = 0; step < 3; ++step) {
    Array kv = mx::full({1, 2, 1, 4}, static_cast<float>(step + 1));
    cache = mx::sliceUpdate(cache, kv, {0, 0, step, 0}, {1, 2, step + 1, 4});
    Array visible = mx::slice(cache, {0, 0, 0, 0}, {1, 2, step + 1, 4});
    mx::eval(visible);
    EXPECT_EQ(cache.bufferId(), before) << "step " << step;
  }
  auto v = cache.toVector<float>();
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[4], 2.0f);
  EXPECT_EQ(v[8], 3.0f);
  // A second holder of the old cache forces a copy and keeps its own values.
  Array old = cache;
  Array updated = mx::sliceUpdate(cache, mx::zeros({1, 2, 1, 4}), {0, 0, 0, 0}, {1, 2, 1, 4});
  mx::eval(updated);
  EXPECT_NE(updated.bufferId(), old.bufferId());
  EXPECT_EQ(old.toVector<float>()[0], 1.0f);
  EXPECT_EQ(updated.toVector<float>()[0], 0.0f);
}

TEST(LazyTest, IntermediatesAreFreedAndCountersFollow) {
  mx::synchronize();
  mx::setCacheLimit(0);
  std::size_t base = mx::getActiveMemory();
  {
    Array a = mx::ones({1 << 16});  // 256 KiB
    Array c = mx::sum(mx::multiply(mx::exp(a), a));
    mx::eval(c);
    // a and c stay; exp(a) was freed after evaluation (the product reused its buffer).
    EXPECT_LT(mx::getActiveMemory() - base, (1u << 18) + 4096);
    EXPECT_GE(mx::getPeakMemory(), base + (1u << 19));
  }
  EXPECT_LE(mx::getActiveMemory(), base);
  mx::setCacheLimit(1 << 20);
  {
    Array a = mx::ones({1 << 16});
    a.eval();
  }
  EXPECT_GE(mx::getCacheMemory(), 1u << 18);
  mx::clearCache();
  EXPECT_EQ(mx::getCacheMemory(), 0u);
  mx::resetPeakMemory();
  EXPECT_LE(mx::getPeakMemory(), mx::getActiveMemory() + 64);
  EXPECT_EQ(mx::setWiredLimit(1 << 30), 0u);
  EXPECT_EQ(mx::getWiredLimit(), 1u << 30);
  mx::setWiredLimit(0);
  std::size_t limit = mx::getMemoryLimit();
  EXPECT_GT(limit, 0u);
  EXPECT_EQ(mx::setMemoryLimit(limit / 2), limit);
  mx::setMemoryLimit(limit);
  mx::setCacheLimit(32u << 20);
}

// A freed buffer is taken again by a request of at most its size and more than half of it
// (within two pages of it), the smallest fitting one first; lowering the limit frees the
// largest first.
TEST(LazyTest, FreedBuffersAreTakenAgainBySizeAndTrimmedLargestFirst) {
  mx::synchronize();
  mx::clearCache();
  const std::size_t limit = mx::setCacheLimit(1 << 20);
  auto make = [](std::size_t floats) { return Array(std::vector<float>(floats, 1.0f)); };
  struct Case {
    std::vector<std::size_t> freed;  // float counts, freed together
    std::size_t requested;
    int takes;  // index into freed, -1: a new buffer
  };
  const Case cases[] = {
      {{1024}, 1024, 0},       {{1024}, 600, 0},        {{1024}, 512, -1},  {{1024}, 1025, -1},
      {{1040, 1024}, 1000, 1}, {{1024, 1040}, 1030, 1}, {{4096}, 2000, -1}, {{4096}, 3000, 0},
      {{8192}, 6000, -1},
  };
  for (const Case& c : cases) {
    mx::clearCache();
    std::vector<Array> held;
    std::vector<const void*> ids;
    for (std::size_t n : c.freed) {
      held.push_back(make(n));
      ids.push_back(held.back().bufferId());
    }
    held.clear();
    const Array got = make(c.requested);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(got.bufferId() == ids[i], static_cast<int>(i) == c.takes) << c.requested << " " << i;
    }
  }
  {  // a size whose buffers were all taken again is passed over for the next one that fits
    mx::clearCache();
    Array small = make(1024), larger = make(1040);
    const void* largerId = larger.bufferId();
    small = Array();
    const Array again = make(1024);
    larger = Array();
    EXPECT_EQ(make(1000).bufferId(), largerId);
  }
  {  // many sizes freed and all taken again: the emptied lists are dropped, the counts hold
    mx::clearCache();
    mx::setCacheLimit(std::size_t{128} << 20);
    std::vector<Array> held;
    for (std::size_t n = 16; n < 16 + 16 * 1500; n += 16) held.push_back(make(n));
    held.clear();
    for (std::size_t n = 16; n < 16 + 16 * 1500; n += 16) held.push_back(make(n));
    EXPECT_EQ(mx::getCacheMemory(), 0u);
    const void* first = held.front().bufferId();
    const void* last = held.back().bufferId();
    held.clear();
    EXPECT_EQ(make(16).bufferId(), first);
    EXPECT_EQ(make(16 * 1500).bufferId(), last);
    mx::setCacheLimit(1 << 20);
  }
  mx::clearCache();
  make(1 << 14).eval();
  make(1024).eval();
  EXPECT_EQ(mx::getCacheMemory(), (std::size_t{1} << 16) + 4096);
  mx::setCacheLimit(8192);
  EXPECT_EQ(mx::getCacheMemory(), 4096u);
  mx::clearCache();
  mx::setCacheLimit(limit);
}

// Graph records are kept for reuse by the thread that frees them: graphs made on a thread that
// has ended, and graphs freed by a thread that then ends, stay sound.
TEST(LazyTest, GraphsOutliveTheThreadsThatMadeOrFreedThem) {
  auto chain = [](int length) {
    Array a = mx::zeros({4});
    for (int i = 0; i < length; ++i) a = a + 1.0f;
    return a;
  };
  std::vector<Array> made;
  std::thread([&] {
    for (int i = 0; i < 8; ++i) made.push_back(chain(1000));
  }).join();
  for (const Array& a : made) EXPECT_EQ(a.toVector<float>(), std::vector<float>(4, 1000.0f));
  std::vector<Array> toFree;
  for (int i = 0; i < 8; ++i) toFree.push_back(chain(1000));
  std::thread([list = std::move(toFree)]() mutable { list.clear(); }).join();
  made.clear();
  EXPECT_EQ(chain(3000).toVector<float>(), std::vector<float>(4, 3000.0f));
}

TEST(LazyTest, AsyncEvalOverlapsAndReadsWait) {
  Array x = mx::ones({256, 256});
  Array y = mx::sum(mx::matmul(x, x));
  mx::asyncEval(y);
  EXPECT_EQ(y.item<float>(), 256.0f * 256.0f * 256.0f);
  Array z = y + 1;
  mx::asyncEval(z);
  mx::synchronize();
  EXPECT_TRUE(z.isEvaluated());
}

// A chain of steps as a generation loop runs them: each step is built on the previous,
// still-pending one and queued; reading the previous result waits for its own job while the
// next job is already queued behind it. A failing job leaves its array for the reader, which
// reports the error.
TEST(LazyTest, PipelinedStepsReadTheirOwnResultsAndFailuresReachTheReader) {
  Array x = mx::zeros({64, 64});
  mx::asyncEval(x);
  for (int step = 1; step <= 50; ++step) {
    Array next = x + 1.0f;
    mx::asyncEval(next);
    EXPECT_EQ(x.toVector<float>()[0], static_cast<float>(step - 1));
    x = next;
  }
  EXPECT_EQ(x.toVector<float>()[4095], 50.0f);
  struct Failing : mx::Primitive {
    const char* name() const override { return "Failing"; }
    void evalCpu(const std::vector<Array>&, std::vector<Array>&) override {
      throw std::runtime_error("kernel failed");
    }
  };
  Array oops({2}, mx::float32, std::make_shared<Failing>(), {x});
  mx::asyncEval(oops);
  EXPECT_THROW(oops.eval(), std::runtime_error);
}

// Reading a result whose job has ended must not wait for the job queued after it: that job
// holds the evaluation while it runs, and a generation loop builds the next step meanwhile.
TEST(LazyTest, ReadingAFinishedJobsResultDoesNotWaitForTheNextJob) {
  struct Gate : mx::Primitive {
    std::atomic<bool> open{false};
    std::atomic<bool> timedOut{false};
    const char* name() const override { return "Gate"; }
    void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!open.load()) {
        if (std::chrono::steady_clock::now() > limit) {
          timedOut = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      mx::shareData(in[0], out[0]);
    }
  };
  Array first = mx::ones({4}) + 1.0f;
  mx::asyncEval(first);
  auto gate = std::make_shared<Gate>();
  Array second({4}, mx::float32, gate, {first});
  mx::asyncEval(second);
  EXPECT_EQ(first.toVector<float>()[0], 2.0f);
  EXPECT_FALSE(gate->timedOut.load());
  gate->open = true;
  EXPECT_EQ(second.toVector<float>()[3], 2.0f);
}

}  // namespace
