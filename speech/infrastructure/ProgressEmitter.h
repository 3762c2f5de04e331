#pragma once
// Progress of one long transcription as a stream of fractions in [0, 1].
//
//   ProgressEmitter emitter;
//   auto stream = emitter.ensureSession();   // has received 0.0
//   emitter.report(0.4);                     // clamped to [0, 1]
//   emitter.finishSession();                 // sends 1.0 and ends the stream
//   while (auto value = stream->next()) { ... }   // 0.0, 0.4, 1.0, then none
//
// The emitter's operations run one at a time (one mutex); sending never waits for the
// listener, the stream buffers without limit. A stream ended by failSession() throws that
// error from next() once its buffered values are taken.

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace kelmora {

class ProgressStream {
 public:
  // The next value, waiting for one; none once the stream has ended normally. Rethrows the
  // session's error once the values before it have been taken.
  std::optional<double> next();
  // The next value if one is buffered or the stream has ended; never waits.
  std::optional<double> tryNext(bool& ended);

 private:
  friend class ProgressEmitter;
  void yield(double value);
  void finish(std::exception_ptr error);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<double> buffer_;
  bool finished_ = false;
  std::exception_ptr error_;
};

class ProgressEmitter {
 public:
  ProgressEmitter() = default;

  // The stream of the open session, opening one (which receives 0.0) when there is none.
  std::shared_ptr<ProgressStream> ensureSession();
  // Sends `progress` clamped to [0, 1] (NaN passes unchanged) while a session is open.
  void report(double progress);
  // Sends 1.0 and ends the open session normally; nothing when idle.
  void finishSession();
  // Ends the open session with `error`; nothing when idle.
  void failSession(std::exception_ptr error);

 private:
  std::shared_ptr<ProgressStream> startSession();

  std::mutex mutex_;
  std::shared_ptr<ProgressStream> continuation_;  // the producer side of the open stream
  std::shared_ptr<ProgressStream> streamStorage_;
  bool isActive_ = false;
};

}  // namespace kelmora
