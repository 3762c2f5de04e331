#include "platform/mlx/kernels/Quantized.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/kernels/Copy.h"
#include "platform/mlx/kernels/CpuFeatures.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/mlx/kernels/GatherQmm.h"
#include "platform/mlx/kernels/Gemm.h"
#include "platform/mlx/kernels/QmvCommon.h"
#include "platform/tasks/WorkerPool.h"

namespace mx::kernels {

// Defined in the ISA-specific files.
void qmvAffine4Avx2(const QmvArgs& a, int n0, int n1);
void qmvGenericAvx2(const QmvArgs& a, int n0, int n1);
bool prepareDigitsAvx2(const float* x, int k, int groupSize, int8_t* digits, float* blockScale,
                       float* groupSum);
bool prepareDigitsBf16Avx2(const uint16_t* x, int k, int groupSize, int8_t* digits,
                           float* blockScale, float* groupSum);
void qmvAffine4Avx512(const QmvArgs& a, int n0, int n1);
void qmvGenericAvx512(const QmvArgs& a, int n0, int n1);
void qmvAffine4Avx512Vnni(const QmvArgs& a, int n0, int n1);
bool prepareDigitsAvx512Vnni(const float* x, int k, int groupSize, int8_t* digits,
                             float* blockScale, float* groupSum);
void qmvAffine8Avx512Vnni(const QmvArgs& a, int n0, int n1);
bool prepareDigits8Avx512Vnni(const float* x, int k, int groupSize, int8_t* digits,
                              float* blockScale, float* groupSum);
void dequantizeRowsAvx2(const QuantizedMatrix& m, int n0, int n1, float* out);
void dequantizeRowsAvx512(const QuantizedMatrix& m, int n0, int n1, float* out);
void gemmPanelAvx2(const float* x, int64_t ldx, int rows, const float* panel, int k, float* c,
                   int64_t ldc, int cols);
void gemmPanelAvx512(const float* x, int64_t ldx, int rows, const float* panel, int k, float* c,
                     int64_t ldc, int cols);
void gemmBf16PanelAvx512(const Bf16PanelArgs& a);
void gemmPanelBf16OutAvx2(const float* x, int64_t ldx, int rows, const float* panel, int k,
                          uint16_t* c, int64_t ldc, int cols);
void gemmPanelBf16OutAvx512(const float* x, int64_t ldx, int rows, const float* panel, int k,
                            uint16_t* c, int64_t ldc, int cols);
using GemmPanelBf16OutFn = void (*)(const float* x, int64_t ldx, int rows, const float* panel, int k,
                                    uint16_t* c, int64_t ldc, int cols);

namespace {

void qmvGenericBaseline(const QmvArgs& a, int n0, int n1) { qmvGenericImpl(a, n0, n1); }
void dequantizeRowsBaseline(const QuantizedMatrix& m, int n0, int n1, float* out) {
  dequantizeRowsImpl(m, n0, n1, out);
}

// The 4-bit kernel in plain code, over the same permuted inputs as the vector versions.
void qmvAffine4Baseline(const QmvArgs& a, int n0, int n1) { qmvGenericImpl(a, n0, n1); }

using FillPanelFn = void (*)(const QuantizedMatrix& m, int n0, int cols, int columns, float* panel);

struct QuantizedKernels {
  QmvFn affine4;
  QmvFn generic;
  DequantFn dequant;
  const char* isa;
  bool wantsPermutedX;
  bool tableLookup;  // the AVX-512 one-row kernel for group sizes 64 and 128
  DigitsFn digits;   // x for the one-row integer dot-product kernel, or null
  // The one-row 8-bit affine kernel over digits of x in column order, or null.
  QmvFn affine8 = nullptr;
  DigitsFn digits8 = nullptr;
  // Products of many rows: the register-tiled kernel over panels of `panelColumns` weight rows
  // (see GemmPanel.h), or null for dequantised tiles through sgemm.
  GemmPanelFn gemmPanel = nullptr;
  int panelColumns = 0;
  // Bfloat16 inputs of many rows: the panel kernel with bfloat16 dot products, or null.
  GemmBf16PanelFn gemmBf16 = nullptr;
  // `digits` from a bfloat16 x, or null (the x is widened first).
  DigitsBf16Fn digitsBf16 = nullptr;
  // Affine 4-bit weight rows decoded straight into a panel for `gemmPanel`, or null.
  FillPanelFn fillPanel4 = nullptr;
  // `gemmPanel` with its results rounded to bfloat16 as they leave the registers, or null.
  GemmPanelBf16OutFn gemmPanelBf16Out = nullptr;
};

const QuantizedKernels kAvx512Vnni{qmvAffine4Avx512Vnni,    qmvGenericAvx512,
                                   dequantizeRowsAvx512,    "avx512vnni",
                                   true,                    true,
                                   prepareDigitsAvx512Vnni, qmvAffine8Avx512Vnni,
                                   prepareDigits8Avx512Vnni, gemmPanelAvx512,
                                   32,                      nullptr,
                                   nullptr,                 fillPanelAffine4Avx512,
                                   gemmPanelBf16OutAvx512};
const QuantizedKernels kAvx512Bf16{qmvAffine4Avx512Vnni,    qmvGenericAvx512,
                                   dequantizeRowsAvx512,    "avx512bf16",
                                   true,                    true,
                                   prepareDigitsAvx512Vnni, qmvAffine8Avx512Vnni,
                                   prepareDigits8Avx512Vnni, gemmPanelAvx512,
                                   32,                      gemmBf16PanelAvx512,
                                   nullptr,                 fillPanelAffine4Avx512,
                                   gemmPanelBf16OutAvx512};
const QuantizedKernels kAvx512{qmvAffine4Avx512, qmvGenericAvx512, dequantizeRowsAvx512,
                               "avx512",         true,             true,
                               nullptr,          nullptr,          nullptr,
                               gemmPanelAvx512,  32,               nullptr,
                               nullptr,          fillPanelAffine4Avx512, gemmPanelBf16OutAvx512};
const QuantizedKernels kAvx2{qmvAffine4Avx2,    qmvGenericAvx2, dequantizeRowsAvx2,
                             "avx2",            true,           false,
                             prepareDigitsAvx2, nullptr,        nullptr,
                             gemmPanelAvx2,     16,             nullptr,
                             prepareDigitsBf16Avx2, fillPanelAffine4Avx2, gemmPanelBf16OutAvx2};
const QuantizedKernels kGeneric{qmvAffine4Baseline, qmvGenericBaseline, dequantizeRowsBaseline,
                                "generic",          false,              false,
                                nullptr};

std::atomic<const QuantizedKernels*>& currentKernels() {
  static std::atomic<const QuantizedKernels*> current{[] {
    CpuFeatures f = detectCpu();
    if (f.avx512Vnni && f.avx512Bf16) return &kAvx512Bf16;
    return f.avx512Vnni ? &kAvx512Vnni : f.avx512 ? &kAvx512 : f.avx2Fma ? &kAvx2 : &kGeneric;
  }()};
  return current;
}

const QuantizedKernels& kernelsTable() { return *currentKernels().load(std::memory_order_relaxed); }

}  // namespace

const char* quantizedKernelIsa() { return kernelsTable().isa; }

bool useQuantizedKernelIsa(const std::string& isa) {
  CpuFeatures f = detectCpu();
  const QuantizedKernels* k = nullptr;
  if (isa == "avx512bf16" && f.avx512Vnni && f.avx512Bf16) k = &kAvx512Bf16;
  if (isa == "avx512vnni" && f.avx512Vnni) k = &kAvx512Vnni;
  if (isa == "avx512" && f.avx512) k = &kAvx512;
  if (isa == "avx2" && f.avx2Fma) k = &kAvx2;
  if (isa == "generic") k = &kGeneric;
  if (!k) return false;
  currentKernels().store(k);
  return true;
}

float fp4Value(uint32_t code) { return qcFp4(code); }
float fp8E4M3Value(uint32_t code) { return qcFp8(code); }
float e8m0Value(uint32_t code) { return qcE8m0(code); }

uint8_t toFp8E4M3(float v) {
  uint8_t sign = std::signbit(v) ? 0x80 : 0x00;
  float a = std::fabs(v);
  if (!(a < 448.0f)) return sign | 0x7E;  // saturate, NaN and infinities included
  if (a < 0.015625f) {                    // below 2^-6: subnormal steps of 2^-9
    float q = std::nearbyint(a * 512.0f);
    return sign | static_cast<uint8_t>(q);  // q == 8 is the smallest normal, code 0x08
  }
  int e;
  float f = std::frexp(a, &e);  // a = f * 2^e, f in [0.5, 1)
  e -= 1;                       // a = (2f) * 2^e with 2f in [1, 2)
  float m = std::nearbyint((2.0f * f - 1.0f) * 8.0f);
  if (m >= 8.0f) {
    m = 0.0f;
    e += 1;
  }
  int code = ((e + 7) << 3) | static_cast<int>(m);
  if (code > 0x7E) code = 0x7E;
  return sign | static_cast<uint8_t>(code);
}

void packCodes(const uint8_t* codes, std::size_t count, int bits, uint32_t* out) {
  std::size_t words = count * bits / 32;
  std::fill(out, out + words, 0u);
  for (std::size_t j = 0; j < count; ++j) {
    uint64_t bit = static_cast<uint64_t>(j) * bits;
    std::size_t word = bit >> 5;
    int shift = static_cast<int>(bit & 31);
    uint64_t v = static_cast<uint64_t>(codes[j]) << shift;
    out[word] |= static_cast<uint32_t>(v);
    if (shift + bits > 32) out[word + 1] |= static_cast<uint32_t>(v >> 32);
  }
}

uint32_t unpackCode(const uint32_t* row, std::size_t index, int bits) {
  return qcCode(row, static_cast<int64_t>(index), bits);
}

void quantizeAffineRow(const float* w, int k, int groupSize, int bits, uint32_t* packed,
                       float* scales, float* biases) {
  const float n = static_cast<float>((1 << bits) - 1);
  std::vector<uint8_t> codes(k);
  for (int g = 0; g < k / groupSize; ++g) {
    const float* x = w + static_cast<int64_t>(g) * groupSize;
    float hi = x[0], lo = x[0];
    for (int i = 1; i < groupSize; ++i) {
      hi = std::max(hi, x[i]);
      lo = std::min(lo, x[i]);
    }
    float s = std::max((hi - lo) / n, 1e-7f);
    float edge;
    if (std::fabs(lo) > std::fabs(hi)) {
      edge = lo;
    } else {
      edge = hi;
      s = -s;
    }
    float q0 = std::nearbyint(edge / s);
    float bias = 0.0f;
    if (q0 != 0.0f) {
      s = edge / q0;
      bias = edge;
    }
    for (int i = 0; i < groupSize; ++i) {
      float q = std::nearbyint((x[i] - bias) / s);
      q = std::min(std::max(q, 0.0f), n);
      codes[static_cast<std::size_t>(g) * groupSize + i] = static_cast<uint8_t>(q);
    }
    scales[g] = s;
    biases[g] = bias;
  }
  packCodes(codes.data(), k, bits, packed);
}

void quantizeFpRow(const float* w, int k, QMode mode, float globalScale, uint32_t* packed,
                   uint8_t* scales) {
  const bool fp8 = mode == QMode::mxfp8;
  const int groupSize = mode == QMode::nvfp4 ? 16 : 32;
  const float maxval = fp8 ? 448.0f : 6.0f;
  std::vector<uint8_t> codes(k);
  for (int g = 0; g < k / groupSize; ++g) {
    const float* x = w + static_cast<int64_t>(g) * groupSize;
    float amax = 0.0f;
    for (int i = 0; i < groupSize; ++i) amax = std::max(amax, std::fabs(x[i]));
    float t = amax / maxval;
    float divisor;
    if (mode == QMode::nvfp4) {
      float enc = globalScale > 0.0f ? 2688.0f / globalScale : 1.0f;
      uint8_t sb = toFp8E4M3(t * enc);
      scales[g] = sb;
      float dec = qcFp8(sb);
      divisor = dec == 0.0f ? 0.0f : dec / enc;
    } else {
      float e = t == 0.0f ? 0.0f : std::nearbyint(std::log2(t));
      e = std::min(std::max(e, -127.0f), 127.0f);
      scales[g] = static_cast<uint8_t>(e + 127.0f);
      divisor = std::ldexp(1.0f, static_cast<int>(e));
    }
    for (int i = 0; i < groupSize; ++i) {
      float v = divisor == 0.0f ? 0.0f : x[i] / divisor;
      uint8_t c;
      if (fp8) {
        c = toFp8E4M3(v);
      } else {
        // Nearest table entry; exact ties keep the lower code (argmin order).
        c = 0;
        float best = std::numeric_limits<float>::infinity();
        for (uint8_t j = 0; j < 16; ++j) {
          float d = std::fabs(v - qcFp4(j));
          if (d < best) {
            best = d;
            c = j;
          }
        }
      }
      codes[static_cast<std::size_t>(g) * groupSize + i] = c;
    }
  }
  packCodes(codes.data(), k, fp8 ? 8 : 4, packed);
}

void dequantizeRows(const QuantizedMatrix& m, int n0, int n1, float* out) {
  kernelsTable().dequant(m, n0, n1, out);
}

namespace {
// x reordered per 32-code chunk to the nibble order of the packed bytes (evens, then odds).
void permuteX(const float* x, int rows, int k, std::vector<float>& xPerm) {
  xPerm.resize(static_cast<std::size_t>(rows) * k);
  for (int i = 0; i < rows; ++i) {
    const float* xi = x + static_cast<int64_t>(i) * k;
    float* pi = xPerm.data() + static_cast<int64_t>(i) * k;
    for (int c = 0; c < k / 32; ++c) {
      for (int j = 0; j < 16; ++j) {
        pi[c * 32 + j] = xi[c * 32 + 2 * j];
        pi[c * 32 + 16 + j] = xi[c * 32 + 2 * j + 1];
      }
    }
  }
}

// x reordered per 128-code block: entry k * 16 + j is x[8 j + k].
void blockX(const float* x, int k, std::vector<float>& xBlock) {
  xBlock.resize(static_cast<std::size_t>(k));
  for (int b = 0; b < k / 128; ++b) {
    for (int c = 0; c < 8; ++c) {
      for (int j = 0; j < 16; ++j) xBlock[b * 128 + c * 16 + j] = x[b * 128 + 8 * j + c];
    }
  }
}

bool usesTable(const QuantizedMatrix& m, int rows) {
  return rows == 1 && m.k % 128 == 0 && (m.groupSize == 64 || m.groupSize == 128) &&
         kernelsTable().tableLookup;
}

// One x row of a length and group size the integer dot-product kernels take.
bool digitsShape(const QuantizedMatrix& m, int rows) {
  return rows == 1 && m.k % 128 == 0 && m.k <= 32768 && (m.groupSize == 64 || m.groupSize == 128);
}

// 8-bit affine codes against such a row, where the processor has the integer kernel for them.
bool usesDigits8(const QuantizedMatrix& m, int rows) {
  return kernelsTable().digits8 && m.mode == QMode::affine && m.bits == 8 && digitsShape(m, rows);
}

bool usesFast4(const QuantizedMatrix& m) {
  return m.mode == QMode::affine && m.bits == 4 && m.groupSize % 32 == 0 &&
         kernelsTable().wantsPermutedX;
}

// The integer digits of x a product is computed from (see QmvDigits), in buffers that only
// grow.
struct DigitScratch {
  std::vector<int8_t> digits;
  std::vector<float> blockScale, groupSum;
  bool inUse = false;

  void fit(int k, int groupSize) {
    auto grow = [](auto& v, std::size_t n) {
      if (v.size() < n) v.resize(n);
    };
    grow(digits, static_cast<std::size_t>(k) * 3);
    grow(blockScale, static_cast<std::size_t>(k / 64));
    grow(groupSum, static_cast<std::size_t>(k / groupSize));
  }
};

DigitScratch& digitScratch() {
  static thread_local DigitScratch scratch;
  return scratch;
}

// The kernel that makes integer digits of x for m, or null where the product reads x as it is.
DigitsFn digitsFor(const QuantizedMatrix& m, int rows) {
  const auto& table = kernelsTable();
  if (usesDigits8(m, rows)) return table.digits8;
  return usesFast4(m) && table.digits && digitsShape(m, rows) ? table.digits : nullptr;
}

// The inputs one call of the mat-vec kernels reads: x itself, and the reordered copies or
// integer digits of x the chosen kernel wants. x may come as bfloat16 bits (xb, x null)
// instead: the digits are taken from it straight where the kernel set can, else it is widened
// to float32 first.
struct PreparedX {
  std::vector<float> xPerm, xBlock;
  std::shared_ptr<detail::Buffer> widened;
  // The thread's scratch while this holds it; a nested product on the same thread uses local_.
  DigitScratch* held = nullptr;
  DigitScratch local_;
  QmvDigits d{};
  QmvArgs args{};

  // `given`, when not null, holds the digits instead of the thread's own buffers.
  PreparedX(const QuantizedMatrix& m, const float* x, int rows, float* out, int ldo,
            const uint16_t* xb = nullptr, DigitScratch* given = nullptr) {
    args = QmvArgs{&m, x, nullptr, nullptr, rows, out, ldo};
    // x as float32, widened from xb on first use.
    auto floats = [&] {
      if (!args.x) {
        const std::size_t count = static_cast<std::size_t>(rows) * m.k;
        widened = detail::allocate(std::max<std::size_t>(count, 1) * sizeof(float));
        bfloat16ToFloats(xb, static_cast<float*>(widened->ptr), count);
        args.x = static_cast<const float*>(widened->ptr);
      }
      return args.x;
    };
    const bool eight = usesDigits8(m, rows);
    if (!eight && !usesFast4(m)) {
      floats();
      return;
    }
    const DigitsFn digitsOf = digitsFor(m, rows);
    const DigitsBf16Fn digitsOfBf16 = !args.x && !eight ? kernelsTable().digitsBf16 : nullptr;
    if (digitsOf) {
      // The calling thread's own buffers: they stay in its cache from one product to the
      // next, where freshly allocated ones come cold from memory the weights keep flushing.
      DigitScratch& own = digitScratch();
      if (!given && !own.inUse) {
        own.inUse = true;
        held = &own;
      }
      DigitScratch& buffers = given ? *given : held ? own : local_;
      buffers.fit(m.k, m.groupSize);
      if (digitsOfBf16 ? digitsOfBf16(xb, m.k, m.groupSize, buffers.digits.data(),
                                      buffers.blockScale.data(), buffers.groupSum.data())
                       : digitsOf(floats(), m.k, m.groupSize, buffers.digits.data(),
                                  buffers.blockScale.data(), buffers.groupSum.data())) {
        d = QmvDigits{buffers.digits.data(), buffers.blockScale.data(), buffers.groupSum.data()};
        args.digits = &d;
        return;
      }
    }
    floats();
    if (eight) return;  // x as it is, for the generic loop the 8-bit kernel falls back to
    permuteX(args.x, rows, m.k, xPerm);
    args.xPerm = xPerm.data();
    if (usesTable(m, rows)) {
      blockX(args.x, m.k, xBlock);
      args.xBlock = xBlock.data();
    }
  }
  ~PreparedX() {
    if (held) held->inUse = false;
  }
  PreparedX(const PreparedX&) = delete;
  PreparedX& operator=(const PreparedX&) = delete;
};

QmvFn kernelFor(const QuantizedMatrix& m, int rows) {
  if (usesDigits8(m, rows)) return kernelsTable().affine8;
  return usesFast4(m) ? kernelsTable().affine4 : kernelsTable().generic;
}

// x of one loop's products as PreparedX prepares it. Where that makes digits, every thread of
// the loop makes its own when it runs its first piece: they so lie in the thread's own cache,
// written by no other core, and the calling thread starts the loop at once instead of making
// them first and having every other thread fetch them from its cache. The digits are the same
// on every thread. Other preparations (reordered or widened copies of x) are made once, here.
// A thread keeps one x at a time: the pieces of a loop run no product of their own.
class LoopX {
 public:
  LoopX(const QuantizedMatrix& m, const float* x, const uint16_t* xb, int rows)
      : m_(m), x_(x), xb_(xb), rows_(rows), id_(nextId().fetch_add(1, std::memory_order_relaxed) + 1) {
    if (!digitsFor(m, rows)) shared_.emplace(m, x, rows, nullptr, m.n, xb);
  }

  // The arguments for this thread (matrix m, no output).
  const QmvArgs& args() const {
    if (shared_) return shared_->args;
    Prepared& p = prepared();
    if (p.id != id_) {
      p.id = 0;
      p.x.emplace(m_, x_, rows_, nullptr, m_.n, xb_, &p.scratch);
      p.id = id_;
    }
    return p.x->args;
  }

 private:
  // A thread's x of the last loop it ran a piece of.
  struct Prepared {
    std::uint64_t id = 0;
    DigitScratch scratch;
    std::optional<PreparedX> x;
  };
  static Prepared& prepared() {
    static thread_local Prepared p;
    return p;
  }
  static std::atomic<std::uint64_t>& nextId() {
    static std::atomic<std::uint64_t> id{0};
    return id;
  }
  const QuantizedMatrix& m_;
  const float* x_;
  const uint16_t* xb_;
  int rows_;
  std::uint64_t id_;
  std::optional<PreparedX> shared_;
};
}  // namespace

void quantizedMatmulRows(const QuantizedMatrix& m, const float* x, int rows, float* out, int ldo,
                         int n0, int n1) {
  PreparedX p(m, x, rows, out, ldo);
  kernelFor(m, rows)(p.args, n0, n1);
}

namespace {
std::size_t rowBytesOf(const QuantizedMatrix& m) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(m.k) * m.bits / 8);
}

// Whether a mat-vec over n weight rows of m's shape is small enough to run on the calling
// thread alone, and otherwise its smallest piece: about 4 KiB of weights, so the
// last pieces of the threads' parts end close together.
bool matVecInline(const QuantizedMatrix& m, std::size_t n, int rows) {
  return static_cast<int64_t>(n) * m.k * rows < (1 << 16);
}
std::size_t matVecGrain(const QuantizedMatrix& m) {
  return std::max<std::size_t>(4, (std::size_t{4} << 10) / rowBytesOf(m));
}
// The largest piece: about 64 KiB of weights, a thread's first pieces of its part.
std::size_t matVecMaxPiece(const QuantizedMatrix& m) { return 16 * matVecGrain(m); }

// The few-row products this thread announced for after its next one (expectNextProducts):
// their weight rows end to end, as the pieces of their loop will cover them.
struct ExpectedProducts {
  static constexpr int kMax = static_cast<int>(tasks::NextLoop::kMaxSpans / 3);
  bool given = false;
  tasks::NextLoop loop;
  tasks::PrefetchSpan spans[tasks::NextLoop::kMaxSpans];
};

ExpectedProducts& expectedProducts() {
  static thread_local ExpectedProducts expected;
  return expected;
}

// How much of each thread's part of the next product its idle time brings into the cache: most
// of a decode step's part (a few hundred KiB), well within a core's second-level cache.
constexpr std::size_t kWarmBytesPerPart = std::size_t{256} << 10;

// A mat-vec loop over `n` weight rows: pieces from about 64 KiB of weights down to 4 KiB as a
// thread's part runs out; everything at once when the product is tiny. The products announced
// for after this one are handed to the pool as the loop that follows (or, none announced,
// whatever an earlier loop announced is dropped).
void matVecLoop(const QuantizedMatrix& m, std::size_t n, int rows,
                const std::function<void(std::size_t, std::size_t)>& body) {
  ExpectedProducts& expected = expectedProducts();
  tasks::NextLoop next;
  if (expected.given) {
    next = expected.loop;
    expected.given = false;
  }
  if (matVecInline(m, n, rows)) return body(0, n);
  const std::size_t grain = matVecGrain(m);
  tasks::parallelForTapering(0, n, grain, matVecMaxPiece(m), body, tasks::WorkerPool::shared(), &next);
}

// Rounds `count` floats of each of the `rows` rows of src (row stride lds) into columns
// [n0, n0 + count) of narrowed [rows, ldo], as copyStrided rounds.
void narrowBlock(const float* src, int64_t lds, int rows, int count, const NarrowedOutput& narrowed,
                 int ldo, int n0) {
  if (!narrowed.data || count <= 0) return;
  const int64_t unit = 1;
  const int32_t runs = count;
  const std::size_t width = size(narrowed.dtype);
  for (int i = 0; i < rows; ++i) {
    const float* from = src + i * lds;
    char* to = static_cast<char*>(narrowed.data) + (static_cast<int64_t>(i) * ldo + n0) * width;
    // The conversion copyStrided runs for a dense bfloat16 run, without its set-up.
    if (narrowed.dtype == Dtype::bfloat16) {
      floatsToBfloat16(from, reinterpret_cast<uint16_t*>(to), static_cast<std::size_t>(count));
    } else {
      copyStrided(from, Dtype::float32, &unit, to, narrowed.dtype, &unit, &runs, 1);
    }
  }
}

// Rounds columns [n0, n1) of each of the `rows` rows of out [rows, ldo] into narrowed, while
// the thread that computed them still has them in its cache.
void narrowColumns(const float* out, int rows, int ldo, const NarrowedOutput& narrowed, int n0,
                   int n1) {
  narrowBlock(out + n0, ldo, rows, n1 - n0, narrowed, ldo, n0);
}

// Weight rows [n0, n1) of m as a matrix of their own.
QuantizedMatrix matrixRows(const QuantizedMatrix& m, int n0, int n1) {
  QuantizedMatrix part = m;
  const int64_t words = static_cast<int64_t>(m.k) * m.bits / 32;
  const int64_t scaleRow = static_cast<int64_t>(m.k / m.groupSize) *
                           static_cast<int64_t>(m.mode == QMode::affine ? size(m.scaleType) : 1);
  part.w = m.w + n0 * words;
  part.scales = static_cast<const char*>(m.scales) + n0 * scaleRow;
  if (m.biases) part.biases = static_cast<const char*>(m.biases) + n0 * scaleRow;
  part.n = n1 - n0;
  return part;
}

// Output columns [n0, n1) of a few-row product: written to a.out (ldo a.ldo) and rounded from
// there into `narrowed` when that is given; with a null a.out, computed a block at a time into
// the thread's own floats and rounded from them into narrowed [rows, a.ldo], so the float
// results never leave the thread's cache and no float copy of the output is made.
void fewRowPiece(QmvFn fn, const QmvArgs& a, int n0, int n1, const NarrowedOutput* narrowed) {
  if (a.out || !narrowed || !narrowed->data) {
    fn(a, n0, n1);
    if (narrowed) narrowColumns(a.out, a.rows, a.ldo, *narrowed, n0, n1);
    return;
  }
  // At most 16 KiB of floats a block, so the block stays in the first-level cache.
  constexpr int kBlockFloats = 4096;
  static thread_local std::vector<float> floats(kBlockFloats);
  const int block = std::max(1, kBlockFloats / std::max(a.rows, 1));
  for (int b0 = n0; b0 < n1; b0 += block) {
    const int b1 = std::min(n1, b0 + block);
    const QuantizedMatrix part = matrixRows(*a.m, b0, b1);
    QmvArgs piece = a;
    piece.m = &part;
    piece.out = floats.data();
    piece.ldo = b1 - b0;
    fn(piece, 0, b1 - b0);
    narrowBlock(floats.data(), b1 - b0, a.rows, b1 - b0, *narrowed, a.ldo, b0);
  }
}
}  // namespace

void expectNextProducts(const QuantizedMatrix* ms, int count, int rows) {
  ExpectedProducts& expected = expectedProducts();
  expected.given = false;
  if (count <= 0 || count > ExpectedProducts::kMax || rows <= 0 || rows > kQmvMaxRows) return;
  std::size_t total = 0, spans = 0;
  for (int i = 0; i < count; ++i) {
    const QuantizedMatrix& m = ms[i];
    const std::size_t n = static_cast<std::size_t>(std::max(m.n, 0));
    const std::size_t scaleRow = static_cast<std::size_t>(m.k / std::max(m.groupSize, 1)) *
                                 (m.mode == QMode::affine ? size(m.scaleType) : 1);
    expected.spans[spans++] = {m.w, rowBytesOf(m), total, n};
    expected.spans[spans++] = {m.scales, scaleRow, total, n};
    if (m.biases) expected.spans[spans++] = {m.biases, scaleRow, total, n};
    total += n;
  }
  if (matVecInline(ms[0], total, rows)) return;
  const std::size_t grain = matVecGrain(ms[0]);
  expected.loop = tasks::NextLoop{0, total, grain, matVecMaxPiece(ms[0]), expected.spans, spans, kWarmBytesPerPart};
  expected.given = true;
}

namespace {
// A row of a gated pair's gate and the same row of its up as one row of both widths: the loop
// over a pair takes its pieces (and its expectation names them) as a product of such rows.
QuantizedMatrix pairedRows(const QuantizedMatrix& gate, const QuantizedMatrix& up) {
  QuantizedMatrix pair = gate;
  pair.k = gate.k + up.k;
  return pair;
}
}  // namespace

void expectNextGatedProducts(const QuantizedMatrix& gate, const QuantizedMatrix& up, int rows) {
  ExpectedProducts& expected = expectedProducts();
  expected.given = false;
  if (rows <= 0 || rows > kQmvMaxRows || gate.n <= 0 || up.n != gate.n) return;
  const QuantizedMatrix pair = pairedRows(gate, up);
  const std::size_t n = static_cast<std::size_t>(gate.n);
  if (matVecInline(pair, n, rows)) return;
  // Item j of the loop is row j of both matrices.
  std::size_t spans = 0;
  for (const QuantizedMatrix* m : {&gate, &up}) {
    const std::size_t scaleRow = static_cast<std::size_t>(m->k / std::max(m->groupSize, 1)) *
                                 (m->mode == QMode::affine ? size(m->scaleType) : 1);
    expected.spans[spans++] = {m->w, rowBytesOf(*m), 0, n};
    expected.spans[spans++] = {m->scales, scaleRow, 0, n};
    if (m->biases) expected.spans[spans++] = {m->biases, scaleRow, 0, n};
  }
  expected.loop = tasks::NextLoop{0, n, matVecGrain(pair), matVecMaxPiece(pair), expected.spans, spans, kWarmBytesPerPart};
  expected.given = true;
}

void expectNextLoop(const tasks::NextLoop& loop) {
  ExpectedProducts& expected = expectedProducts();
  expected.loop = loop;
  expected.loop.spanCount = std::min(loop.spanCount, tasks::NextLoop::kMaxSpans);
  std::copy_n(loop.spans, expected.loop.spanCount, expected.spans);
  expected.loop.spans = expected.spans;
  expected.given = true;
}

bool takeExpectedLoop(tasks::NextLoop& loop) {
  ExpectedProducts& expected = expectedProducts();
  if (!expected.given) return false;
  loop = expected.loop;
  expected.given = false;
  return true;
}

namespace {
// Groups of up to this many matrices (a layer's projections of one x) keep their bookkeeping
// on the stack.
constexpr int kGroupOnStack = 8;

void matmulGroup(const QuantizedMatrix* ms, float* const* outs, int count, const float* x,
                 const uint16_t* xb, int rows, const NarrowedOutput* narrowed) {
  if (count <= 0 || rows <= 0) return;
  // x is prepared once per thread; each matrix's arguments differ only in the matrix and the
  // output.
  const LoopX prepared(ms[0], x, xb, rows);
  // Where each matrix's rows start among all of them: on the stack for the usual few.
  std::size_t few[kGroupOnStack + 1];
  std::vector<std::size_t> many;
  if (count > kGroupOnStack) many.resize(static_cast<std::size_t>(count) + 1);
  std::size_t* const first = count > kGroupOnStack ? many.data() : few;
  first[0] = 0;
  for (int i = 0; i < count; ++i) first[i + 1] = first[i] + static_cast<std::size_t>(ms[i].n);
  // What the pieces read, behind one pointer: the loop's body then fits in its std::function
  // without a heap allocation.
  const struct {
    const LoopX& prepared;
    QmvFn fn;
    const std::size_t* first;
    int count;
    const QuantizedMatrix* ms;
    float* const* outs;
    const NarrowedOutput* narrowed;
  } loop{prepared, kernelFor(ms[0], rows), first, count, ms, outs, narrowed};
  // The rows of all matrices end to end; a chunk may span the end of one and the start of
  // the next.
  matVecLoop(ms[0], first[count], rows, [&loop](std::size_t r0, std::size_t r1) {
    QmvArgs a = loop.prepared.args();
    const std::size_t* first = loop.first;
    int i = static_cast<int>(std::upper_bound(first, first + loop.count + 1, r0) - first) - 1;
    for (std::size_t r = r0; r < r1; ++i) {
      const std::size_t end = std::min(r1, first[i + 1]);
      if (end > r) {
        const int n0 = static_cast<int>(r - first[i]), n1 = static_cast<int>(end - first[i]);
        a.m = &loop.ms[i];
        a.out = loop.outs[i];
        a.ldo = loop.ms[i].n;
        fewRowPiece(loop.fn, a, n0, n1, loop.narrowed ? &loop.narrowed[i] : nullptr);
      }
      r = end;
    }
  });
}
}  // namespace

namespace {
void manyRowGroup(const QuantizedMatrix* ms, float* const* outs, int count, const float* x, int rows,
                  const NarrowedOutput* narrowed);

// x [rows, k] of bfloat16 bits widened to float32 (exactly) on the pool's threads.
std::shared_ptr<detail::Buffer> widenedRows(const uint16_t* x, int rows, int k) {
  const std::size_t count = static_cast<std::size_t>(rows) * k;
  auto hold = detail::allocate(std::max<std::size_t>(count, 1) * sizeof(float));
  float* to = static_cast<float*>(hold->ptr);
  constexpr std::size_t kPiece = std::size_t{1} << 14;
  tasks::parallelFor(0, (count + kPiece - 1) / kPiece, 4, [&](std::size_t b0, std::size_t b1) {
    const std::size_t e0 = b0 * kPiece, e1 = std::min(count, b1 * kPiece);
    bfloat16ToFloats(x + e0, to + e0, e1 - e0);
  });
  return hold;
}
}  // namespace

void quantizedMatmulGroup(const QuantizedMatrix* ms, float* const* outs, int count,
                          const float* x, int rows, const NarrowedOutput* narrowed) {
  if (rows > kQmvMaxRows) return manyRowGroup(ms, outs, count, x, rows, narrowed);
  matmulGroup(ms, outs, count, x, nullptr, rows, narrowed);
}

namespace {
// Columns per block of a gated pair's piece: the floats of both products' block, and their
// rounded copies, stay in the first-level cache.
constexpr int kGatedBlockFloats = 2048;

// Output columns [n0, n1) of a gated pair of few-row products, a block at a time: each
// product's block computed into the thread's floats (as fewRowPiece computes it), rounded to
// `type` as its narrowed output would be, and the two combined into y [rows, ldy].
void gatedPiece(QmvFn fn, const QmvArgs& base, const QuantizedMatrix& gate, const QuantizedMatrix& up, int n0,
                int n1, char* y, int ldy, Dtype type, GatedCombineFn combine) {
  static thread_local std::vector<float> floats(2 * kGatedBlockFloats);
  static thread_local std::vector<uint16_t> rounded(2 * kGatedBlockFloats);
  const int rows = base.rows;
  const std::size_t es = size(type);
  const int block = std::max(1, kGatedBlockFloats / std::max(rows, 1));
  float* gf = floats.data();
  float* uf = gf + kGatedBlockFloats;
  for (int b0 = n0; b0 < n1; b0 += block) {
    const int b1 = std::min(n1, b0 + block), width = b1 - b0;
    auto product = [&](const QuantizedMatrix& m, float* out) {
      const QuantizedMatrix part = matrixRows(m, b0, b1);
      QmvArgs piece = base;
      piece.m = &part;
      piece.out = out;
      piece.ldo = width;
      fn(piece, 0, width);
    };
    product(gate, gf);
    product(up, uf);
    const char* g = reinterpret_cast<const char*>(gf);
    const char* u = reinterpret_cast<const char*>(uf);
    if (type != Dtype::float32) {
      narrowBlock(gf, width, rows, width, {rounded.data(), type}, width, 0);
      narrowBlock(uf, width, rows, width, {rounded.data() + kGatedBlockFloats, type}, width, 0);
      g = reinterpret_cast<const char*>(rounded.data());
      u = reinterpret_cast<const char*>(rounded.data() + kGatedBlockFloats);
    }
    for (int r = 0; r < rows; ++r) {
      const std::size_t at = static_cast<std::size_t>(r) * width * es;
      combine(g + at, u + at, y + (static_cast<std::size_t>(r) * ldy + b0) * es, static_cast<std::size_t>(width), type);
    }
  }
}
}  // namespace

void quantizedGatedMatmul(const QuantizedMatrix& gate, const QuantizedMatrix& up, const float* x,
                          const uint16_t* xb, int rows, void* y, Dtype type, GatedCombineFn combine) {
  if (rows <= 0 || gate.n <= 0) return;
  char* yp = static_cast<char*>(y);
  const int n = gate.n;
  if (rows > kQmvMaxRows) {
    // Many rows: the two products in one pass, then their combination row by row.
    const std::size_t count = static_cast<std::size_t>(rows) * n, es = size(type);
    std::vector<char> both(2 * count * es);
    char* g = both.data();
    char* u = g + count * es;
    const QuantizedMatrix ms[2] = {gate, up};
    const bool floats = type == Dtype::float32;
    float* outs[2] = {floats ? reinterpret_cast<float*>(g) : nullptr, floats ? reinterpret_cast<float*>(u) : nullptr};
    const NarrowedOutput narrowed[2] = {{floats ? nullptr : g, type}, {floats ? nullptr : u, type}};
    if (xb) {
      quantizedMatmulGroup(ms, outs, 2, xb, rows, narrowed);
    } else {
      quantizedMatmulGroup(ms, outs, 2, x, rows, narrowed);
    }
    tasks::parallelFor(0, static_cast<std::size_t>(rows), 1, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        const std::size_t at = r * n * es;
        combine(g + at, u + at, yp + at, static_cast<std::size_t>(n), type);
      }
    });
    return;
  }
  const LoopX prepared(gate, x, xb, rows);
  // Behind one pointer, so that the loop's body needs no heap allocation (see matmulGroup).
  const struct {
    const LoopX& prepared;
    QmvFn fn;
    const QuantizedMatrix& gate;
    const QuantizedMatrix& up;
    char* y;
    int n;
    Dtype type;
    GatedCombineFn combine;
  } loop{prepared, kernelFor(gate, rows), gate, up, yp, n, type, combine};
  matVecLoop(pairedRows(gate, up), static_cast<std::size_t>(n), rows, [&loop](std::size_t n0, std::size_t n1) {
    gatedPiece(loop.fn, loop.prepared.args(), loop.gate, loop.up, static_cast<int>(n0), static_cast<int>(n1), loop.y,
               loop.n, loop.type, loop.combine);
  });
}

void quantizedMatmulBatch(const QuantizedProduct* products, int count) {
  std::vector<const QuantizedProduct*> few;
  for (int i = 0; i < count; ++i) {
    const QuantizedProduct& p = products[i];
    if (p.rows <= 0 || p.m.n <= 0) continue;
    if (p.rows <= kQmvMaxRows) {
      few.push_back(&p);
    } else if (p.xb) {
      quantizedMatmul(p.m, p.xb, p.rows, p.out, p.ldo);
    } else {
      quantizedMatmul(p.m, p.x, p.rows, p.out, p.ldo);
    }
  }
  if (few.empty()) return;
  // Each product's x prepared once, in place (its arguments point at the entry's matrix).
  std::deque<PreparedX> prepared;
  std::vector<QmvFn> fns;
  std::vector<std::size_t> first(few.size() + 1, 0);
  int rows = 0;
  for (std::size_t i = 0; i < few.size(); ++i) {
    const QuantizedProduct& p = *few[i];
    prepared.emplace_back(p.m, p.x, p.rows, p.out, p.ldo, p.xb);
    fns.push_back(kernelFor(p.m, p.rows));
    first[i + 1] = first[i] + static_cast<std::size_t>(p.m.n);
    rows = std::max(rows, p.rows);
  }
  // The output rows of all products end to end, as matmulGroup runs them.
  matVecLoop(few[0]->m, first.back(), rows, [&](std::size_t r0, std::size_t r1) {
    std::size_t i = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), r0) - first.begin()) - 1;
    for (std::size_t r = r0; r < r1; ++i) {
      const std::size_t end = std::min(r1, first[i + 1]);
      if (end > r) fns[i](prepared[i].args, static_cast<int>(r - first[i]), static_cast<int>(end - first[i]));
      r = end;
    }
  });
}

void quantizedMatmulGroup(const QuantizedMatrix* ms, float* const* outs, int count,
                          const uint16_t* x, int rows, const NarrowedOutput* narrowed) {
  if (rows > kQmvMaxRows && count > 0) {
    auto hold = widenedRows(x, rows, ms[0].k);
    return manyRowGroup(ms, outs, count, static_cast<const float*>(hold->ptr), rows, narrowed);
  }
  matmulGroup(ms, outs, count, nullptr, x, rows, narrowed);
}

PanelScratch& panelScratch() {
  static thread_local PanelScratch scratch;
  return scratch;
}

// In blocks of 64 positions, so the block being written stays in L1.
void fillPanel(const float* rows, int cols, int k, int columns, float* panel) {
  for (int b0 = 0; b0 < k; b0 += 64) {
    const int b1 = std::min(k, b0 + 64);
    for (int j = 0; j < columns; ++j) {
      float* dst = panel + j;
      if (j < cols) {
        const float* src = rows + static_cast<std::size_t>(j) * k;
        for (int q = b0; q < b1; ++q) dst[static_cast<std::size_t>(q) * columns] = src[q];
      } else {
        for (int q = b0; q < b1; ++q) dst[static_cast<std::size_t>(q) * columns] = 0.0f;
      }
    }
  }
}

namespace {
// One product of a loop over the panels of several matrices (panelProducts).
struct PanelJob {
  const QuantizedMatrix* m = nullptr;
  float* out = nullptr;  // [rows, ldo] float32, or null when only `narrowed` is wanted
  int ldo = 0;
  NarrowedOutput narrowed;
  FillPanelFn direct = nullptr;  // affine 4-bit codes straight into the panel, or null
};

// A thread's results of one panel ([rows, columns] floats) on their way into a narrowed output.
float* panelResults(std::size_t floats) {
  static thread_local std::vector<float> results;
  if (results.size() < floats) results.resize(floats);
  return results.data();
}

// The panels of every job, end to end, in one loop over the pool: jobs of one x [rows, k] share
// its widened rows and one wait for the slowest thread. Each panel is computed exactly as a
// product of its matrix alone computes it, and rounded into a narrowed output by the thread
// that computed it, from its cache.
void panelProducts(const PanelJob* jobs, int count, const float* x, int rows, int k,
                   const QuantizedKernels& table) {
  const int columns = table.panelColumns;
  std::vector<std::size_t> first(static_cast<std::size_t>(count) + 1, 0);
  for (int i = 0; i < count; ++i) {
    first[i + 1] = first[i] + (static_cast<std::size_t>(jobs[i].m->n) + columns - 1) / columns;
  }
  tasks::parallelFor(0, first.back(), 1, [&](std::size_t p0, std::size_t p1) {
    PanelScratch& s = panelScratch();
    s.fit(static_cast<std::size_t>(columns) * k);
    std::size_t i = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), p0) - first.begin()) - 1;
    for (std::size_t p = p0; p < p1; ++p) {
      while (p >= first[i + 1]) ++i;
      const PanelJob& job = jobs[i];
      const QuantizedMatrix& m = *job.m;
      const int n0 = static_cast<int>(p - first[i]) * columns;
      const int n1 = std::min(m.n, n0 + columns);
      if (job.direct) {
        job.direct(m, n0, n1 - n0, columns, s.panel);
      } else {
        dequantizeRows(m, n0, n1, s.rows);
        fillPanel(s.rows, n1 - n0, m.k, columns, s.panel);
      }
      if (job.out) {
        table.gemmPanel(x, k, rows, s.panel, k, job.out + n0, job.ldo, n1 - n0);
        narrowColumns(job.out, rows, job.ldo, job.narrowed, n0, n1);
      } else if (job.narrowed.dtype == Dtype::bfloat16 && table.gemmPanelBf16Out) {
        table.gemmPanelBf16Out(x, k, rows, s.panel, k, static_cast<uint16_t*>(job.narrowed.data) + n0,
                               job.ldo, n1 - n0);
      } else {
        float* c = panelResults(static_cast<std::size_t>(rows) * columns);
        table.gemmPanel(x, k, rows, s.panel, k, c, columns, n1 - n0);
        narrowBlock(c, columns, rows, n1 - n0, job.narrowed, job.ldo, n0);
      }
    }
  });
}

// out[i, j] = x[i] . w_j for the n weight rows w_j that panelOf(n0, n1, scratch) returns as a
// panel for `product` ([k, columns], see fillPanel). Each panel of weight rows is produced
// once, by the thread that owns it, into its cache, and multiplied with all of x there:
// dequantised weights never go out to memory, and the whole product runs on the pool's threads.
template <class PanelOf>
void panelProduct(int n, int k, const float* x, int rows, float* out, int ldo, GemmPanelFn product,
                  int columns, const PanelOf& panelOf) {
  const std::size_t panels = (static_cast<std::size_t>(n) + columns - 1) / columns;
  tasks::parallelFor(0, panels, 1, [&](std::size_t p0, std::size_t p1) {
    PanelScratch& s = panelScratch();
    s.fit(static_cast<std::size_t>(columns) * k);
    for (std::size_t p = p0; p < p1; ++p) {
      const int n0 = static_cast<int>(p) * columns;
      const int n1 = std::min(n, n0 + columns);
      product(x, k, rows, panelOf(n0, n1, s), k, out + n0, ldo, n1 - n0);
    }
  });
}

// A few-row product (rows <= kQmvMaxRows) of x, or of xb when x is null (see PreparedX).
void fewRowProduct(const QuantizedMatrix& m, const float* x, const uint16_t* xb, int rows,
                   float* out, int ldo, const NarrowedOutput& narrowed) {
  const LoopX prepared(m, x, xb, rows);
  // Behind one pointer, so that the loop's body needs no heap allocation (see matmulGroup).
  const struct {
    const LoopX& prepared;
    QmvFn fn;
    float* out;
    int ldo;
    const NarrowedOutput* to;
  } loop{prepared, kernelFor(m, rows), out, ldo, narrowed.data ? &narrowed : nullptr};
  matVecLoop(m, m.n, rows, [&loop](std::size_t n0, std::size_t n1) {
    QmvArgs a = loop.prepared.args();
    a.out = loop.out;
    a.ldo = loop.ldo;
    fewRowPiece(loop.fn, a, static_cast<int>(n0), static_cast<int>(n1), loop.to);
  });
}
}  // namespace

namespace {
PanelJob panelJob(const QuantizedMatrix& m, float* out, int ldo, NarrowedOutput narrowed,
                  const QuantizedKernels& table) {
  PanelJob job;
  job.m = &m;
  job.out = out;
  job.ldo = ldo;
  job.narrowed = narrowed;
  // Affine 4-bit codes straight into the panel (the values dequantizeRows gives), others
  // through rows of floats.
  job.direct = table.fillPanel4 && fillsPanelDirectly(m) ? table.fillPanel4 : nullptr;
  return job;
}

// Many-row products of one x: with the panel kernel, the panels of every matrix in one loop;
// without it, one product after another.
void manyRowGroup(const QuantizedMatrix* ms, float* const* outs, int count, const float* x, int rows,
                  const NarrowedOutput* narrowed) {
  const auto& table = kernelsTable();
  if (!table.gemmPanel) {
    for (int i = 0; i < count; ++i) {
      quantizedMatmul(ms[i], x, rows, outs[i], ms[i].n, narrowed ? narrowed[i] : NarrowedOutput{});
    }
    return;
  }
  std::vector<PanelJob> jobs;
  for (int i = 0; i < count; ++i) {
    if (ms[i].n > 0) jobs.push_back(panelJob(ms[i], outs[i], ms[i].n, narrowed ? narrowed[i] : NarrowedOutput{}, table));
  }
  if (!jobs.empty() && rows > 0) panelProducts(jobs.data(), static_cast<int>(jobs.size()), x, rows, ms[0].k, table);
}
}  // namespace

void quantizedMatmul(const QuantizedMatrix& m, const uint16_t* x, int rows, float* out, int ldo,
                     NarrowedOutput narrowed) {
  if (rows <= 0 || m.n <= 0) return;
  if (rows <= kQmvMaxRows) return fewRowProduct(m, nullptr, x, rows, out, ldo, narrowed);
  auto hold = widenedRows(x, rows, m.k);
  quantizedMatmul(m, static_cast<const float*>(hold->ptr), rows, out, ldo, narrowed);
}

void quantizedMatmul(const QuantizedMatrix& m, const float* x, int rows, float* out, int ldo,
                     NarrowedOutput narrowed) {
  if (rows <= 0 || m.n <= 0) return;
  if (rows <= kQmvMaxRows) return fewRowProduct(m, x, nullptr, rows, out, ldo, narrowed);
  if (const auto& table = kernelsTable(); table.gemmPanel) {
    const PanelJob job = panelJob(m, out, ldo, narrowed, table);
    return panelProducts(&job, 1, x, rows, m.k, table);
  }
  // Without an output of floats, the results are staged for the rounding at the end.
  std::shared_ptr<detail::Buffer> staged;
  if (!out) {
    staged = detail::allocate(static_cast<std::size_t>(rows) * ldo * sizeof(float));
    out = static_cast<float*>(staged->ptr);
  }
  // Larger batches: dequantise row tiles of W (in parallel) into a scratch buffer of at most
  // 32 MiB and multiply each tile with one sgemm; few large tiles keep sgemm efficient.
  const int64_t tileBytes = int64_t{32} << 20;
  const int tile = static_cast<int>(std::min<int64_t>(
      m.n, std::max<int64_t>(256, tileBytes / (static_cast<int64_t>(m.k) * 4))));
  // From the array allocator, whose cache hands the same pages back to the next product
  // instead of faulting in fresh ones each call.
  const std::size_t scratchCount = static_cast<std::size_t>(tile) * m.k;
  auto hold = detail::allocate(scratchCount * sizeof(float));
  float* scratch = static_cast<float*>(hold->ptr);
  for (int n0 = 0; n0 < m.n; n0 += tile) {
    const int n1 = std::min(m.n, n0 + tile);
    tasks::parallelFor(n0, n1, 8, [&](std::size_t a0, std::size_t a1) {
      dequantizeRows(m, static_cast<int>(a0), static_cast<int>(a1),
                     scratch + (a0 - n0) * static_cast<std::size_t>(m.k));
    });
    sgemm(false, true, rows, n1 - n0, m.k, 1.0f, x, m.k, scratch, m.k, 0.0f, out + n0, ldo);
  }
  if (narrowed.data) {
    const int64_t strides[2] = {ldo, 1};
    const int32_t shape[2] = {rows, m.n};
    copyStrided(out, Dtype::float32, strides, narrowed.data, narrowed.dtype, strides, shape, 2);
  }
}

bool denseMatmulTransposed(const float* x, int rows, const float* w, int n, int k, float* out,
                           int ldo) {
  const auto& table = kernelsTable();
  if (!table.gemmPanel) return false;
  if (rows <= 0 || n <= 0) return true;
  const int columns = table.panelColumns;
  panelProduct(n, k, x, rows, out, ldo, table.gemmPanel, columns, [&](int n0, int n1, PanelScratch& s) {
    fillPanel(w + static_cast<std::size_t>(n0) * k, n1 - n0, k, columns, s.panel);
    return static_cast<const float*>(s.panel);
  });
  return true;
}

namespace {
// The bfloat16 bits of the small integers 0..255 (exact).
uint16_t bf16Of(uint32_t code) {
  const float f = static_cast<float>(code);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return static_cast<uint16_t>(bits >> 16);
}

// A packed byte of 4-bit codes as the bfloat16 pair of its low and high nibble.
const std::array<uint32_t, 256>& nibblePairs() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) t[b] = bf16Of(b & 15u) | static_cast<uint32_t>(bf16Of(b >> 4)) << 16;
    return t;
  }();
  return table;
}

// A thread's bfloat16 panel: codes [k / 2, 32] pairs, scales and biases [groups, 32].
struct Bf16Scratch {
  std::unique_ptr<uint32_t[]> storage;
  std::size_t capacity = 0;
  uint32_t* codes = nullptr;
  float* scales = nullptr;
  float* biases = nullptr;

  void fit(int k, int groups) {
    const std::size_t c = static_cast<std::size_t>(k) / 2 * 32, s = static_cast<std::size_t>(groups) * 32;
    if (capacity < c + 2 * s) {
      capacity = c + 2 * s;
      storage.reset(new uint32_t[capacity + 16]);
    }
    auto base = reinterpret_cast<std::uintptr_t>(storage.get());
    codes = reinterpret_cast<uint32_t*>((base + 63) / 64 * 64);
    scales = reinterpret_cast<float*>(codes + c);
    biases = scales + s;
  }
};

Bf16Scratch& bf16Scratch() {
  static thread_local Bf16Scratch scratch;
  return scratch;
}

// Codes, scales and biases of weight rows [n0, n0 + cols) into the panel; rows past `cols`
// are zero.
void fillBf16Panel(const QuantizedMatrix& m, int n0, int cols, Bf16Scratch& s) {
  const int pairs = m.k / 2, groups = m.k / m.groupSize;
  const int64_t wordsPerRow = static_cast<int64_t>(m.k) * m.bits / 32;
  const auto& nibbles = nibblePairs();
  for (int j = 0; j < 32; ++j) {
    uint32_t* dst = s.codes + j;
    if (j >= cols) {
      for (int p = 0; p < pairs; ++p) dst[static_cast<std::size_t>(p) * 32] = 0;
      for (int g = 0; g < groups; ++g) s.scales[g * 32 + j] = s.biases[g * 32 + j] = 0.0f;
      continue;
    }
    const uint32_t* row = m.w + (n0 + j) * wordsPerRow;
    const auto* bytes = reinterpret_cast<const uint8_t*>(row);
    if (m.bits == 4) {
      for (int p = 0; p < pairs; ++p) dst[static_cast<std::size_t>(p) * 32] = nibbles[bytes[p]];
    } else if (m.bits == 8) {
      for (int p = 0; p < pairs; ++p) {
        dst[static_cast<std::size_t>(p) * 32] = bf16Of(bytes[2 * p]) | static_cast<uint32_t>(bf16Of(bytes[2 * p + 1])) << 16;
      }
    } else {
      for (int p = 0; p < pairs; ++p) {
        dst[static_cast<std::size_t>(p) * 32] =
            bf16Of(qcCode(row, 2 * p, m.bits)) | static_cast<uint32_t>(bf16Of(qcCode(row, 2 * p + 1, m.bits))) << 16;
      }
    }
    const int64_t first = static_cast<int64_t>(n0 + j) * groups;
    for (int g = 0; g < groups; ++g) {
      s.scales[g * 32 + j] = qcScale(m.scales, m.scaleType, first + g);
      s.biases[g * 32 + j] = qcScale(m.biases, m.scaleType, first + g);
    }
  }
}
}  // namespace

bool bf16ProductApplies(const QuantizedMatrix& m, int rows) {
  return kernelsTable().gemmBf16 && m.mode == QMode::affine && m.bits <= 8 && m.groupSize % 2 == 0 &&
         rows > kQmvMaxRows;
}

bool quantizedMatmulBf16(const QuantizedMatrix& m, const uint16_t* x, int rows, float* out, int ldo) {
  const auto fn = kernelsTable().gemmBf16;
  if (!bf16ProductApplies(m, rows)) return false;
  if (m.n <= 0) return true;
  const int groups = m.k / m.groupSize;
  std::vector<float> xsum(static_cast<std::size_t>(rows) * groups);
  tasks::parallelFor(0, static_cast<std::size_t>(rows), 16, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t i = r0; i < r1; ++i) {
      for (int g = 0; g < groups; ++g) {
        float sum = 0.0f;
        for (int c = 0; c < m.groupSize; ++c) {
          sum += qcScale(x, Dtype::bfloat16, static_cast<int64_t>(i) * m.k + g * m.groupSize + c);
        }
        xsum[i * groups + g] = sum;
      }
    }
  });
  // Tasks of one panel and up to kChunkRows rows of x, the chunks of a panel next to each other:
  // a projection of 1024 outputs has only 32 panels, too few to keep 8 or more threads evenly
  // busy, while filling a panel costs less than 1 % of multiplying it with 96 rows.
  constexpr int kChunkRows = 96;
  const std::size_t panels = (static_cast<std::size_t>(m.n) + 31) / 32;
  const std::size_t chunks = (static_cast<std::size_t>(rows) + kChunkRows - 1) / kChunkRows;
  tasks::parallelFor(0, panels * chunks, 1, [&](std::size_t t0, std::size_t t1) {
    Bf16Scratch& s = bf16Scratch();
    s.fit(m.k, groups);
    std::size_t filled = panels;  // none yet
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t p = t / chunks;
      const int n0 = static_cast<int>(p) * 32;
      const int cols = std::min(m.n - n0, 32);
      if (p != filled) fillBf16Panel(m, n0, cols, s);
      filled = p;
      const int r0 = static_cast<int>(t % chunks) * kChunkRows;
      const int r1 = std::min(rows, r0 + kChunkRows);
      fn(Bf16PanelArgs{x + static_cast<std::size_t>(r0) * m.k, m.k, r1 - r0,
                       xsum.data() + static_cast<std::size_t>(r0) * groups, groups, m.groupSize,
                       s.codes, s.scales, s.biases, out + static_cast<std::size_t>(r0) * ldo + n0, ldo,
                       cols});
    }
  });
  return true;
}

}  // namespace mx::kernels
