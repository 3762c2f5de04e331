#include "speech/infrastructure/ProgressEmitter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/testing/ExpectThrow.h"

namespace kelmora {
namespace {

std::vector<double> drain(ProgressStream& stream) {
  std::vector<double> values;
  while (auto v = stream.next()) values.push_back(*v);
  return values;
}

TEST(ProgressEmitterTest, SessionSendsZeroReportsClampedThenOne) {
  ProgressEmitter emitter;
  emitter.report(0.5);  // no session: nothing
  emitter.finishSession();
  emitter.failSession(std::make_exception_ptr(std::runtime_error("x")));
  auto stream = emitter.ensureSession();
  EXPECT_EQ(emitter.ensureSession(), stream);  // joins the open session, sends nothing
  emitter.report(-0.2);
  emitter.report(0.25);
  emitter.report(1.7);
  std::thread finisher([&] { emitter.finishSession(); });
  EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.0, 0.25, 1.0, 1.0}));
  finisher.join();

  auto next = emitter.ensureSession();  // a fresh session starts again at 0.0
  EXPECT_NE(next, stream);
  bool ended = true;
  EXPECT_EQ(next->tryNext(ended), 0.0);
  EXPECT_EQ(next->tryNext(ended), std::nullopt);
  EXPECT_FALSE(ended);
}

TEST(ProgressEmitterTest, FailedSessionEndsWithItsError) {
  ProgressEmitter emitter;
  auto stream = emitter.ensureSession();
  emitter.report(0.3);
  emitter.failSession(std::make_exception_ptr(std::runtime_error("chunk failed")));
  emitter.report(0.9);  // idle again: dropped
  EXPECT_EQ(stream->next(), 0.0);
  EXPECT_EQ(stream->next(), 0.3);
  orvek::testing::expectThrowWhat<std::runtime_error>([&] { stream->next(); }, "chunk failed");
}

}  // namespace
}  // namespace kelmora
