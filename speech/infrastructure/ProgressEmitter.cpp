/*
 * Carries progress values from a producer to a listener through a locked queue. The emitter and
 * the listener share ownership of the stream, so buffered values can still be read after the
 * emitter has ended the session and dropped its references. Locks are taken emitter first, then
 * stream.
 */
#include "speech/infrastructure/ProgressEmitter.h"

#include <cmath>

namespace kelmora {

std::optional<double> ProgressStream::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !buffer_.empty() || finished_; });
  if (!buffer_.empty()) {
    const double value = buffer_.front();
    buffer_.pop_front();
    return value;
  }
  if (error_) std::rethrow_exception(error_);
  return std::nullopt;
}

std::optional<double> ProgressStream::tryNext(bool& ended) {
  std::lock_guard lock(mutex_);
  ended = false;
  if (!buffer_.empty()) {
    const double value = buffer_.front();
    buffer_.pop_front();
    return value;
  }
  // Taking the last buffered value still leaves ended false; only a later call that finds the
  // buffer empty sets it, before any rethrow.
  ended = finished_;
  if (finished_ && error_) std::rethrow_exception(error_);
  return std::nullopt;
}

void ProgressStream::yield(double value) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    buffer_.push_back(value);
  }
  // Notifying after the unlock lets a woken listener take the mutex without first blocking on this
  // thread.
  changed_.notify_all();
}

void ProgressStream::finish(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    // The first ending wins; a later one cannot replace the stored error.
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

// The caller must hold mutex_; locking it again here would deadlock, as std::mutex is not
// recursive.
std::shared_ptr<ProgressStream> ProgressEmitter::startSession() {
  if (streamStorage_) return streamStorage_;
  streamStorage_ = std::make_shared<ProgressStream>();
  continuation_ = streamStorage_;
  isActive_ = true;
  continuation_->yield(0.0);
  return streamStorage_;
}

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  if (streamStorage_) return streamStorage_;
  return startSession();
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  if (!isActive_ || !continuation_) return;
  double value = progress;
  // For example, -0.2 becomes 0.0, 1.7 becomes 1.0 and 0.4 stays.
  if (!std::isnan(value)) value = value <= 0 ? 0.0 : value > 1 ? 1.0 : value;
  continuation_->yield(value);
}

void ProgressEmitter::finishSession() {
  std::lock_guard lock(mutex_);
  if (!isActive_) return;
  if (continuation_) {
    continuation_->yield(1.0);
    continuation_->finish(nullptr);
  }
  continuation_.reset();
  // Without this reset, ensureSession() would hand out the ended stream instead of opening a new
  // one.
  streamStorage_.reset();
  isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (continuation_) continuation_->finish(std::move(error));
  continuation_.reset();
  streamStorage_.reset();
  isActive_ = false;
}

}  // namespace kelmora
