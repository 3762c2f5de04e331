/*
 * Turns load progress into event lines and drops repeats. The handler passes its arguments to
 * report(), which chooses a phase and percentage under the lock, and emitIfChanged() compares that
 * pair with the last one written. The cleanup reporter keeps no such state.
 */
#include "speech-helper/DownloadProgressReporter.h"

#include <algorithm>
#include <cmath>

#include "speech-helper/OutputWriter.h"

namespace orvek {

// A writer passed in is held as a plain pointer, so it must outlive the reporter; null selects the
// shared one.
DownloadProgressReporter::DownloadProgressReporter(std::string id, OutputWriter* writer)
    : id_(std::move(id)), writer_(writer ? writer : &OutputWriter::shared()) {}

ProgressHandler DownloadProgressReporter::handler() {
  // shared_from_this() throws std::bad_weak_ptr if no shared_ptr owns the reporter.
  return [self = shared_from_this()](double fraction, ProgressPhase phase) {
    self->report(fraction, phase);
  };
}

void DownloadProgressReporter::report(double fractionCompleted, ProgressPhase phase) {
  std::lock_guard guard(lock_);
  switch (phase) {
    case ProgressPhase::compiling:
      // Download reports that arrive after this return early, so they cannot pull the percentage
      // back from 100.
      preparing_ = true;
      emitIfChanged(100, "preparing");
      break;
    case ProgressPhase::listing:
      emitIfChanged(0, "downloading");
      break;
    case ProgressPhase::downloading: {
      // A fraction that is not a number has no percentage; such a report writes nothing.
      if (preparing_ || !std::isfinite(fractionCompleted)) return;
      // A fraction of 0.25 gives 50, and 0.7 gives 140, cut to 100. The clamp comes before the
      // cast because converting a double outside the range of int is undefined.
      double rounded = std::round(fractionCompleted * 200.0);  // halves away from zero
      int percentage = static_cast<int>(std::clamp(rounded, 0.0, 100.0));
      emitIfChanged(percentage, "downloading");
      break;
    }
  }
}

// Runs with `lock_` held by report(). The initial percentage of -1 equals no reported value, so
// the first pair is written.
void DownloadProgressReporter::emitIfChanged(int percentage, const std::string& phase) {
  if (percentage == lastPercentage_ && phase == lastPhase_) return;
  lastPercentage_ = percentage;
  lastPhase_ = phase;
  writer_->write(
      {{"id", id_}, {"event", "progress"}, {"phase", phase}, {"percentage", percentage}});
}

CleanupDownloadProgressReporter::CleanupDownloadProgressReporter(std::string id,
                                                                 OutputWriter* writer)
    : id_(std::move(id)), writer_(writer ? writer : &OutputWriter::shared()) {}

void CleanupDownloadProgressReporter::preparing() {
  writer_->write({{"id", id_},
                  {"event", "progress"},
                  {"component", "cleanup"},
                  {"phase", "preparing"},
                  {"percentage", 100}});
}

}  // namespace orvek
