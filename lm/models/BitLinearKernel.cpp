#include "lm/models/BitLinearKernel.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/tasks/WorkerPool.h"

namespace lm::ternary {

float twoDigitSpread(int significantBits) {
  // Two digits leave each x off by up to step / 256 = max |x| / (127 · 256), about uniformly:
  // a result summed over n columns is off by √n · max |x| / (127 · 256 · √3) in rms, where it
  // is of the size √n · |x| of its bulk (taken as the median, which outliers do not move).
  // The error stays below 1/8 of half a unit in the result's last place, 2^−(bits + 1), up to
  // this max / median: about 13.7 for bfloat16 (the split's power-of-two bound of the median
  // then passes up to 8), 1.7 for float16 (none passes), below 1 for float32.
  return static_cast<float>(std::ldexp(1.0, -(significantBits + 1)) / 8.0 * 127.0 * 256.0 * std::sqrt(3.0));
}

void rowsPortable(const Product& p, int r0, int r1) {
  const std::size_t in = static_cast<std::size_t>(p.in), outWidth = 4 * static_cast<std::size_t>(p.quarter);
  for (int r = r0; r < r1; ++r) {
    const std::uint8_t* w = p.packed + static_cast<std::size_t>(r) * in;
    for (int n = 0; n < p.rows; ++n) {
      const float* x = p.x + static_cast<std::size_t>(n) * in;
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t c = 0; c < in; ++c) {
        const unsigned b = w[c];
        for (int k = 0; k < 4; ++k) acc[k] += x[c] * static_cast<float>(static_cast<int>((b >> (2 * k)) & 3u) - 1);
      }
      float* y = p.out + static_cast<std::size_t>(n) * outWidth;
      for (int k = 0; k < 4; ++k) y[r + k * p.quarter] = acc[k] * p.scale;
    }
  }
}

namespace {

// Rounds packed rows [r0, r1) of every input row into the narrowed result: four runs a row.
void narrowRows(const Product& p, int r0, int r1) {
  if (p.narrow == nullptr || r1 <= r0) return;
  const std::size_t outWidth = 4 * static_cast<std::size_t>(p.quarter), count = static_cast<std::size_t>(r1 - r0);
  for (std::size_t n = 0; n < static_cast<std::size_t>(p.rows); ++n) {
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = n * outWidth + static_cast<std::size_t>(k) * static_cast<std::size_t>(p.quarter) +
                             static_cast<std::size_t>(r0);
      p.narrow(p.out + at, static_cast<char*>(p.narrowed) + at * p.narrowedSize, count);
    }
  }
}

}  // namespace

namespace {

// A few-row loop's items: runs of `unit` packed rows, the largest power of two up to 32 that
// divides every product's rows, so that where the results are aligned to a cache line, a
// thread's piece of a 16-bit result shares no line with another thread's piece while both are
// being written. Its smallest piece is about 8 KiB of codes times input rows, the largest 8
// times that, both whole items.
struct FewRowLoop {
  std::size_t unit = 1, items = 0, grain = 1, maxPiece = 1;
};

FewRowLoop fewRowLoop(const Product* ps, int count) {
  FewRowLoop loop;
  loop.unit = 32;
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t q = static_cast<std::size_t>(std::max(ps[i].quarter, 0));
    total += q;
    while (loop.unit > 1 && q % loop.unit != 0) loop.unit /= 2;
  }
  loop.items = (total + loop.unit - 1) / loop.unit;
  const std::size_t work = static_cast<std::size_t>(std::max(ps[0].in, 1)) * static_cast<std::size_t>(std::max(ps[0].rows, 1));
  const std::size_t grainRows = std::max<std::size_t>(1, (std::size_t{8} << 10) / work);
  loop.grain = std::max<std::size_t>(1, grainRows / loop.unit);
  loop.maxPiece = std::max(loop.grain, 8 * grainRows / loop.unit);
  return loop;
}

constexpr int kFewRows = 4;

// The AVX2 kernel's split of the shared input of `ps`, made once rather than on every thread,
// into `digits`; the row kernel of `kernel`.
using Rows = void (*)(const Product&, int, int);

Rows shareDigits(std::vector<Product>& ps, Kernel kernel, Digits& digits) {
  if (kernel == Kernel::avx2 && ps[0].digits == nullptr) {
    splitDigitsAvx2(ps[0], digits);
    for (Product& p : ps) p.digits = &digits;
  }
  return kernel == Kernel::avx512 ? rowsAvx512 : kernel == Kernel::avx2 ? rowsAvx2 : rowsPortable;
}

// Runs body over packed rows [0, total) of the products `ps` (of one input) on the worker pool.
// Pieces of packed bytes times input rows: a mat-vec is a pass over memory, in pieces tapering
// from about 64 KiB to 8 KiB as a thread's part runs out; more rows cost alike per piece of
// about 64 KiB.
void runPieces(const Product* ps, int count, std::size_t total, const std::function<void(std::size_t, std::size_t)>& body) {
  const std::size_t work = static_cast<std::size_t>(std::max(ps[0].in, 1)) * static_cast<std::size_t>(ps[0].rows);
  if (ps[0].rows <= kFewRows) {
    const FewRowLoop loop = fewRowLoop(ps, count);
    const std::size_t unit = loop.unit;
    auto units = [&](std::size_t b, std::size_t e) { body(b * unit, std::min(total, e * unit)); };
    tasks::parallelForTapering(0, (total + unit - 1) / unit, loop.grain, loop.maxPiece, units);
  } else {
    tasks::parallelFor(0, total, std::max<std::size_t>(1, (std::size_t{1} << 16) / work), body);
  }
}

}  // namespace

void product(const Product& p, Kernel kernel) { productGroup(&p, 1, kernel); }

void productGroup(const Product* given, int count, Kernel kernel) {
  if (count <= 0 || given[0].rows == 0) return;
  // The calling thread's lists and split, kept between calls of few rows: a decode step asks
  // for the same sizes every time, so nothing is allocated or cleared once they have grown (a
  // prompt's split is let go after its call). The loop below reads them through these
  // references (its other threads have lists of their own) while this thread waits for it.
  thread_local std::vector<Product> kept;
  thread_local Digits keptDigits;
  thread_local std::vector<std::size_t> keptFirst;
  std::vector<Product>& ps = kept;
  Digits& digits = keptDigits;
  std::vector<std::size_t>& first = keptFirst;
  ps.assign(given, given + count);
  const Rows rows = shareDigits(ps, kernel, digits);
  // The packed rows of all products end to end.
  first.assign(ps.size() + 1, 0);
  for (std::size_t i = 0; i < ps.size(); ++i) first[i + 1] = first[i] + static_cast<std::size_t>(ps[i].quarter);
  if (first.back() == 0) return;
  runPieces(ps.data(), count, first.back(), [&](std::size_t begin, std::size_t end) {
    std::size_t i = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), begin) - first.begin()) - 1;
    for (std::size_t r = begin; r < end; ++i) {
      const std::size_t stop = std::min(end, first[i + 1]);
      if (stop > r) {
        const int r0 = static_cast<int>(r - first[i]), r1 = static_cast<int>(stop - first[i]);
        rows(ps[i], r0, r1);
        narrowRows(ps[i], r0, r1);
      }
      r = stop;
    }
  });
  if (ps[0].rows > kFewRows) digits = Digits{};
}

}  // namespace lm::ternary
