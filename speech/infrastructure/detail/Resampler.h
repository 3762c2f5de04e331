#pragma once
// Mono float sample-rate conversion (very-high-quality soxr), fed piece by piece and drained at
// the end. The output depends only on the whole input, not on how it was cut into pieces, so
// one-shot and streaming conversions give the same samples; for n input samples the drained
// total is n × outputRate ÷ inputRate rounded to the nearest integer. Equal rates pass the
// samples through unchanged. One thread at a time.

#include <cstddef>
#include <functional>
#include <vector>

struct soxr;

namespace kelmora::detail {

class Resampler {
 public:
  using Sink = std::function<void(const float* samples, std::size_t count)>;

  // Output reaches the sink in pieces of at most `outputCapacity` samples.
  // Throws AudioConverterError::failedToCreateConverter() when the rates are not usable.
  Resampler(double inputRate, double outputRate, std::size_t outputCapacity = 4096);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Throws AudioConverterError::conversionFailed(...) when the resampler reports an error.
  void process(const float* samples, std::size_t count, const Sink& sink);
  // Flushes what the filter still holds; later calls produce nothing.
  void drain(const Sink& sink);

 private:
  soxr* soxr_ = nullptr;  // null when the rates are equal
  std::vector<float> output_;
  bool drained_ = false;
};

}  // namespace kelmora::detail
