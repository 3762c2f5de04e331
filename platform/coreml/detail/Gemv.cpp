#include "platform/coreml/detail/Gemv.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "platform/coreml/detail/Half.h"
#include "platform/coreml/mil/ops/Kernels.h"
#include "platform/cpu/CpuFeatures.h"
#include "platform/tasks/WorkerPool.h"

namespace coreml::detail {

namespace {

#include "platform/coreml/detail/GemvRaw.inc"

inline float widen(float v) { return v; }
inline float widen(std::uint16_t v) { return halfToFloat(v); }

template <int NR, class P>
void panelScalar(int rows, const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc,
                 int cols, const float* bias, bool accumulate) {
  for (int r = 0; r < rows; ++r) {
    float acc[NR] = {};
    const float* ar = a + r * lda;
    for (std::int64_t q = 0; q < k; ++q)
      for (int j = 0; j < NR; ++j) acc[j] += ar[q] * widen(panel[q * NR + j]);
    for (int j = 0; j < cols; ++j) {
      float v = acc[j] + (bias ? bias[j] : 0.0f);
      if (accumulate) v += c[r * ldc + j];
      c[r * ldc + j] = v;
    }
  }
}

GemvKernel chooseKernel(int nr) {
  if (nr == 64 && cpu::features().avx512) return gemvKernelAvx512Wide();
  if (nr == 32 && cpu::features().avx512) return gemvKernelAvx512();
  if (nr == 16 && cpu::features().avx2Fma) return gemvKernelAvx2();
  return gemvKernelScalar(nr);
}

// Splitting a product pays only where the extra cores bring bandwidth without making the
// caller wait: on a loaded machine a worker preempted in the middle of its piece holds the
// whole product up for a time slice, and a decode step runs hundreds of such products. So it
// is measured once, on the machine as it is: one product over weights well past a core's L2,
// on the calling thread and split over the pool, alternately; the split is used (for weights
// from a quarter of that size) only when its median time is at most half the other.
std::int64_t measureSplitBytes() {
  using Clock = std::chrono::steady_clock;
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  auto& pool = tasks::WorkerPool::shared();
  if (pool.size() < 1) return kNever;
  const GemvKernel& kernel = gemvKernel(gemmKernel().nr);
  const std::int64_t k = 1024, panels = 256;  // 16 MB of halves at nr 32
  const std::int64_t panelHalves = k * kernel.nr;
  const std::size_t count = static_cast<std::size_t>(panels * panelHalves);
  auto* weights = static_cast<std::uint16_t*>(std::aligned_alloc(64, (count * 2 + 63) / 64 * 64));
  if (weights == nullptr) return kNever;
  std::fill(weights, weights + count, std::uint16_t{0x3C00});
  std::vector<float> a(static_cast<std::size_t>(k), 0.5f), c(static_cast<std::size_t>(panels * kernel.nr));
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p)
      kernel.panelHalf(1, a.data(), k, weights + p * panelHalves, k, c.data() + p * kernel.nr, kernel.nr, kernel.nr, nullptr, false);
  };
  const std::int64_t bytes = static_cast<std::int64_t>(count * 2);
  const std::size_t grain = static_cast<std::size_t>(std::max<std::int64_t>(1, panels / 8));
  std::vector<double> alone, split;
  for (int rep = 0; rep < 7; ++rep) {
    auto t0 = Clock::now();
    run(0, static_cast<std::size_t>(panels));
    alone.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    tasks::parallelFor(0, static_cast<std::size_t>(panels), grain, run, pool);
    split.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::free(weights);
  std::nth_element(alone.begin(), alone.begin() + 3, alone.end());
  std::nth_element(split.begin(), split.begin() + 3, split.end());
  return split[3] < 0.5 * alone[3] ? bytes / 4 : kNever;
}

}  // namespace

GemvKernel gemvKernelScalar(int nr) {
  if (nr == 64) return GemvKernel{64, rawProduct, panelScalar<64, float>, panelScalar<64, std::uint16_t>};
  if (nr == 32) return GemvKernel{32, rawProduct, panelScalar<32, float>, panelScalar<32, std::uint16_t>};
  return GemvKernel{16, rawProduct, panelScalar<16, float>, panelScalar<16, std::uint16_t>};
}

const GemvKernel& gemvKernel(int nr) {
  static const GemvKernel k16 = chooseKernel(16), k32 = chooseKernel(32), k64 = chooseKernel(64);
  return nr == 64 ? k64 : nr == 32 ? k32 : k16;
}

namespace {
std::atomic<std::int64_t> splitBytesOverride{0};
}

std::int64_t gemvSplitBytes() {
  if (const std::int64_t forced = splitBytesOverride.load(std::memory_order_relaxed)) return forced;
  static const std::int64_t bytes = measureSplitBytes();
  return bytes;
}

void gemvRaw(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
             std::int64_t ldb, bool transposed, float* c, std::int64_t ldc, const float* bias, bool accumulate) {
  gemvKernel(gemmKernel().nr).raw(m, a, lda, b, ldb, transposed, k, n, c, ldc, bias, accumulate);
}

bool splittingPays() { return gemvSplitBytes() != std::numeric_limits<std::int64_t>::max(); }

void setGemvSplitBytesForTesting(std::int64_t bytes) { splitBytesOverride.store(bytes, std::memory_order_relaxed); }

namespace {

// Few-row products over weights of a few MB (a transducer's joint, an LSTM step, a decoder's
// layers) are shared with helpers from the pool, but the calling thread never waits for one: on a loaded
// machine a helper may be preempted for a whole time slice in the middle of its panel. The
// panels are cut into one run of neighbouring panels per thread (the caller's first), the same
// runs for every product over the same weights, and each helper keeps its place in the team
// while it stays; so a thread reads the same panels of a weight from one product to the next,
// and they stay in the caches near its core, and the kernel's prefetch past a panel's end
// fetches the thread's own next panel. A thread takes its panels from the front of its run;
// one done with its run takes panels from the back of another's. A helper sums its panels
// into the job's own buffer and marks each done; the caller sums the panels it takes straight
// into C, then copies in the helpers' finished panels and, once a helper is late by more than
// a couple of panels' time, sums its unfinished panels again itself. Only the caller writes C
// and every panel is summed by the same kernel call, so C holds the single thread's bits. A
// late helper touches nothing but the job: the job holds copies of A and the bias and a
// reference to the weights, and it is reused only once all its helpers have left.
// The same jobs carry pieces of other work (runPieces): there the thread that takes a piece
// runs it, and the caller waits for the pieces the helpers have taken.
constexpr int kMostParts = 16;  // the caller and at most 15 helpers

// A run of panels [begin, end) still to take, in one word so that the front and the back are
// taken without a lock; a cache line of its own, so threads taking from different runs do not
// contend.
struct alignas(64) PanelRun {
  std::atomic<std::uint64_t> range{0};

  static std::uint64_t pack(std::int64_t begin, std::int64_t end) {
    return static_cast<std::uint64_t>(begin) << 32 | static_cast<std::uint64_t>(end);
  }
  void reset(std::int64_t begin, std::int64_t end) { range.store(pack(begin, end), std::memory_order_relaxed); }
  // The next panel from the front (the run's owner) or the back (another thread); -1 once none
  // is left.
  std::int64_t take(bool front) {
    std::uint64_t now = range.load(std::memory_order_relaxed);
    for (;;) {
      const auto begin = static_cast<std::int64_t>(now >> 32), end = static_cast<std::int64_t>(now & 0xFFFFFFFFu);
      if (begin >= end) return -1;
      const std::uint64_t after = front ? pack(begin + 1, end) : pack(begin, end - 1);
      if (range.compare_exchange_weak(now, after, std::memory_order_relaxed)) return front ? begin : end - 1;
    }
  }
  bool empty() const {
    const std::uint64_t now = range.load(std::memory_order_relaxed);
    return (now >> 32) >= (now & 0xFFFFFFFFu);
  }
};

struct SharedProduct {
  std::atomic<int> helpers{0};          // helpers on the job now
  PanelRun runs[kMostParts];            // the caller's run first, then one per helper place
  int parts = 0;                        // runs in use
  std::vector<std::atomic<std::uint8_t>> done;  // summed into `sums` by a helper
  std::vector<std::uint8_t> mine;       // summed into C by the caller
  std::vector<float> a, bias, sums;     // A [m][k], bias [n], the helpers' sums [m][n]
  std::shared_ptr<float> data;
  std::shared_ptr<std::uint16_t> half;
  // Set for pieces of other few-row work (shareFewRowPieces) instead of panels: the thread that
  // takes a piece runs it, and the caller waits for the pieces helpers have taken.
  const std::function<void(std::int64_t)>* body = nullptr;
  GemvKernel kernel{};
  std::int64_t m = 0, k = 0, n = 0, panels = 0;
  int nr = 0;
  int slot = 0;                         // the helper team's slot it is open in
  bool inUse = false;                   // guarded by the registry's mutex

  // The next panel for the thread in `place`: from its own run, then from the back of the
  // others'; -1 once none is left to take.
  std::int64_t take(int place) {
    const bool owner = place < parts;
    if (owner)
      if (const std::int64_t pi = runs[place].take(true); pi >= 0) return pi;
    for (int step = owner ? 1 : 0; step < parts; ++step) {
      const int other = ((owner ? place : 0) + step) % parts;
      if (const std::int64_t pi = runs[other].take(false); pi >= 0) return pi;
    }
    return -1;
  }
  bool anyLeft() const {
    for (int p = 0; p < parts; ++p)
      if (!runs[p].empty()) return true;
    return false;
  }

  // Sums panel `pi` into c (row stride ldc, columns from the panel's first), all rows.
  void sumPanel(std::int64_t pi, float* c, std::int64_t ldc, bool accumulate) const {
    const std::int64_t n0 = pi * nr;
    const int cols = static_cast<int>(std::min<std::int64_t>(nr, n - n0));
    const std::int64_t offset = pi * k * nr;
    const float* panelBias = bias.empty() ? nullptr : bias.data() + n0;
    for (std::int64_t r0 = 0; r0 < m; r0 += kGemvRows) {
      const int rows = static_cast<int>(std::min<std::int64_t>(kGemvRows, m - r0));
      if (half)
        kernel.panelHalf(rows, a.data() + r0 * k, k, half.get() + offset, k, c + r0 * ldc, ldc, cols, panelBias, accumulate);
      else
        kernel.panel(rows, a.data() + r0 * k, k, data.get() + offset, k, c + r0 * ldc, ldc, cols, panelBias, accumulate);
    }
  }
};

std::atomic<int> helperDelayUs{0};
std::atomic<int> helperLimit{-1};

// Whether sharing pays is learnt as the products run, since it changes with the machine's
// load: on a machine with cores to spare the helpers bring their bandwidth, on an
// oversubscribed one their polling takes time slices from the caller. Each way keeps a running
// mean of its nanoseconds per MB over the products that went the same way as the thread's one
// before (the first shared product after a pause pays for posting the helpers, the first one
// alone for helpers still polling). Products go the way that is faster so far, and 8 of every
// 256 in the process go the other way (few, since each change of way costs that), so both
// figures keep up with the machine and an unlucky first measurement is soon corrected. The
// count is the process's, not a thread's: a long transcription decodes each window on a thread
// of its own, none of which would run enough products to try the other way.
class SharingChoice {
 public:
  static SharingChoice& instance() {
    static SharingChoice choice;
    return choice;
  }
  bool share() {
    const bool shareFaster = sharingFaster();
    return products_.fetch_add(1, std::memory_order_relaxed) % 256 >= 248 ? !shareFaster : shareFaster;
  }
  bool sharingFaster() const {
    return nsPerMb_[1].load(std::memory_order_relaxed) <= nsPerMb_[0].load(std::memory_order_relaxed);
  }
  // A product that went the way asked for by a test (`learn` false) only counts as the one
  // before. A sample counts as at most twice the mean, so one preempted product moves it little.
  void record(bool shared, double seconds, std::int64_t bytes, bool learn) {
    const bool steady = shared == lastShared_;
    lastShared_ = shared;
    if (!steady || !learn) return;
    std::atomic<double>& mean = nsPerMb_[shared ? 1 : 0];
    const double sample = seconds * 1e9 / (static_cast<double>(bytes) / (1 << 20));
    const double before = mean.load(std::memory_order_relaxed);
    mean.store(before == 0 ? sample : before + (std::min(sample, 2 * before) - before) / 8, std::memory_order_relaxed);
  }

 private:
  std::atomic<double> nsPerMb_[2] = {0.0, 0.0};  // alone, shared; 0 until first measured
  std::atomic<unsigned> products_{0};
  static thread_local bool lastShared_;
};
thread_local bool SharingChoice::lastShared_ = false;

// Sums panels of `job` for the helper in `place` until none is left to take.
void helpWith(SharedProduct& job, int place) {
  for (;;) {
    const std::int64_t pi = job.take(place);
    if (pi < 0) break;
    if (const int delay = helperDelayUs.load(std::memory_order_relaxed))
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
    if (job.body) (*job.body)(pi);
    else job.sumPanel(pi, job.sums.data() + pi * job.nr, job.n, false);
    job.done[static_cast<std::size_t>(pi)].store(1, std::memory_order_release);
  }
}

// The helpers: pool workers that, once posted, stay a while after their last panel watching
// for the next product to share, so the products of a decode loop, which come back to back,
// pay for a hand-off through the pool's queue only once. Up to kOpenAtOnce products are shared
// at a time, each in a slot of its own (a transcription decodes several windows at once);
// another caller meanwhile sums its own alone. Each slot has a team of kTeam places of its own,
// which take the runs 1 to kTeam of its products: a helper watches the slot of its place first
// and helps in the others where its own has nothing left, there under its place as such (the
// run of that number, where a product has one, as when a single product is open).
constexpr int kOpenAtOnce = 4;
constexpr int kTeam = 3;
std::atomic<int> openLimit{kOpenAtOnce};

class HelperTeam {
 public:
  static HelperTeam& instance() {
    static auto* team = new HelperTeam;  // helpers may still watch it at exit
    return *team;
  }

  // Opens `job` to the helpers in a free slot, posting new helpers until there are `wanted` for
  // each product open; false while every slot holds another product.
  bool open(SharedProduct& job, int wanted) {
    const int slots = std::clamp(openLimit.load(std::memory_order_relaxed), 1, kOpenAtOnce);
    for (int slot = 0; slot < slots; ++slot) {
      SharedProduct* none = nullptr;
      if (!open_[slot].compare_exchange_strong(none, &job)) continue;
      job.slot = slot;
      const int products = openCount_.fetch_add(1) + 1;
      const int target = std::min({wanted * products, kMostParts - 1, static_cast<int>(tasks::WorkerPool::shared().size())});
      for (int present = present_.load(std::memory_order_acquire); present < std::max(target, wanted); ++present) {
        present_.fetch_add(1, std::memory_order_acq_rel);
        tasks::WorkerPool::shared().post([this] { serve(); });
      }
      return true;
    }
    return false;
  }
  void close(SharedProduct& job) {
    open_[job.slot].store(nullptr);
    openCount_.fetch_sub(1);
  }

 private:
  // How long a helper watches for the next product after its last panel.
  static constexpr auto kLinger = std::chrono::microseconds(300);

  // Helps the product in `slot`, if one is open there, as the thread of `place` in its team.
  bool helpIn(int slot, int place) {
    SharedProduct* job = open_[slot].load();
    if (job == nullptr) return false;
    // Counted among the job's helpers before it looks at the job, so the job is not made over
    // for another product under it; a job closed meanwhile is left alone. (These and the
    // caller's close and check for helpers are sequentially consistent: a helper that counts
    // itself after that check sees the job closed, or open for the next product.)
    job->helpers.fetch_add(1);
    const bool helped = open_[slot].load() == job && job->anyLeft();
    if (helped) helpWith(*job, place);
    job->helpers.fetch_sub(1);
    return helped;
  }

  void serve() {
    using Clock = std::chrono::steady_clock;
    const int place = takePlace();
    // The slot whose team the place belongs to, and the place within that team.
    const int home = place < kMostParts ? std::min((place - 1) / kTeam, kOpenAtOnce - 1) : 0;
    const int homePlace = place < kMostParts ? place - home * kTeam : kMostParts;
    auto idleSince = Clock::now();
    for (unsigned i = 1;; ++i) {
      bool helped = helpIn(home, homePlace);
      for (int step = 1; step < kOpenAtOnce && !helped; ++step) helped = helpIn((home + step) % kOpenAtOnce, place);
      if (helped) idleSince = Clock::now();
      if (i % 64 == 0 && Clock::now() - idleSince > kLinger) break;
      _mm_pause();
    }
    if (place < kMostParts) places_.fetch_and(~(1u << place), std::memory_order_acq_rel);
    present_.fetch_sub(1, std::memory_order_acq_rel);
  }

  // The lowest free place (1 and up; 0 is the caller's), kept while the helper stays, so the
  // helper that stays takes the same run of every product in its slot; kMostParts when all are
  // taken (such a helper only takes panels from the others' runs).
  int takePlace() {
    std::uint32_t now = places_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint32_t free = ~now & ~1u & ((1u << kMostParts) - 1);
      if (free == 0) return kMostParts;
      const int place = __builtin_ctz(free);
      if (places_.compare_exchange_weak(now, now | 1u << place, std::memory_order_acq_rel)) return place;
    }
  }

  std::atomic<SharedProduct*> open_[kOpenAtOnce] = {};
  std::atomic<int> openCount_{0};
  std::atomic<int> present_{0};
  std::atomic<std::uint32_t> places_{0};  // bit p: place p taken
};

// Jobs are kept for the life of the process (a helper may still be on one at exit) and handed
// to one caller at a time, once no helper is on them.
class SharedProducts {
 public:
  SharedProduct* acquire() {
    std::lock_guard lock(mutex_);
    for (auto& job : jobs_)
      if (!job->inUse && job->helpers.load() == 0) {
        job->inUse = true;
        return job.get();
      }
    jobs_.push_back(std::make_unique<SharedProduct>());
    jobs_.back()->inUse = true;
    return jobs_.back().get();
  }
  void release(SharedProduct* job) {
    std::lock_guard lock(mutex_);
    job->inUse = false;
  }
  static SharedProducts& instance() {
    static auto* products = new SharedProducts;
    return *products;
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<SharedProduct>> jobs_;
};

void sharedProduct(const GemvKernel& kernel, std::int64_t m, const float* a, std::int64_t lda, const PackedB& b, float* c,
                   std::int64_t ldc, const float* bias, bool accumulate, const TileHook* hook, int helpers) {
  using Clock = std::chrono::steady_clock;
  SharedProducts& products = SharedProducts::instance();
  SharedProduct& job = *products.acquire();
  const std::int64_t panels = (b.n + b.nr - 1) / b.nr;
  job.kernel = kernel;
  job.m = m, job.k = b.k, job.n = b.n, job.panels = panels, job.nr = b.nr;
  job.data = b.data;
  job.half = b.half;
  job.a.resize(static_cast<std::size_t>(m * b.k));
  for (std::int64_t r = 0; r < m; ++r) std::copy(a + r * lda, a + r * lda + b.k, job.a.data() + r * b.k);
  if (bias) job.bias.assign(bias, bias + b.n);
  else job.bias.clear();
  job.sums.resize(static_cast<std::size_t>(m * b.n));
  if (job.done.size() < static_cast<std::size_t>(panels)) job.done = std::vector<std::atomic<std::uint8_t>>(static_cast<std::size_t>(panels));
  for (std::int64_t p = 0; p < panels; ++p) job.done[static_cast<std::size_t>(p)].store(0, std::memory_order_relaxed);
  job.mine.assign(static_cast<std::size_t>(panels), 0);
  job.parts = static_cast<int>(std::min<std::int64_t>(helpers + 1, std::min<std::int64_t>(kMostParts, panels)));
  for (int p = 0; p < job.parts; ++p) job.runs[p].reset(panels * p / job.parts, panels * (p + 1) / job.parts);
  HelperTeam& team = HelperTeam::instance();
  const bool shared = team.open(job, helpers);
  if (!shared) {
    job.parts = 1;
    job.runs[0].reset(0, panels);
  }

  auto finish = [&](std::int64_t pi) {
    if (hook) (*hook)(0, static_cast<int>(m), pi * b.nr, static_cast<int>(std::min<std::int64_t>(b.nr, b.n - pi * b.nr)));
  };
  // Panels a helper has summed are copied into C (and shown to the hook) as the caller comes to
  // them: between its own panels, so that the hook's work overlaps the helpers' sums.
  auto copyIn = [&](std::int64_t pi) {
    const std::int64_t n0 = pi * b.nr, cols = std::min<std::int64_t>(b.nr, b.n - n0);
    for (std::int64_t r = 0; r < m; ++r) {
      const float* from = job.sums.data() + r * b.n + n0;
      float* to = c + r * ldc + n0;
      for (std::int64_t j = 0; j < cols; ++j) to[j] = accumulate ? from[j] + to[j] : from[j];
    }
    job.mine[static_cast<std::size_t>(pi)] = 2;
    finish(pi);
  };
  std::int64_t copied = 0;  // panels before it are in C
  auto copyFinished = [&] {
    for (std::int64_t pi = copied; pi < panels; ++pi) {
      if (job.mine[static_cast<std::size_t>(pi)]) {
        if (pi == copied) ++copied;
        continue;
      }
      if (job.done[static_cast<std::size_t>(pi)].load(std::memory_order_acquire) == 0) continue;
      copyIn(pi);
      if (pi == copied) ++copied;
    }
  };
  const auto start = Clock::now();
  std::int64_t own = 0;
  for (std::int64_t pi; (pi = job.take(0)) >= 0; ++own) {
    job.sumPanel(pi, c + pi * b.nr, ldc, accumulate);
    job.mine[static_cast<std::size_t>(pi)] = 1;
    finish(pi);
    if (shared) copyFinished();
  }
  if (shared) team.close(job);
  // A helper busy on a panel since the caller ran out may take as long as the caller took for
  // one; past twice that (and a few microseconds for the hand-over) it counts as late.
  const auto now = Clock::now();
  const auto deadline = now + 2 * (now - start) / std::max<std::int64_t>(own, 1) + std::chrono::microseconds(5);
  bool late = false;
  for (std::int64_t pi = 0; pi < panels; ++pi) {
    if (job.mine[static_cast<std::size_t>(pi)]) continue;
    auto& flag = job.done[static_cast<std::size_t>(pi)];
    while (!late && flag.load(std::memory_order_acquire) == 0) {
      if (Clock::now() > deadline) late = true;
      _mm_pause();
    }
    if (flag.load(std::memory_order_acquire) != 0) {
      copyIn(pi);
    } else {
      job.sumPanel(pi, c + pi * b.nr, ldc, accumulate);
      finish(pi);
    }
  }
  if (job.helpers.load() == 0) {
    job.data.reset();
    job.half.reset();
  }
  products.release(&job);
}

}  // namespace

void setGemvHelperDelayForTesting(int microseconds) { helperDelayUs.store(microseconds, std::memory_order_relaxed); }

void setGemvSharedAtOnceForTesting(int products) { openLimit.store(products, std::memory_order_relaxed); }

void setGemvHelpersForTesting(int helpers) { helperLimit.store(helpers, std::memory_order_relaxed); }

namespace {

// Runs the pieces on the calling thread and up to `helpers` helpers, then waits for the pieces
// the helpers took (another thread may not run a piece a helper is on).
void runPieces(std::int64_t pieces, int helpers, const std::function<void(std::int64_t)>& piece) {
  SharedProducts& products = SharedProducts::instance();
  SharedProduct& job = *products.acquire();
  job.body = &piece;
  job.panels = pieces;
  if (job.done.size() < static_cast<std::size_t>(pieces)) job.done = std::vector<std::atomic<std::uint8_t>>(static_cast<std::size_t>(pieces));
  for (std::int64_t p = 0; p < pieces; ++p) job.done[static_cast<std::size_t>(p)].store(0, std::memory_order_relaxed);
  job.mine.assign(static_cast<std::size_t>(pieces), 0);
  job.parts = static_cast<int>(std::min<std::int64_t>(helpers + 1, pieces));
  for (int p = 0; p < job.parts; ++p) job.runs[p].reset(pieces * p / job.parts, pieces * (p + 1) / job.parts);
  HelperTeam& team = HelperTeam::instance();
  const bool shared = team.open(job, helpers);
  if (!shared) {
    job.parts = 1;
    job.runs[0].reset(0, pieces);
  }
  for (std::int64_t p; (p = job.take(0)) >= 0;) {
    piece(p);
    job.mine[static_cast<std::size_t>(p)] = 1;
  }
  if (shared) team.close(job);
  // Pausing at first, then yielding the core to a helper that may have been preempted.
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t p = 0; p < pieces; ++p) {
    if (job.mine[static_cast<std::size_t>(p)]) continue;
    for (unsigned i = 1; job.done[static_cast<std::size_t>(p)].load(std::memory_order_acquire) == 0; ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() - start > std::chrono::microseconds(50)) std::this_thread::yield();
      else _mm_pause();
    }
  }
  job.body = nullptr;
  products.release(&job);
}

int helpersAtMost(std::int64_t wanted) {
  return static_cast<int>(std::min<std::int64_t>({wanted, static_cast<std::int64_t>(tasks::WorkerPool::shared().size()),
                                                  std::int64_t{kMostParts - 1}}));
}

}  // namespace

void shareFewRowPieces(std::int64_t pieces, int helpers, const std::function<void(std::int64_t)>& piece) {
  const int most = helperLimit.load(std::memory_order_relaxed);
  helpers = helpersAtMost(std::min<std::int64_t>(most < 0 ? helpers : std::min(helpers, most), pieces - 1));
  if (helpers < 1 || (most < 0 && !SharingChoice::instance().sharingFaster())) {
    for (std::int64_t p = 0; p < pieces; ++p) piece(p);
    return;
  }
  runPieces(pieces, helpers, piece);
}

void gemvPacked(const GemvKernel& kernel, std::int64_t m, const float* a, std::int64_t lda, const PackedB& b, float* c,
                std::int64_t ldc, const float* bias, bool accumulate, const TileHook* hook) {
  if (m == 0 || b.n == 0) return;
  const std::int64_t panels = (b.n + b.nr - 1) / b.nr;
  const std::int64_t panelBytes = b.k * b.nr * (b.half ? 2 : 4);
  auto run = [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t pi = begin; pi < end; ++pi) {
      const std::int64_t n0 = pi * b.nr;
      const int cols = static_cast<int>(std::min<std::int64_t>(b.nr, b.n - n0));
      const std::int64_t offset = pi * b.k * b.nr;
      const float* panelBias = bias ? bias + n0 : nullptr;
      for (std::int64_t r0 = 0; r0 < m; r0 += kGemvRows) {
        const int rows = static_cast<int>(std::min<std::int64_t>(kGemvRows, m - r0));
        if (b.half)
          kernel.panelHalf(rows, a + r0 * lda, lda, b.half.get() + offset, b.k, c + r0 * ldc + n0, ldc, cols, panelBias, accumulate);
        else
          kernel.panel(rows, a + r0 * lda, lda, b.data.get() + offset, b.k, c + r0 * ldc + n0, ldc, cols, panelBias, accumulate);
      }
      if (hook) (*hook)(0, static_cast<int>(m), n0, cols);
    }
  };
  // Weights of a few MB are shared with a helper for every 512 KB, up to one per pool worker
  // (one thread streams them at a fraction of what the memory gives). Weights of 64 pieces of
  // 2 MB or more (an output vocabulary's projection) go in pieces to the caller and every
  // helper, or, where sharing has not paid so far, are split over the whole pool.
  const std::int64_t bytes = panels * panelBytes, piece = std::int64_t{1} << 21, perHelper = std::int64_t{1} << 19;
  const std::int64_t forced = splitBytesOverride.load(std::memory_order_relaxed);
  const std::int64_t wide = forced ? forced : 64 * piece;
  auto& pool = tasks::WorkerPool::shared();
  const int most = helperLimit.load(std::memory_order_relaxed);
  if (bytes < wide && (bytes < kGemvShareBytes || panels < 2 || pool.size() < 1)) return run(0, panels);
  if (bytes < wide) {
    SharingChoice& choice = SharingChoice::instance();
    const bool share = most < 0 ? choice.share() : most > 0;
    const int helpers = helpersAtMost(std::min<std::int64_t>({bytes / perHelper, most < 0 ? kMostParts : most, panels - 1}));
    const auto start = std::chrono::steady_clock::now();
    if (share && helpers > 0) sharedProduct(kernel, m, a, lda, b, c, ldc, bias, accumulate, hook, helpers);
    else run(0, panels);
    choice.record(share && helpers > 0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), bytes, most < 0);
    return;
  }
  const std::int64_t grain = std::max<std::int64_t>(1, piece / std::max<std::int64_t>(panelBytes, 1));
  const int helpers = helpersAtMost(most < 0 ? kMostParts : most);
  if (helpers > 0 && pool.size() >= 1 && (most > 0 || SharingChoice::instance().sharingFaster())) {
    runPieces((panels + grain - 1) / grain, helpers, [&](std::int64_t p) { run(p * grain, std::min(panels, (p + 1) * grain)); });
    return;
  }
  mil::kernels::parallelRange(panels, grain, run);
}

}  // namespace coreml::detail
