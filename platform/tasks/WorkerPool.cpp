#include "platform/tasks/WorkerPool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tasks {

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

using Clock = std::chrono::steady_clock;
// How long an idle worker keeps polling for the next loop before it sleeps.
constexpr auto kPollTime = std::chrono::microseconds(200);
// How long an idle worker polls with pause alone; after that it yields its core between polls,
// so that on a busy machine the other programs' threads run while it has nothing to do rather
// than while it holds a piece of a loop.
constexpr auto kYieldAfter = std::chrono::microseconds(20);
// How long a waiting thread spins before it starts yielding its core.
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Spins until done() holds: first with pause, then yielding so that a preempted worker holding
// a chunk gets the core back quickly on a busy machine.
template <class Done>
void spinUntil(Done done) {
  auto start = Clock::now();
  for (unsigned i = 0; !done(); ++i) {
    if ((i & 63u) == 63u && Clock::now() - start > kSpinTime) {
      std::this_thread::yield();
    } else {
      cpuRelax();
    }
  }
}

constexpr std::size_t kMaxParts = 64;

// Timings of the broadcast loops, for tuning the pool: with ORVEK_POOL_STATS set, each loop
// shape (items, grain, largest piece) sums the caller's time since the last loop returned, its
// wait for the last loop's workers to leave, its set-up, each worker's start after the
// announcement, the threads' last piece ends, the caller's wait after its own part, how many
// workers joined and the largest thread's share of the units; printed to stderr at exit.
namespace stats {
const bool kOn = std::getenv("ORVEK_POOL_STATS") != nullptr;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One thread's part of the open loop (the caller 0, worker i slot i + 1).
struct alignas(64) Thread {
  std::atomic<std::int64_t> joinedAt{0}, lastEnd{0};
  std::atomic<std::uint64_t> units{0};
};
Thread threads[kMaxParts];
thread_local Thread* current = nullptr;
std::atomic<std::uint64_t> sleeps{0}, yields{0}, wakes{0};

// Microseconds summed over `loops` loops.
struct Sums {
  double loops = 0, gap = 0, waitLeft = 0, setup = 0, startMean = 0, startLast = 0, work = 0,
         spread = 0, callerWait = 0, total = 0, joined = 0, largestShare = 0;
  void add(const Sums& o) {
    loops += o.loops, gap += o.gap, waitLeft += o.waitLeft, setup += o.setup;
    startMean += o.startMean, startLast += o.startLast, work += o.work, spread += o.spread;
    callerWait += o.callerWait, total += o.total, joined += o.joined;
    largestShare += o.largestShare;
  }
};

struct Table {
  std::mutex mutex;
  Sums all;
  std::vector<std::pair<std::uint64_t, Sums>> shapes;
  std::int64_t lastReturn = 0;
};

void print(const char* name, const Sums& s) {
  const double n = s.loops;
  std::fprintf(stderr,
               "%-30s loops=%.0f gap=%.2f waitLeft=%.2f setup=%.2f startMean=%.2f startLast=%.2f "
               "work=%.2f spread=%.2f callerWait=%.2f total=%.2f joined=%.1f largestShare=%.2f\n",
               name, n, s.gap / n, s.waitLeft / n, s.setup / n, s.startMean / n, s.startLast / n,
               s.work / n, s.spread / n, s.callerWait / n, s.total / n, s.joined / n,
               s.largestShare / n);
}

// Never destroyed: workers may still run loops while the process exits.
Table& table() {
  static Table* t = [] {
    auto* made = new Table;
    std::atexit([] {
      Table& tb = table();
      std::lock_guard lock(tb.mutex);
      if (tb.all.loops == 0) return;
      std::fprintf(stderr, "pool loops (us per loop):\n");
      print("all", tb.all);
      auto shapes = tb.shapes;
      std::sort(shapes.begin(), shapes.end(),
                [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
      for (std::size_t i = 0; i < shapes.size() && i < 40; ++i) {
        char name[64];
        const std::uint64_t k = shapes[i].first;
        std::snprintf(name, sizeof name, "n=%llu grain=%llu max=%llu",
                      static_cast<unsigned long long>(k >> 32),
                      static_cast<unsigned long long>((k >> 16) & 0xffff),
                      static_cast<unsigned long long>(k & 0xffff));
        print(name, shapes[i].second);
      }
      std::fprintf(stderr, "worker sleeps=%llu wakes=%llu yields=%llu\n",
                   static_cast<unsigned long long>(sleeps.load()),
                   static_cast<unsigned long long>(wakes.load()),
                   static_cast<unsigned long long>(yields.load()));
    });
    return made;
  }();
  return *t;
}

// Clears the threads' stamps before a loop of `threadCount` threads is announced.
void open(std::size_t threadCount) {
  for (std::size_t i = 0; i < threadCount && i < kMaxParts; ++i) {
    threads[i].joinedAt.store(0, std::memory_order_relaxed);
    threads[i].lastEnd.store(0, std::memory_order_relaxed);
    threads[i].units.store(0, std::memory_order_relaxed);
  }
}

// Adds a loop that the caller entered at `entered`, announced at `announced` (its workers of
// the last loop gone at `left`), finished its own part of at `callerDone` and saw done at
// `done`.
void record(std::size_t n, std::size_t grain, std::size_t maxPiece, std::size_t threadCount,
            std::int64_t entered, std::int64_t left, std::int64_t announced,
            std::int64_t callerDone, std::int64_t done) {
  Sums s;
  s.loops = 1;
  Table& tb = table();
  std::int64_t lastJoin = announced, firstEnd = INT64_MAX, lastEnd = 0;
  double joinSum = 0, largest = 0, units = 0;
  for (std::size_t i = 0; i < threadCount && i < kMaxParts; ++i) {
    const std::int64_t j = threads[i].joinedAt.load(std::memory_order_relaxed);
    const std::int64_t e = threads[i].lastEnd.load(std::memory_order_relaxed);
    const double u = static_cast<double>(threads[i].units.load(std::memory_order_relaxed));
    if (i > 0 && j != 0) {
      s.joined += 1;
      joinSum += static_cast<double>(j - announced) / 1e3;
      lastJoin = std::max(lastJoin, j);
    }
    if (u > 0) {
      firstEnd = std::min(firstEnd, e);
      lastEnd = std::max(lastEnd, e);
      largest = std::max(largest, u);
      units += u;
    }
  }
  s.waitLeft = static_cast<double>(left - entered) / 1e3;
  s.setup = static_cast<double>(announced - left) / 1e3;
  s.startMean = s.joined > 0 ? joinSum / s.joined : 0;
  s.startLast = static_cast<double>(lastJoin - announced) / 1e3;
  if (lastEnd > 0) {
    s.work = static_cast<double>(lastEnd - announced) / 1e3;
    s.spread = static_cast<double>(lastEnd - firstEnd) / 1e3;
  }
  s.callerWait = static_cast<double>(done - callerDone) / 1e3;
  s.total = static_cast<double>(done - entered) / 1e3;
  s.largestShare = units > 0 ? largest * static_cast<double>(threadCount) / units : 0;
  const std::uint64_t key = std::uint64_t{n} << 32 | std::min<std::uint64_t>(grain, 0xffff) << 16 |
                            std::min<std::uint64_t>(maxPiece, 0xffff);
  std::lock_guard lock(tb.mutex);
  // Gaps of a millisecond or more are pauses between runs, not a step's serial work.
  const double gap = static_cast<double>(entered - tb.lastReturn) / 1e3;
  s.gap = tb.lastReturn != 0 && gap < 1000 ? gap : 0;
  tb.all.add(s);
  auto at = std::find_if(tb.shapes.begin(), tb.shapes.end(),
                         [&](const auto& kv) { return kv.first == key; });
  if (at == tb.shapes.end()) {
    tb.shapes.push_back({key, s});
  } else {
    at->second.add(s);
  }
  tb.lastReturn = now();
}

// Stamps the calling thread's part of a timed loop while it is in scope.
struct Scope {
  Scope(bool timed, std::size_t slot) {
    if (timed && slot < kMaxParts) {
      current = &threads[slot];
      current->joinedAt.store(now(), std::memory_order_relaxed);
    }
  }
  ~Scope() { current = nullptr; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};
}  // namespace stats

// Parts a loop of `units` with pieces of at least `grain` is split into.
std::size_t partsOf(std::size_t units, std::size_t grain, std::size_t threads) {
  const std::size_t most = units / std::max<std::size_t>(grain, 1);
  return std::clamp<std::size_t>(std::min(threads, most), 1, kMaxParts);
}

// How a loop of n items is cut: units of `unit` items (1 unless n is above kMaxUnits), pieces
// of `grain` to `maxPiece` units, `parts` parts.
struct LoopShape {
  // Units per loop at most; a longer range is run in units of several items.
  static constexpr std::size_t kMaxUnits = std::size_t{1} << 23;
  std::size_t unit = 1;
  std::uint32_t units = 0, grain = 1, maxPiece = 1, parts = 1;

  static LoopShape of(std::size_t n, std::size_t minItems, std::size_t maxItems,
                      std::size_t threads) {
    LoopShape s;
    // Pieces of at least `minItems`, and no more than about 32 per thread however small.
    minItems = std::max(minItems, n / (threads * 32));
    s.unit = (n + kMaxUnits - 1) / kMaxUnits;
    s.units = static_cast<std::uint32_t>((n + s.unit - 1) / s.unit);
    const std::size_t grainUnits = (minItems + s.unit - 1) / s.unit;
    s.grain = static_cast<std::uint32_t>(std::clamp<std::size_t>(grainUnits, 1, s.units));
    s.maxPiece = static_cast<std::uint32_t>(
        std::clamp<std::size_t>((maxItems + s.unit - 1) / s.unit, s.grain, s.units));
    s.parts = static_cast<std::uint32_t>(partsOf(s.units, s.grain, threads));
    return s;
  }
  // Items [lo, hi) of part p of a loop starting at `begin`.
  void partItems(std::size_t begin, std::size_t end, std::size_t p, std::size_t& lo,
                 std::size_t& hi) const {
    lo = begin + static_cast<std::size_t>(std::uint64_t{units} * p / parts) * unit;
    hi = std::min(end, begin + static_cast<std::size_t>(std::uint64_t{units} * (p + 1) / parts) * unit);
  }
};

// The range of one loop, split evenly into one part per thread. Each thread works through its
// own part from the front, a piece at a time (a grain, or for a tapering loop a quarter of
// what is left, between a grain and the largest piece), so it reads one long stretch of
// memory; a thread whose part is done takes the back half of the largest part left (or the
// rest of it, when that is no more than two grains). A late, slow or preempted thread so holds
// up the loop by at most the piece it is on, and the threads finish together.
//
// A part's word carries the tag of the loop that last changed it; a word with another tag
// stands for the part's whole initial range. Starting a loop so writes no part: a thread's own
// part stays on a line in its own cache from one loop to the next, and only the owner's header
// line travels to the workers.
struct alignas(64) Ranges {
  // tag << 48 | lo << 24 | hi: the unclaimed units [lo, hi) of a part.
  struct alignas(64) Part {
    std::atomic<std::uint64_t> word{0};
  };
  static constexpr std::uint64_t kSpanMask = (std::uint64_t{1} << 24) - 1;
  static constexpr std::uint32_t kTagMask = 0xffff;

  // The header, on one line with the slot's announcement that idle workers poll: a worker that
  // sees a loop announced has its header in the same transfer.
  std::atomic<std::uint64_t> announced{0};
  const std::function<void(std::size_t, std::size_t)>* body = nullptr;
  std::size_t begin = 0, end = 0;
  // Items per unit: 1 unless the range has more than LoopShape::kMaxUnits items.
  std::size_t unit = 1;
  std::uint32_t units = 0, grain = 1, maxPiece = 1, parts = 1;
  std::uint16_t tag = 1;
  // Whether the loop names the loop after it (the slot's `next`, on a line of its own that
  // the workers read only then).
  bool hasNext = false;
  // Threads counting their finished units (a loop's completion); 0 counts none.
  std::uint32_t counters = 0;
  // Whether the threads stamp their pieces (stats::kOn, broadcast loops).
  bool timed = false;

  Part part[kMaxParts];
  // Units done, counted by each thread on a line of its own (the thread of part or slot i on
  // counter i % counters), so finishing a piece writes no line the other threads write.
  struct alignas(64) Count {
    std::atomic<std::uint64_t> n{0};
  };
  Count finished[kMaxParts];
  alignas(64) std::atomic<std::size_t> joined{0};
  std::mutex errorMutex;
  std::exception_ptr error;

  std::uint64_t pack(std::uint64_t lo, std::uint64_t hi) const {
    return std::uint64_t{tag} << 48 | lo << 24 | hi;
  }
  // The unclaimed range of part p held in word w.
  void decode(std::size_t p, std::uint64_t w, std::uint32_t& lo, std::uint32_t& hi) const {
    if ((w >> 48) == tag) {
      lo = static_cast<std::uint32_t>((w >> 24) & kSpanMask);
      hi = static_cast<std::uint32_t>(w & kSpanMask);
    } else {
      initial(p, lo, hi);
    }
  }
  void initial(std::size_t p, std::uint32_t& lo, std::uint32_t& hi) const {
    lo = static_cast<std::uint32_t>(std::uint64_t{units} * p / parts);
    hi = static_cast<std::uint32_t>(std::uint64_t{units} * (p + 1) / parts);
  }

  // Sets up a loop over [b, e) tagged `loopTag` (its low 16 bits); a loop counting its
  // finished units this way starts from zeroed counters (the broadcast slot's loops count on,
  // see LoopSlot).
  void prepare(std::size_t b, std::size_t e, std::size_t minItems, std::size_t maxItems,
               std::size_t threads, const std::function<void(std::size_t, std::size_t)>* f,
               std::uint32_t loopTag, bool counted) {
    begin = b;
    end = e;
    const LoopShape shape = LoopShape::of(e - b, minItems, maxItems, threads);
    unit = shape.unit;
    units = shape.units;
    grain = shape.grain;
    maxPiece = shape.maxPiece;
    parts = shape.parts;
    body = f;
    tag = static_cast<std::uint16_t>(loopTag & kTagMask);
    counters = counted ? static_cast<std::uint32_t>(std::clamp<std::size_t>(threads, 1, kMaxParts))
                       : 0;
    joined.store(0, std::memory_order_relaxed);
    for (std::size_t i = 0; i < counters; ++i) finished[i].n.store(0, std::memory_order_relaxed);
    error = nullptr;
  }
  // Gives every part's word this loop's tag (with the part's initial range, or none beyond the
  // loop's parts), so that no word keeps a tag old enough to come round again.
  void retag() {
    for (std::size_t p = 0; p < kMaxParts; ++p) {
      std::uint32_t lo = 0, hi = 0;
      if (p < parts) initial(p, lo, hi);
      part[p].word.store(pack(lo, hi), std::memory_order_relaxed);
    }
  }
  // Units counted done over all the loops that have used these counters since they were zeroed.
  std::uint64_t finishedUnits() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < counters; ++i) {
      total += finished[i].n.load(std::memory_order_acquire);
    }
    return total;
  }
  bool done() const { return finishedUnits() == units; }

  // The next piece from the front of part p (all of it once that leaves less than a piece);
  // false when the part is empty.
  bool claim(std::size_t p, std::uint32_t& a, std::uint32_t& b) {
    std::uint64_t w = part[p].word.load(std::memory_order_acquire);
    for (;;) {
      std::uint32_t l = 0, h = 0;
      decode(p, w, l, h);
      if (l >= h) return false;
      const std::uint64_t left = h - l;
      const std::uint64_t take = std::clamp<std::uint64_t>(left / 4, grain, maxPiece);
      const std::uint32_t e = left < 2 * take ? h : static_cast<std::uint32_t>(l + take);
      if (part[p].word.compare_exchange_weak(w, pack(e, h), std::memory_order_acq_rel)) {
        a = l;
        b = e;
        return true;
      }
    }
  }

  // Moves work from the largest other part into part `own` (empty); false when none is left.
  bool steal(std::size_t own) {
    for (;;) {
      std::size_t victim = parts;
      std::uint64_t vw = 0;
      std::uint32_t most = 0, vl = 0, vh = 0;
      for (std::size_t i = 0; i < parts; ++i) {
        const std::uint64_t w = part[i].word.load(std::memory_order_acquire);
        std::uint32_t l = 0, h = 0;
        decode(i, w, l, h);
        if (h > l && h - l > most) {
          most = h - l;
          victim = i;
          vw = w;
          vl = l;
          vh = h;
        }
      }
      if (victim == parts) return false;
      // Small parts are taken whole; larger ones are split, the back half taken.
      const std::uint32_t mid = vh - vl < 2 * grain ? vl : vl + (vh - vl) / 2;
      if (part[victim].word.compare_exchange_strong(vw, pack(vl, mid), std::memory_order_acq_rel)) {
        part[own].word.store(pack(mid, vh), std::memory_order_release);
        return true;
      }
    }
  }

  void run(std::size_t p) {
    const stats::Scope stamps(timed, p);
    Count* count = counters != 0 ? &finished[p % counters] : nullptr;
    std::uint32_t a = 0, b = 0;
    do {
      while (claim(p, a, b)) piece(a, b, count);
    } while (steal(p));
  }

  // Joins the loop as part `who` (the caller 0, worker i part i + 1), so that a thread owns
  // the same part of every loop of one shape; who < 0 takes the next part free.
  void work(std::ptrdiff_t who = -1) {
    const std::size_t slot =
        who >= 0 ? static_cast<std::size_t>(who) : joined.fetch_add(1, std::memory_order_relaxed);
    if (slot < parts) {
      run(slot);
      return;
    }
    // A thread beyond the parts (a loop of few pieces) takes pieces from the parts' fronts.
    const stats::Scope stamps(timed, slot);
    Count* count = counters != 0 ? &finished[slot % counters] : nullptr;
    std::uint32_t a = 0, b = 0;
    for (std::size_t i = 0; i < parts; ++i) {
      while (claim(i, a, b)) piece(a, b, count);
    }
  }

 private:
  // Runs units [a, b) and counts them done at once, so that a thread preempted after its last
  // piece does not hold up the loop.
  void piece(std::uint32_t a, std::uint32_t b, Count* count) {
    const std::size_t lo = begin + static_cast<std::size_t>(a) * unit;
    const std::size_t hi = std::min(end, begin + static_cast<std::size_t>(b) * unit);
    try {
      (*body)(lo, hi);
    } catch (...) {
      std::lock_guard lock(errorMutex);
      if (!error) error = std::current_exception();
    }
    if (stats::Thread* t = stats::current) {
      t->lastEnd.store(stats::now(), std::memory_order_relaxed);
      t->units.fetch_add(b - a, std::memory_order_relaxed);
    }
    if (count) count->n.fetch_add(b - a, std::memory_order_acq_rel);
  }
};

// A worker's line: g << 1 | 1 while it is inside loop g, g << 1 once it has left.
struct alignas(64) Presence {
  std::atomic<std::uint64_t> state{0};
};

}  // namespace

// The broadcast slot. `ranges.announced` is g << 1 | 1 while loop g is open and g << 1 once
// it is closed. A worker that sees a loop open marks itself inside it, then checks that the
// loop is still open; the owner closes the loop once no part has anything left to claim, and
// returns once every unit is counted done. The workers still inside then only find the parts
// empty and leave; the next loop's owner waits for every worker marked inside the last loop
// before it sets the slot up again. Either that owner sees a worker's mark or the worker sees
// the loop closed, so no worker reads a loop's set-up while the next one is written, and none
// runs a piece of a loop whose owner returned.
//
// The units counters of the slot's loops are never zeroed: a loop is done when they add up to
// every unit announced so far (`unitsRun`).
//
// The loop's NextLoop, when it has one, is written before the loop is announced and read by
// the workers inside it, so it needs no lock of its own.
struct WorkerPool::LoopSlot {
  Ranges ranges;
  // The owner's line: whether a loop holds the slot, and its number.
  alignas(64) std::atomic<bool> taken{false};
  std::uint64_t generation = 0;
  std::uint64_t unitsRun = 0;
  std::unique_ptr<Presence[]> presence;
  // The loop after the open one, when it names one (ranges.hasNext): its parts and memory.
  struct alignas(64) Next {
    std::size_t begin = 0, end = 0, bytesPerPart = 0, spanCount = 0;
    LoopShape shape;
    PrefetchSpan spans[NextLoop::kMaxSpans];
  } next;
};

// What a worker still has to bring in of its part of the loop named as the next one: items
// [item, end), at most `budget` bytes more; `span` and `offset` say where in the current item
// it is.
struct WorkerPool::Warming {
  // Bytes asked for at most between two polls, so that a large item (a cache's key range)
  // does not keep the worker from joining the next loop at once.
  static constexpr std::size_t kStepBytes = std::size_t{4} << 10;
  PrefetchSpan spans[NextLoop::kMaxSpans];
  std::size_t spanCount = 0, item = 0, end = 0, budget = 0, span = 0, offset = 0;

  bool active() const { return item < end && budget > 0; }
  void clear() { item = end = 0; }
  void take(const LoopSlot::Next& next, std::size_t part) {
    clear();
    span = offset = 0;
    if (part >= next.shape.parts) return;
    next.shape.partItems(next.begin, next.end, part, item, end);
    spanCount = next.spanCount;
    std::copy_n(next.spans, spanCount, spans);
    budget = next.bytesPerPart;
  }
  // Asks for the next lines of the current item (within the budget), span by span, then
  // moves on to the next item. A prefetch never faults, so memory freed since the loop named
  // it costs nothing but the ask.
  void step() {
    std::size_t left = kStepBytes;
    while (left > 0 && budget > 0 && item < end) {
      if (span >= spanCount) {
        span = offset = 0;
        ++item;
        continue;
      }
      const PrefetchSpan& s = spans[span];
      if (!s.base || s.itemBytes == 0 || item < s.first || item - s.first >= s.count ||
          offset >= s.itemBytes) {
        ++span;
        offset = 0;
        continue;
      }
      const std::size_t i = item - s.first;
      const std::size_t at = s.groupItems > 0
                                 ? i / s.groupItems * s.groupBytes + i % s.groupItems * s.itemBytes
                                 : i * s.itemBytes;
      const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(s.base) + at + offset;
      const std::size_t bytes = std::min({s.itemBytes - offset, budget, left});
      // Every line these bytes touch, the first one from its start.
      for (std::uintptr_t line = from & ~std::uintptr_t{63}; line < from + bytes; line += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(line));
      }
      offset += bytes;
      budget -= bytes;
      left -= bytes;
    }
  }
};

WorkerPool::WorkerPool(std::size_t threads) : slot_(std::make_unique<LoopSlot>()), loopWorkers_(threads) {
  // A pool without loop workers keeps one thread for its jobs; loops never reach it (a loop
  // of one thread runs inline), so it never joins one.
  threads = std::max<std::size_t>(threads, 1);
  slot_->presence = std::make_unique<Presence[]>(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { run(i); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

// Never destroyed: threads still evaluating at exit (an asynchronous evaluation, a request
// being cancelled) may use it while static objects are torn down. A loop runs on the workers
// and its calling thread, so one worker fewer than the threads wanted keeps every thread of a
// loop on a core of its own (and one thread wanted means none joins).
WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = new WorkerPool([] {
    std::size_t threads = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    if (const char* env = std::getenv("ORVEK_THREADS")) {
      long n = std::strtol(env, nullptr, 10);
      if (n > 0 && n < 1024) threads = static_cast<std::size_t>(n);
    }
    return threads - 1;
  }());
  return *pool;
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
  }
  ready_.notify_one();
}

bool WorkerPool::runQueuedJob() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
  }
  job();
  return true;
}

void WorkerPool::joinLoop(std::uint64_t announcement, std::size_t index, Warming& warming) {
  std::atomic<std::uint64_t>& state = slot_->presence[index].state;
  state.store(announcement, std::memory_order_seq_cst);
  if (slot_->ranges.announced.load(std::memory_order_seq_cst) == announcement) {
    // Read with the announcement's line: by the time this thread's work is done, the owner
    // may have written that line again to close the loop.
    const bool named = slot_->ranges.hasNext;
    slot_->ranges.work(static_cast<std::ptrdiff_t>(index + 1));
    if (named) warming.take(slot_->next, index + 1);
  }
  state.store(announcement & ~std::uint64_t{1}, std::memory_order_release);
}

void WorkerPool::run(std::size_t index) {
  const std::atomic<std::uint64_t>& announced = slot_->ranges.announced;
  // The last loop seen: a loop announced before this thread got going is still joined while
  // it runs.
  std::uint64_t seen = 0;
  Warming warming;
  for (;;) {
    // Poll for loops and jobs for a while after the last piece of work, unless told to park.
    auto idleSince = Clock::now();
    const std::uint64_t parked = parkGeneration_.load(std::memory_order_relaxed);
    bool worked = false;
    bool yielding = false;
    for (unsigned i = 0;; ++i) {
      const std::uint64_t a = announced.load(std::memory_order_acquire);
      if ((a >> 1) != seen) {
        seen = a >> 1;
        if ((a & 1) != 0) {
          joinLoop(a, index, warming);
          worked = true;
          break;
        }
      }
      if (queued_.load(std::memory_order_acquire) != 0 && runQueuedJob()) {
        worked = true;
        break;
      }
      if (parkGeneration_.load(std::memory_order_relaxed) != parked) break;
      if ((i & 255u) == 255u) {
        const auto idle = Clock::now() - idleSince;
        if (idle > kPollTime) break;
        yielding = idle > kYieldAfter;
      }
      if (warming.active()) {
        warming.step();
      } else if (yielding) {
        if (stats::kOn) stats::yields.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
      } else {
        cpuRelax();
      }
    }
    if (worked) continue;
    warming.clear();
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (stats::kOn) stats::sleeps.fetch_add(1, std::memory_order_relaxed);
    ready_.wait(lock, [&] {
      return stopping_ || !jobs_.empty() ||
             (announced.load(std::memory_order_seq_cst) >> 1) != seen;
    });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    if (stopping_ && jobs_.empty()) return;
  }
}

bool WorkerPool::broadcast(std::size_t begin, std::size_t end, std::size_t grain,
                           std::size_t maxPiece,
                           const std::function<void(std::size_t, std::size_t)>& body,
                           const NextLoop* next) {
  LoopSlot& slot = *slot_;
  if (slot.taken.exchange(true, std::memory_order_acquire)) return false;
  // Every round reads all the workers' lines at once, so that waiting costs about one line
  // transfer after the last worker leaves rather than one per worker.
  auto waitLeft = [&](std::uint64_t open) {
    spinUntil([&] {
      bool left = true;
      for (std::size_t i = 0; i < size(); ++i) {
        left &= slot.presence[i].state.load(std::memory_order_seq_cst) != open;
      }
      return left;
    });
  };
  const bool timed = stats::kOn;
  const std::int64_t entered = timed ? stats::now() : 0;
  // The workers of the last loop have run its pieces; most have left it by now.
  if (slot.generation != 0) waitLeft(slot.generation << 1 | 1);
  const std::int64_t left = timed ? stats::now() : 0;
  Ranges& c = slot.ranges;
  const std::uint64_t g = ++slot.generation;
  c.prepare(begin, end, grain, maxPiece, size() + 1, &body, static_cast<std::uint32_t>(g), false);
  c.counters = static_cast<std::uint32_t>(std::min(size() + 1, kMaxParts));
  slot.unitsRun += c.units;
  c.hasNext = next != nullptr;
  LoopSlot::Next& after = slot.next;
  if (next) after.shape.parts = 0;
  if (next && next->end > next->begin) {
    // Cut as runLoop will cut it; a loop it would run on the calling thread alone has no parts
    // for the workers.
    const std::size_t n = next->end - next->begin, nextGrain = std::max<std::size_t>(next->grain, 1);
    if (n > nextGrain) after.shape = LoopShape::of(n, nextGrain, next->maxPiece, size() + 1);
    after.begin = next->begin;
    after.end = next->end;
    after.bytesPerPart = next->bytesPerPart;
    after.spanCount = std::min(next->spanCount, NextLoop::kMaxSpans);
    std::copy_n(next->spans, after.spanCount, after.spans);
  }
  // Tags are 16 bits: every part is retagged at least once in half their cycle.
  if ((g & 0x7fff) == 0) c.retag();
  const std::uint64_t open = g << 1 | 1;
  c.timed = timed;
  if (timed) stats::open(size() + 1);
  const std::int64_t announced = timed ? stats::now() : 0;
  c.announced.store(open, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard lock(mutex_); }
    if (timed) stats::wakes.fetch_add(1, std::memory_order_relaxed);
    ready_.notify_all();
  }
  c.work(0);
  const std::int64_t callerDone = timed ? stats::now() : 0;
  c.announced.store(g << 1, std::memory_order_seq_cst);
  spinUntil([&] { return c.finishedUnits() == slot.unitsRun; });
  if (timed) {
    stats::record(end - begin, grain, maxPiece, size() + 1, entered, left, announced, callerDone,
                  stats::now());
  }
  std::exception_ptr error = std::move(c.error);
  c.error = nullptr;
  slot.taken.store(false, std::memory_order_release);
  if (error) std::rethrow_exception(error);
  return true;
}

namespace {
// A loop run through the job queue, for when the broadcast slot is taken.
struct QueuedLoop {
  Ranges ranges;
  std::function<void(std::size_t, std::size_t)> body;
  std::mutex mutex;
  std::condition_variable done;

  void work() {
    ranges.work();
    if (ranges.done()) {
      std::lock_guard lock(mutex);
      done.notify_all();
    }
  }
};
}  // namespace

void parallelFor(std::size_t begin, std::size_t end, std::size_t grain,
                 const std::function<void(std::size_t, std::size_t)>& body, WorkerPool& pool) {
  runLoop(begin, end, grain, grain, body, pool);
}

void parallelForTapering(std::size_t begin, std::size_t end, std::size_t grain,
                         std::size_t maxPiece,
                         const std::function<void(std::size_t, std::size_t)>& body,
                         WorkerPool& pool, const NextLoop* next) {
  runLoop(begin, end, grain, maxPiece, body, pool, next);
}

void runLoop(std::size_t begin, std::size_t end, std::size_t grain, std::size_t maxPiece,
             const std::function<void(std::size_t, std::size_t)>& body, WorkerPool& pool,
             const NextLoop* next) {
  if (end <= begin) return;
  std::size_t n = end - begin;
  grain = std::max<std::size_t>(grain, 1);
  std::size_t workers = pool.size() + 1;
  if (n <= grain || workers <= 1) {
    body(begin, end);
    return;
  }
  if (pool.broadcast(begin, end, grain, maxPiece, body, next)) return;

  auto state = std::make_shared<QueuedLoop>();
  state->body = body;
  Ranges& c = state->ranges;
  c.prepare(begin, end, grain, maxPiece, workers, &state->body, 1, true);
  std::size_t helpers = std::min(pool.size(), (n + grain - 1) / grain - 1);
  for (std::size_t i = 0; i < helpers; ++i) pool.post([state] { state->work(); });
  state->work();
  std::unique_lock lock(state->mutex);
  state->done.wait(lock, [&] { return c.done(); });
  if (c.error) std::rethrow_exception(c.error);
}

}  // namespace tasks
