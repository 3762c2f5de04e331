#pragma once
// Turns model-loading progress into "progress" event lines for the host.
//
// DownloadProgressReporter serves one "preload": downloading reports become percentages
// (fraction x 200, since the download fills the first half of the model progress), the first
// compiling report switches it to "preparing" for good, and a line is written only when the
// (percentage, phase) pair changes. Reports may arrive on any thread; the reporter's lock is
// held while its line is written, so the lock order is reporter, then output writer.
//
// CleanupDownloadProgressReporter serves one "prepare-cleanup" and writes its single
// "preparing" event unconditionally.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvek {

class OutputWriter;

// The phase of one model progress report, as the speech package names it.
enum class ProgressPhase { listing, downloading, compiling };

// One progress report: fraction of the whole model preparation, and its phase.
using ProgressHandler = std::function<void(double fractionCompleted, ProgressPhase phase)>;

class DownloadProgressReporter : public std::enable_shared_from_this<DownloadProgressReporter> {
 public:
  explicit DownloadProgressReporter(std::string id, OutputWriter* writer = nullptr);

  void report(double fractionCompleted, ProgressPhase phase);
  // A handler that keeps this reporter alive for as long as the model loading holds it; the
  // reporter must be owned by a shared_ptr.
  ProgressHandler handler();

 private:
  void emitIfChanged(int percentage, const std::string& phase);

  const std::string id_;
  OutputWriter* writer_;
  std::mutex lock_;
  int lastPercentage_ = -1;
  std::string lastPhase_;
  bool preparing_ = false;
};

class CleanupDownloadProgressReporter {
 public:
  explicit CleanupDownloadProgressReporter(std::string id, OutputWriter* writer = nullptr);
  void preparing();

 private:
  const std::string id_;
  OutputWriter* writer_;
};

}  // namespace orvek
