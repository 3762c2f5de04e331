/*
 * Checks how AudioStream cuts written samples into overlapping timed chunks, by polling and
 * through callbacks. Most streams come from one helper that gives 16,000-sample chunks advancing
 * by 8,000, so expected indices and times follow by arithmetic. Input is a ramp in which each
 * sample equals its position, so a lost, repeated or shifted sample shows up as a wrong value. The
 * last two tests bring in other threads, one through an asynchronous callback and one with a
 * writer beside a poller.
 */
#include "speech/infrastructure/AudioStream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/testing/ExpectThrow.h"
#include "speech/infrastructure/tests/TestAudio.h"

using kelmora::AudioStream;
using kelmora::AudioStreamError;
using Chunking = kelmora::AudioStreamChunkingStrategy;
using Startup = kelmora::AudioStreamStartupStrategy;

namespace {

// 0, 1, 2, ... from `first`, so a chunk's values tell where it came from.
std::vector<float> ramp(std::size_t n, float first = 0) {
  std::vector<float> s(n);
  // Each step adds 1.0f, which float represents exactly up to 16,777,216. The longest ramp here
  // ends at 191,999, so chunks can be compared with == and need no tolerance.
  std::iota(s.begin(), s.end(), first);
  return s;
}

// At 16 kHz, 1.0 s is 16,000 samples and 0.5 s is 8,000. The buffer capacity is left unset, and
// the overflow numbers below rely on the resulting 24,000 samples.
AudioStream::Configuration config(Chunking chunking, Startup startup, double start = 10.0) {
  return {.chunkDuration = 1.0, .chunkSkip = 0.5, .streamStartTime = start,
          .chunkingStrategy = chunking, .startupStrategy = startup, .sampleRate = 16000};
}

}  // namespace

TEST(AudioStreamTest, SizesAndConstructionErrors) {
  AudioStream stream(config(Chunking::useFixedSkip, Startup::waitForFullChunk));
  EXPECT_EQ(stream.chunkSize(), 16000);
  EXPECT_EQ(stream.skipSize(), 8000);
  EXPECT_EQ(stream.capacity(), 24000);
  EXPECT_EQ(stream.overlapSize(), 8000);
  EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.5);
  // Without a skip the stream advances by a whole chunk: 2.0 s gives 32,000 samples, so chunks do
  // not overlap.
  EXPECT_EQ(AudioStream({.chunkDuration = 2.0}).skipSize(), 32000);

  struct Case {
    AudioStream::Configuration c;
    AudioStreamError error;
  };
  // Two rows break two rules at once and so fix the order of the checks. A chunk of 0.4 samples
  // with a zero skip reports the duration, and a skip longer than the chunk is reported before the
  // small buffer.
  const std::vector<Case> cases = {
      {{.chunkDuration = 1.0, .chunkSkip = 0.0}, AudioStreamError::invalidChunkSkip()},
      {{.chunkDuration = 1.0, .chunkSkip = 1.5}, AudioStreamError::invalidChunkSkip()},
      {{.chunkDuration = 0.4 / 16000, .chunkSkip = 0.0}, AudioStreamError::invalidChunkDuration()},
      {{.chunkDuration = 1.0, .bufferCapacitySeconds = 0.5}, AudioStreamError::bufferTooSmall()},
      {{.chunkDuration = 1.0, .chunkSkip = 2.0, .bufferCapacitySeconds = 0.5},
       AudioStreamError::invalidChunkSkip()},
  };
  for (const auto& c : cases) {
    try {
      AudioStream s(c.c);
      // Reached only when the constructor accepts a bad configuration, as a throw jumps straight
      // to the handler.
      ADD_FAILURE() << "no error for " << c.error.what();
    } catch (const AudioStreamError& e) {
      EXPECT_TRUE(e == c.error) << e.what();
    }
  }
  orvek::testing::expectThrowWhat<AudioStreamError>(
      [] { AudioStream s({.chunkDuration = 1.0, .bufferCapacitySeconds = 0.5}); }, "bufferTooSmall");
}

TEST(AudioStreamTest, StartupStrategiesFormTheFirstChunks) {
  AudioStream silent(config(Chunking::useFixedSkip, Startup::startSilent));
  // Half a chunk of silence is already counted, so 8,000 real samples complete the first chunk and
  // 7,999 do not. The ramp starts at 1 to keep real audio distinct from the zeros.
  silent.write(ramp(7999, 1));
  EXPECT_FALSE(silent.hasNewChunk());
  silent.write(ramp(1, 8000));
  auto chunk = silent.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  // The silence lies before the stream's start: 10.0 - 8000 / 16000 = 9.5.
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.5);
  std::vector<float> want(8000, 0.0f);
  const auto audio = ramp(8000, 1);
  want.insert(want.end(), audio.begin(), audio.end());
  EXPECT_EQ(chunk->chunk, want);

  AudioStream ramping(config(Chunking::useFixedSkip, Startup::rampUpChunkSize));
  std::vector<AudioStream::Chunk> got;
  ramping.bind([&](const std::vector<float>& s, double t) { got.push_back({s, t}); });
  // One write of 24,000 samples releases three chunks: 0 to 7,999 at half size, 0 to 15,999, then
  // 8,000 to 23,999. The first two both begin at sample 0, hence the same start time of 10.0.
  ramping.write(ramp(24000));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].chunk, ramp(8000));
  EXPECT_DOUBLE_EQ(got[0].chunkStartTime, 10.0);
  EXPECT_EQ(got[1].chunk, ramp(16000));
  EXPECT_DOUBLE_EQ(got[1].chunkStartTime, 10.0);
  EXPECT_EQ(got[2].chunk, ramp(16000, 8000));
  EXPECT_DOUBLE_EQ(got[2].chunkStartTime, 10.5);
}

TEST(AudioStreamTest, OverflowDropsTheOldestAudio) {
  AudioStream fixed(config(Chunking::useFixedSkip, Startup::waitForFullChunk));
  // 40,000 samples into room for 24,000 drop the first 16,000, which moves the buffer's start by
  // one second to 11.0.
  fixed.write(ramp(40000));
  EXPECT_EQ(fixed.writeIndex(), 24000);
  EXPECT_DOUBLE_EQ(fixed.bufferStartTime(), 11.0);
  auto chunk = fixed.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk, ramp(16000, 16000));
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 11.0);
  chunk = fixed.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk, ramp(16000, 24000));
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 11.5);
  EXPECT_FALSE(fixed.readChunkIfAvailable());  // 8,000 left

  // The most recent strategy jumps to the newest full chunk: 40,000 - 16,000 = 24,000, and 10.0 +
  // 24000 / 16000 = 11.5.
  AudioStream recent(config(Chunking::useMostRecent, Startup::waitForFullChunk));
  recent.write(ramp(40000));
  chunk = recent.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk, ramp(16000, 24000));
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 11.5);
  EXPECT_EQ(recent.writeIndex(), 8000);  // exactly the overlap is kept
  // 8,000 kept plus 3,000 new is 11,000, still short of a chunk.
  recent.write(ramp(3000, 40000));
  EXPECT_FALSE(recent.hasNewChunk());
  // 63,000 samples have now been written in total, so the newest chunk starts at 63,000 - 16,000 =
  // 47,000.
  recent.write(ramp(20000, 43000));  // the consumer fell behind: only the newest chunk
  chunk = recent.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk, ramp(16000, 47000));
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.0 + 47000.0 / 16000);
}

TEST(AudioStreamTest, TimestampsFillGapsAndRewind) {
  AudioStream stream(config(Chunking::useFixedSkip, Startup::waitForFullChunk, 0.0));
  stream.write(ramp(1000, 1));
  // Appended directly these would end at 2,000 samples = 0.125 s; 0.1 s later leaves a gap.
  stream.write(ramp(1000, 5001), 0.225);
  // The timestamp marks the end of the written samples, not their start. The 0.1 s gap becomes
  // 1,600 zeros, and 3,600 samples end at exactly 0.225 s.
  EXPECT_EQ(stream.writeIndex(), 1000 + 1600 + 1000);
  // Ending 0.1 s earlier than appending would: the newest 1,600 samples are overwritten.
  stream.write(ramp(2000, 9001), 0.225 + 0.125 - 0.1);
  EXPECT_EQ(stream.writeIndex(), 3600 - 1600 + 2000);
  // Brings the total from 4,000 to 16,000, exactly one chunk, so the whole edited timeline can be
  // compared at once.
  stream.write(ramp(12000, 20001));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  // The first 1,000 samples, 1,000 of the zeros (the rest was overwritten), then the others.
  std::vector<float> want(16000, 0.0f);
  for (int i = 0; i < 1000; ++i) want[std::size_t(i)] = float(1 + i);
  for (int i = 0; i < 2000; ++i) want[std::size_t(2000 + i)] = float(9001 + i);
  for (int i = 0; i < 12000; ++i) want[std::size_t(4000 + i)] = float(20001 + i);
  EXPECT_EQ(chunk->chunk, want);

  // Rewinding past the buffer's start moves the start time back.
  AudioStream early(config(Chunking::useFixedSkip, Startup::waitForFullChunk, 1.0));
  // 800 samples last 0.05 s, so audio ending at 0.5 begins at 0.45, which is 1.0 - 0.55.
  early.write(ramp(800), 0.5);
  EXPECT_EQ(early.writeIndex(), 800);
  EXPECT_DOUBLE_EQ(early.bufferStartTime(), 1.0 - 0.55);
}

TEST(AudioStreamTest, CallbacksReceiveChunksOnTheWritersThread) {
  AudioStream stream(config(Chunking::useFixedSkip, Startup::waitForFullChunk));
  std::vector<AudioStream::Chunk> got;
  stream.bind([&](const std::vector<float>& s, double t) { got.push_back({s, t}); });
  const auto audio = ramp(40000);
  for (std::size_t at = 0; at < audio.size(); at += 3000) {
    // Pieces of 3,000 do not line up with the 8,000-sample skip, so chunks complete in the middle
    // of a write. The last piece holds only 1,000.
    stream.write(std::span<const float>(audio).subspan(at, std::min<std::size_t>(3000, audio.size() - at)));
  }
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].chunk, ramp(16000, float(8000 * i)));
    EXPECT_DOUBLE_EQ(got[i].chunkStartTime, 10.0 + 0.5 * double(i));
  }

  // An empty write delivers nothing, even with a chunk pending; the next write does.
  AudioStream pending(config(Chunking::useFixedSkip, Startup::waitForFullChunk));
  pending.write(ramp(16000));
  int calls = 0;
  pending.bind([&](const std::vector<float>&, double) { ++calls; });
  pending.write(std::vector<float>{});
  EXPECT_EQ(calls, 0);
  // 16,001 samples hold one chunk; the 8,001 left after the skip are too few for a second call.
  pending.write(ramp(1));
  EXPECT_EQ(calls, 1);

  // A failing callback ends the write; the chunk after it stays buffered.
  AudioStream failing(config(Chunking::useFixedSkip, Startup::waitForFullChunk));
  failing.bind([](const std::vector<float>&, double) { throw std::runtime_error("consumer"); });
  // 24,000 samples hold exactly two chunks, and the throw comes during delivery of the first.
  EXPECT_THROW(failing.write(ramp(24000)), std::runtime_error);
  EXPECT_TRUE(failing.hasNewChunk());
  failing.unbind();
  ASSERT_TRUE(failing.readChunkIfAvailable());

  // A callback may unbind itself: the second ready chunk is left for polling.
  AudioStream once(config(Chunking::useFixedSkip, Startup::rampUpChunkSize));
  calls = 0;
  // The counter is raised before unbind(), so nothing captured is touched once the handler has
  // been released.
  once.bind([&](const std::vector<float>&, double) {
    ++calls;
    once.unbind();
  });
  once.write(ramp(16000));
  EXPECT_EQ(calls, 1);
  // The result of the function comes back in an optional, so an empty one would mean that no chunk
  // was ready.
  const auto size = once.withChunkIfAvailable([](const std::vector<float>& s, double) { return s.size(); });
  EXPECT_EQ(size, std::optional<std::size_t>(16000));

  AudioStream collections(config(Chunking::useFixedSkip, Startup::waitForFullChunk));
  std::deque<float> last;
  collections.bindCollection<std::deque<float>>([&](const std::deque<float>& d, double) { last = d; });
  const auto audio16k = ramp(16000);
  collections.writeCollection(std::deque<float>(audio16k.begin(), audio16k.end()));
  EXPECT_EQ(last.size(), 16000u);
  EXPECT_EQ(last.back(), 15999.0f);
}

TEST(AudioStreamTest, AsynchronousConsumersAndPcmBuffers) {
  AudioStream stream(config(Chunking::useFixedSkip, Startup::waitForFullChunk));
  std::mutex m;
  std::condition_variable cv;
  std::vector<double> starts;
  // The callback can run on another thread, so the mutex guards the list and the notification
  // wakes the waiting test.
  stream.bindAsync([&](std::vector<float> s, double t) {
    std::lock_guard lock(m);
    EXPECT_EQ(s.size(), 16000u);
    starts.push_back(t);
    cv.notify_all();
  });
  // Stereo 16-bit at 48 kHz, converted to mono at the stream's 16 kHz.
  const std::uint32_t frames = 72000;
  kelmora::AudioPcmBuffer buffer(
      *kelmora::AudioFormat::make(kelmora::AudioCommonFormat::pcmFormatInt16, 48000, 2, false), frames);
  const auto tone = testaudio::sine(440, 48000, frames, 0.5);
  for (std::uint32_t i = 0; i < frames; ++i) {
    buffer.int16ChannelData(0)[i] = buffer.int16ChannelData(1)[i] = std::int16_t(tone[i] * 32767);
  }
  buffer.setFrameLength(frames);
  stream.write(buffer);  // 24,000 samples: chunks at 10.0 and 10.5
  std::unique_lock lock(m);
  // The predicate is tested before waiting, so notifications that came earlier are not missed.
  // Sorting afterwards lets the two callbacks finish in either order.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() == 2; }));
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<double>{10.0, 10.5}));
}

TEST(AudioStreamTest, AWriterAndAPollerOnTwoThreadsLoseNothing) {
  AudioStream::Configuration c = config(Chunking::useFixedSkip, Startup::waitForFullChunk, 0.0);
  c.bufferCapacitySeconds = 30.0;  // room enough that nothing overflows
  AudioStream stream(c);
  const std::size_t total = 16000 * 12;
  std::thread writer([&] {
    const auto audio = ramp(total);
    // 1,234 does not divide the chunk or the skip, so piece borders fall at changing places within
    // the chunks.
    for (std::size_t at = 0; at < total; at += 1234) {
      stream.write(std::span<const float>(audio).subspan(at, std::min<std::size_t>(1234, total - at)));
    }
  });
  std::vector<AudioStream::Chunk> got;
  // The first chunk needs 16,000 samples and each later one 8,000 more: (192,000 - 16,000) / 8,000
  // + 1 = 23.
  const std::size_t expected = (total - 16000) / 8000 + 1;
  while (got.size() < expected) {
    if (auto chunk = stream.readChunkIfAvailable()) got.push_back(std::move(*chunk));
  }
  writer.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].chunk, ramp(16000, float(8000 * i))) << i;
    ASSERT_DOUBLE_EQ(got[i].chunkStartTime, 0.5 * double(i));
  }
}
