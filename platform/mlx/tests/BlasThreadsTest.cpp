// One setting bounds every thread pool: OpenBLAS runs as many threads as the process-wide
// worker pool's loops (ORVEK_THREADS), not one per core.
#include <cblas.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/mlx/MLX.h"
#include "platform/tasks/WorkerPool.h"
#include "platform/testing/Subprocess.h"

namespace {

// The product is evaluated before the thread count is read. Both factors are all ones with inner
// dimension 80, so each element sums to 80.
TEST(BlasThreadsTest, OpenBlasFollowsThePoolWidth) {
  mx::Array a = mx::ones({96, 80});
  mx::Array b = mx::ones({80, 72});
  mx::Array c = mx::matmul(a, b);
  mx::eval(c);
  EXPECT_FLOAT_EQ(c.toVector<float>()[0], 80.0f);
  // The width is the pool's size plus one, so ORVEK_THREADS=1 expects a shared pool of size 0.
  const int width = static_cast<int>(tasks::WorkerPool::shared().size()) + 1;
  EXPECT_EQ(openblas_get_num_threads(), width);
  if (const char* env = std::getenv("ORVEK_THREADS")) {
    EXPECT_EQ(width, std::atoi(env));
  }
}

// Reruns the test above in a child process per value. OPENBLAS_NUM_THREADS=6 differs from all
// three values, so a child that followed it would fail.
TEST(BlasThreadsTest, OrvekThreadsBoundsOpenBlas) {
  for (const char* threads : {"1", "2", "5"}) {
    orvek::testing::Subprocess child("/proc/self/exe",
                                     {"--gtest_filter=BlasThreadsTest.OpenBlasFollowsThePoolWidth"},
                                     {{"ORVEK_THREADS", threads}, {"OPENBLAS_NUM_THREADS", "6"}});
    child.closeInput();
    child.readAllLines();
    EXPECT_EQ(child.wait(), 0) << "ORVEK_THREADS=" << threads << "\n" << child.standardError();
  }
}

}  // namespace
