/*
 * Runs mono floats through one soxr stream and hands each filled output buffer to the caller's
 * sink. A null soxr_ means equal rates, where samples bypass the filter. Call process any number
 * of times, then drain; after that drained_ makes both do nothing.
 */
#include "speech/infrastructure/detail/Resampler.h"

#include <soxr.h>

#include <cmath>
#include <string>

#include "speech/infrastructure/AudioConverterError.h"

namespace kelmora::detail {

Resampler::Resampler(double inputRate, double outputRate, std::size_t outputCapacity)
    : output_(outputCapacity == 0 ? 1 : outputCapacity) {
  // The finite test is needed as well as the sign test, since NaN <= 0 is false.
  if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate <= 0 ||
      outputRate <= 0) {
    throw AudioConverterError::failedToCreateConverter();
  }
  if (inputRate == outputRate) return;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_ = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr || soxr_ == nullptr) {
    // The destructor does not run when a constructor throws, so the handle is released here.
    soxr_delete(soxr_);
    throw AudioConverterError::failedToCreateConverter();
  }
}

Resampler::~Resampler() { soxr_delete(soxr_); }

void Resampler::process(const float* samples, std::size_t count, const Sink& sink) {
  if (count == 0 || drained_) return;
  if (soxr_ == nullptr) {
    sink(samples, count);
    return;
  }
  // One call may fill output_ before it has used all the input, so the rest is offered again.
  while (count > 0) {
    std::size_t used = 0, produced = 0;
    soxr_error_t error =
        soxr_process(soxr_, samples, count, &used, output_.data(), output_.size(), &produced);
    if (error != nullptr) throw AudioConverterError::conversionFailed(std::string(error));
    // Without this check such a call would repeat forever.
    if (used == 0 && produced == 0) {
      throw AudioConverterError::conversionFailed(std::string("the resampler made no progress"));
    }
    if (produced > 0) sink(output_.data(), produced);
    samples += used;
    count -= used;
  }
}

void Resampler::drain(const Sink& sink) {
  if (drained_) return;
  drained_ = true;
  if (soxr_ == nullptr) return;
  for (;;) {
    std::size_t produced = 0;
    // A null input tells soxr that the input has ended.
    soxr_error_t error =
        soxr_process(soxr_, nullptr, 0, nullptr, output_.data(), output_.size(), &produced);
    if (error != nullptr) throw AudioConverterError::conversionFailed(std::string(error));
    if (produced == 0) break;
    sink(output_.data(), produced);
  }
}

}  // namespace kelmora::detail
