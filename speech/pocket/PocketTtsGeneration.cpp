// Flow decoding and the frame loop shared by streaming and batch synthesis.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "speech/infrastructure/AudioWAV.h"
#include "speech/kokoro/AudioPostProcessor.h"
#include "speech/pocket/AudioFrameStream.h"
#include "speech/pocket/PocketTtsModelStore.h"
#include "speech/pocket/PocketTtsSession.h"
#include "speech/pocket/PocketTtsSynthesizer.h"
#include "speech/pocket/detail/PocketTtsGenerator.h"

namespace kelmora {

namespace {

using S = PocketTtsSynthesizer;

std::string fixed2(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The steady clock is not moved by changes to the system time, so the durations cannot turn
// negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

PocketTtsModelStore& requireStore(const S::Context& context) {
  if (!context.modelStore) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  return *context.modelStore;
}

// The shared pointer keeps the constants alive for the caller even if the store lets go of its
// own.
std::shared_ptr<const PocketTtsConstantsBundle> requireConstants(PocketTtsModelStore& store) {
  auto bundle = store.constantsBundle();
  if (!bundle) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
  return bundle;
}

// The models, then the repository folder, in the order the errors are reported.
pocket::detail::Generator makeGenerator(PocketTtsModelStore& store, std::shared_ptr<const PocketTtsConstantsBundle> bundle,
                                        PocketTtsVoiceData voice, float temperature, std::uint64_t seed) {
  // Braced initializers are evaluated in written order, so the store is asked for the four models
  // in this sequence and the first one that fails decides the error. The repository folder is
  // asked for only afterwards.
  pocket::detail::Generator g{.constants = std::move(bundle),
                              .voiceData = std::move(voice),
                              .condModel = store.condStep(),
                              .stepModel = store.flowlmStep(),
                              .flowModel = store.flowDecoder(),
                              .mimiModel = store.mimiDecoder(),
                              .mimiState = {},
                              .bosEmb = nullptr,
                              .rng = SeededRNG(seed),
                              .temperature = temperature};
  const auto repo = store.repoDir();
  g.mimiState = S::loadMimiInitialState(repo);
  // Read through g.constants, because the bundle parameter has been moved from by now.
  g.bosEmb = S::createBosEmbedding(g.constants->bosEmbedding);
  return g;
}

// Post-processing of the joined samples at 24,000 Hz: the rumble high-pass and the 6 kHz
// shelf at -3 dB. The filters are the Kokoro engine's; until they are part of this build a
// request for them fails rather than returning unfiltered audio.
// The rumble high-pass and the 6 kHz shelf at -3 dB, no high-frequency smoothing.
void applyDeEssing(std::vector<float>& samples) {
  AudioPostProcessor::applyTtsPostProcessing(samples, static_cast<float>(PocketTtsConstants::audioSampleRate), -3.0f, false);
}

// Synthesizes the whole text on the calling thread. The voice comes as a function so that it is
// fetched only after the store and constants have been found; a missing store is thus reported
// before an unknown voice.
S::SynthesisResult runBatch(const S::Context& context, const std::string& text,
                            const std::function<PocketTtsVoiceData(PocketTtsModelStore&)>& voice, float temperature,
                            std::optional<std::uint64_t> seed, bool deEss, const std::string& entryLine) {
  auto& store = requireStore(context);
  S::logger().info(entryLine);
  auto bundle = requireConstants(store);
  auto voiceData = voice(store);
  const auto chunks = S::chunkText(text, bundle->tokenizer, PocketTtsConstants::maxTokensPerChunk);
  S::logger().info("Split into " + std::to_string(chunks.size()) + " chunk(s)");
  // The optional keeps a seed of 0 apart from no seed. A given seed makes the noise repeatable;
  // otherwise the system supplies one.
  const std::uint64_t actualSeed = seed ? *seed : SeededRNG::systemSeed();
  // One generator serves all chunks, so its random numbers and audio decoder state run on from
  // chunk to chunk. Their order therefore affects the result.
  auto g = makeGenerator(store, std::move(bundle), std::move(voiceData), temperature, actualSeed);

  const auto start = std::chrono::steady_clock::now();
  std::vector<float> samples;
  std::int64_t frames = 0;
  std::optional<std::int64_t> eosStep;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Overwritten by each chunk: the result reports the last chunk's end step, counted from that
    // chunk's start, and none if it ran to its frame limit. No token is passed, so a batch is not
    // stopped between frames.
    eosStep = pocket::detail::generateChunk(g, chunks[i], i, chunks.size(), pocket::detail::LogStyle::batch, nullptr,
                                            [&](std::vector<float> frame, std::int64_t) {
                                              samples.insert(samples.end(), frame.begin(), frame.end());
                                              ++frames;
                                            });
  }
  S::logger().info("Generated " + std::to_string(frames) + " frames in " + fixed2(secondsSince(start)) + "s");
  // Runs before the WAV is built, so the encoded audio and the returned samples are both filtered.
  if (deEss) applyDeEssing(samples);
  auto audio = AudioWAV::data(samples, PocketTtsConstants::audioSampleRate);
  // 48,000 samples at 24 kHz are logged as "2.00s", which is 25 frames of 1920.
  S::logger().info("Audio duration: " + fixed2(static_cast<double>(samples.size()) / PocketTtsConstants::audioSampleRate) + "s");
  return {.audio = std::move(audio), .samples = std::move(samples), .frameCount = frames, .eosStep = eosStep};
}

std::unique_ptr<AudioFrameStream> startStream(pocket::detail::Generator g, std::vector<std::string> chunks) {
  // The generator must outlive this function, since the callback runs on the stream's thread.
  // By-value captures of a lambda are const; going through the pointer still lets generateChunk
  // advance the random numbers and decoder state.
  auto shared = std::make_shared<pocket::detail::Generator>(std::move(g));
  return AudioFrameStream::start([shared, chunks = std::move(chunks)](AudioFrameStream::Producer& out,
                                                                      const tasks::CancellationToken& token) {
    const auto count = static_cast<std::int64_t>(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // Checked before each chunk as well, so a cancel skips the next prefill. Returning ends the
      // stream normally.
      if (token.isCancelled()) return;
      pocket::detail::generateChunk(*shared, chunks[i], i, chunks.size(), pocket::detail::LogStyle::stream, &token,
                                    [&](std::vector<float> frame, std::int64_t step) {
                                      // The frame index restarts at 0 with every chunk; only
                                      // together with the chunk index does it identify a frame.
                                      out.yield({.samples = std::move(frame),
                                                 .frameIndex = step,
                                                 .chunkIndex = static_cast<std::int64_t>(i),
                                                 .chunkCount = count,
                                                 .utteranceIndex = std::nullopt});
                                    });
    }
  });
}

// Everything up to startStream runs on the caller's thread, so a missing store, model or voice
// throws from this call. Errors raised while generating a chunk come out of the stream's next()
// instead. The preparation mirrors runBatch.
std::unique_ptr<AudioFrameStream> runStreaming(const S::Context& context, const std::string& text,
                                               const std::function<PocketTtsVoiceData(PocketTtsModelStore&)>& voice,
                                               float temperature, std::optional<std::uint64_t> seed,
                                               const std::string& entryLine, bool logChunkCount) {
  auto& store = requireStore(context);
  S::logger().info(entryLine);
  auto bundle = requireConstants(store);
  auto voiceData = voice(store);
  auto chunks = S::chunkText(text, bundle->tokenizer, PocketTtsConstants::maxTokensPerChunk);
  const std::uint64_t actualSeed = seed ? *seed : SeededRNG::systemSeed();
  auto g = makeGenerator(store, std::move(bundle), std::move(voiceData), temperature, actualSeed);
  if (logChunkCount) S::logger().info("Streaming " + std::to_string(chunks.size()) + " chunk(s)");
  return startStream(std::move(g), std::move(chunks));
}

}  // namespace

namespace pocket::detail {

// Returns how many frames a chunk may generate, given that voice, text and generated frames share
// one cache of 512 positions, one position per frame.
std::int64_t framesWithinCache(std::int64_t prefilled, std::int64_t maxFrames, std::size_t chunkNumber) {
  constexpr std::int64_t positions = PocketTtsConstants::kvCacheMaxLen;
  // Exactly 512 filled positions are accepted and leave room for 0 frames; 513 throw.
  if (prefilled > positions) {
    throw PocketTTSError::processingFailed("Chunk " + std::to_string(chunkNumber) + " needs " + std::to_string(prefilled) +
                                           " cache positions for its voice and text; the cache holds " +
                                           std::to_string(positions));
  }
  // With 125 voice frames and 50 tokens, 337 positions are left: a limit of 400 becomes 337 and
  // one of 300 stays.
  if (maxFrames > positions - prefilled) {
    S::logger().warning("Chunk " + std::to_string(chunkNumber) + " frames capped at " + std::to_string(positions - prefilled) +
                        " of " + std::to_string(maxFrames) + ": the cache is full after that");
    return positions - prefilled;
  }
  return maxFrames;
}

// Speaks one chunk. The cache is filled with the voice and then the text; after that each step
// predicts an output, turns it into a latent, decodes that to audio for the sink and feeds the
// latent into the next step. The cache is new for each chunk, whereas the random numbers and
// decoder state in g continue. Returns the step at which the end was detected, or none if the
// frame limit or a cancel came first.
std::optional<std::int64_t> generateChunk(Generator& g, const std::string& chunk, std::size_t index, std::size_t count,
                                          LogStyle style, const tasks::CancellationToken* token, const FrameSink& sink,
                                          const PocketTtsSynthesizer::KVCacheState* voiceSnapshot) {
  const std::string number = std::to_string(index + 1);
  const auto normalized = S::normalizeText(chunk);
  // Batch and stream lines count chunks from 1; session lines give the 0-based index.
  const std::string prefix = style == LogStyle::stream    ? "Stream chunk " + number
                             : style == LogStyle::session ? "Session chunk " + std::to_string(index)
                                                          : "Chunk " + number;
  S::logger().info(prefix + (style == LogStyle::session ? "" : "/" + std::to_string(count)) + ": '" + normalized.text + "'");
  // Text that normalizes to nothing skips the tokenizer and goes on with no ids.
  const std::vector<int> ids = normalized.text.empty() ? std::vector<int>{} : g.constants->tokenizer.encode(normalized.text);
  const auto embeddings = S::embedTokens(ids, *g.constants);
  // A session's voice is already in its snapshot, so the count is read from the first position
  // entry there instead of from voiceData.
  const std::int64_t voicePositions =
      voiceSnapshot ? static_cast<std::int64_t>(voiceSnapshot->positions.at(0)->valueAt(0)) : g.voiceData.promptLength;
  const std::int64_t prefilled = voicePositions + static_cast<std::int64_t>(ids.size());
  // Checked before the prefill, so a chunk that cannot fit fails before any model runs. The
  // estimate uses the chunk as given, not its normalized text.
  const std::int64_t maxFrames = framesWithinCache(prefilled, S::estimateMaxFrames(chunk), index + 1);
  const auto prefillStart = std::chrono::steady_clock::now();
  // The snapshot is cloned because the session needs it unchanged for its next chunk; only the
  // text is prefilled on top. Without a snapshot, voice and text are both prefilled here.
  S::KVCacheState state = voiceSnapshot ? S::prefillKVCacheText(S::cloneKVCacheState(*voiceSnapshot), embeddings, *g.condModel)
                                        : S::prefillKVCache(g.voiceData, embeddings, *g.condModel);
  if (style == LogStyle::batch) {
    S::logger().info("Chunk " + number + " prefill: " + fixed2(secondsSince(prefillStart)) + "s (" +
                     std::to_string(ids.size()) + " tokens)");
  }
  // Counted from the detection step. With framesAfterEos = 1 the distance is 3: an end found at
  // step 40 still yields frames 40, 41 and 42, and the loop stops at 43.
  const std::int64_t stopDistance = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
  // The first step has no earlier latent, so it gets a sequence of NaN; each later step gets the
  // latent made just before it.
  auto sequence = S::createNaNSequence();
  std::optional<std::int64_t> eosStep;
  for (std::int64_t step = 0; step < maxFrames; ++step) {
    // Leaves the loop without throwing, so frames already given to the sink stand.
    if (token && token->isCancelled()) break;
    const auto result = S::runFlowLMStep(sequence, g.bosEmb, state, *g.stepModel);
    // Only the first crossing of the threshold counts; later ones must not push the stopping point
    // back.
    if (result.eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
      eosStep = step;
      S::logger().info(prefix + " EOS at step " + std::to_string(step));
    }
    // Tested after the model step but before decoding, so the stopping step produces no frame and
    // draws no random numbers.
    if (eosStep && step >= *eosStep + stopDistance) break;
    const auto latent = S::flowDecode(result.transformerOut, PocketTtsConstants::numLsdSteps, g.temperature, *g.flowModel, g.rng);
    sink(S::runMimiDecoder(latent, g.mimiState, *g.mimiModel), step);
    sequence = S::createSequenceFromLatent(latent);
    if (style == LogStyle::batch && step % 20 == 0) S::logger().info("Chunk " + number + " step " + std::to_string(step) + "...");
  }
  return eosStep;
}

}  // namespace pocket::detail

// Makes the latent of one frame: it draws 32 Gaussian values, scales them by the square root of
// the temperature and moves them along the model's velocities in numSteps equal steps from time 0
// to 1.
std::vector<float> PocketTtsSynthesizer::flowDecode(const Array& transformerOut, int numSteps, float temperature,
                                                    const coreml::MLModel& model, SeededRNG& rng) {
  // 0x40C90FDA: one unit in the last place below the float nearest 2π.
  constexpr std::uint32_t kTwoPiBits = 0x40C90FDAu;
  float twoPi;
  std::memcpy(&twoPi, &kTwoPiBits, sizeof twoPi);
  // At temperature 0 the scale is 0 and the start is all zeros, though the random numbers are
  // still drawn.
  const float scale = sqrtf(temperature);
  std::vector<float> x(PocketTtsConstants::latentDim);
  for (auto& value : x) {
    // r1 is drawn before r2; swapping them would change the output for a given seed. Each value
    // takes two draws, so a frame takes 64.
    const float r1 = static_cast<float>(rng.nextUniformInteger()), r2 = static_cast<float>(rng.nextUniformInteger());
    // The logarithm of 0 would make the radius infinite; with the added term it stays near 14.4 at
    // most.
    const float u1 = r1 * 0x1p-24f + 0x1p-149f;  // never 0: the smallest subnormal at r1 = 0
    const float u2 = r2 * 0x1p-24f;
    // Box-Muller transform, cosine half only. With u1 = 0.5 and u2 = 0 the radius is 1.177 and the
    // cosine 1; at temperature 0.7 the value becomes 1.177 * 0.837 = 0.985.
    const float radius = sqrtf(-2.0f * logf(u1));
    const float angle = u2 * twoPi;
    const float normal = radius * cosf(angle);
    value = scale * normal;
  }
  const auto flat = reshapeToFlat(*transformerOut, PocketTtsConstants::transformerDim);
  // Without steps the scaled noise is the result; returning here also avoids dividing by zero
  // below.
  if (numSteps <= 0) return x;
  const float dt = 1.0f / static_cast<float>(numSteps);
  for (int i = 0; i < numSteps; ++i) {
    // With 8 steps dt is 0.125, and i = 3 covers 0.375 to 0.5. Multiplying by the index avoids the
    // rounding error that repeated adding would build up.
    const float s = dt * static_cast<float>(i), t = dt * static_cast<float>(i + 1);
    // The velocity is computed for the whole vector before any value moves, so all 32 values
    // advance from the same point.
    const auto v = runFlowDecoderStep(flat, x, s, t, model);
    for (std::size_t j = 0; j < x.size(); ++j) {
      const float step = v[j] * dt;
      x[j] = x[j] + step;
    }
  }
  return x;
}

std::unique_ptr<AudioFrameStream> PocketTtsSynthesizer::synthesizeStreaming(const Context& context, const std::string& text,
                                                                            const std::string& voice, float temperature,
                                                                            std::optional<std::uint64_t> seed) {
  // The lambda refers to the voice name by reference, which holds because runStreaming calls it
  // before returning.
  return runStreaming(
      context, text, [&](PocketTtsModelStore& store) { return store.voiceData(voice); }, temperature, seed,
      "PocketTTS streaming synthesis: '" + text + "'", true);
}

std::unique_ptr<AudioFrameStream> PocketTtsSynthesizer::synthesizeStreaming(const Context& context, const std::string& text,
                                                                            const PocketTtsVoiceData& voiceData,
                                                                            float temperature,
                                                                            std::optional<std::uint64_t> seed) {
  // The lambda returns a copy, so the caller may drop its voice data while the stream is still
  // running. A voice and text too long for the cache show up only when the stream is read.
  return runStreaming(
      context, text, [&](PocketTtsModelStore&) { return voiceData; }, temperature, seed,
      "PocketTTS streaming synthesis with custom voice: '" + text + "'", false);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const Context& context, const std::string& text,
                                                                       const std::string& voice, float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss) {
  return runBatch(
      context, text, [&](PocketTtsModelStore& store) { return store.voiceData(voice); }, temperature, seed, deEss,
      "PocketTTS synthesizing: '" + text + "'");
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(const Context& context, const std::string& text,
                                                                       const PocketTtsVoiceData& voiceData, float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss) {
  // The caller's voice does not pass through the loader's size check. Its promptLength counts
  // against the cache for each chunk: 500 frames plus 20 tokens make 520 and throw.
  return runBatch(
      context, text, [&](PocketTtsModelStore&) { return voiceData; }, temperature, seed, deEss,
      "PocketTTS synthesizing with custom voice: '" + text + "'");
}

// Prefills the voice once and hands the resulting cache to the session as the snapshot its chunks
// start from, so the voice need not be run again for each text.
std::unique_ptr<PocketTtsSession> PocketTtsSynthesizer::makeSession(const Context& context, const PocketTtsVoiceData& voiceData,
                                                                   float temperature, std::optional<std::uint64_t> seed) {
  auto& store = requireStore(context);
  auto bundle = requireConstants(store);
  // Declarators are evaluated left to right, the same model order as in makeGenerator, so the same
  // missing model is reported first.
  auto cond = store.condStep(), step = store.flowlmStep(), flow = store.flowDecoder(), mimi = store.mimiDecoder();
  const auto repo = store.repoDir();
  auto mimiState = loadMimiInitialState(repo);
  auto bos = createBosEmbedding(bundle->bosEmbedding);
  const std::uint64_t actualSeed = seed ? *seed : SeededRNG::systemSeed();
  // Only the voice can be checked here because no text is known yet; framesWithinCache covers
  // voice and text together for each chunk. Exactly 512 frames pass this test.
  if (voiceData.promptLength > PocketTtsConstants::kvCacheMaxLen) {
    throw PocketTTSError::processingFailed("Voice prompt of " + std::to_string(voiceData.promptLength) +
                                           " frames does not fit the cache of " +
                                           std::to_string(PocketTtsConstants::kvCacheMaxLen) + " positions");
  }
  auto snapshot = prefillKVCacheVoice(emptyKVCacheState(), voiceData, *cond);
  logger().info("Session voice prefill at position " +
                std::to_string(static_cast<long long>(snapshot.positions.at(0)->valueAt(0))));
  auto session = std::make_unique<PocketTtsSession>(std::move(snapshot), std::move(mimiState), std::move(bundle), cond, step,
                                                    flow, mimi, std::move(bos), temperature, actualSeed);
  // Started before it is handed out, so the caller must not start it again.
  session->start();
  return session;
}

}  // namespace kelmora
