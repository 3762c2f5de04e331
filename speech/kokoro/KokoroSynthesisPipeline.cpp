// synthesizeDetailed: resources, chunking, variant choice, chunk predictions on a bounded set of
// threads, assembly, WAV, diagnostics and speed.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include "speech/infrastructure/AudioWAV.h"
#include "speech/kokoro/KokoroModelCache.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/KokoroVocabulary.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/TtsConstants.h"
#include "speech/kokoro/TtsResourceDownloader.h"
#include "speech/kokoro/detail/KokoroFiles.h"
#include "speech/kokoro/detail/VoiceCache.h"
#include "speech/synthesis-text/MultilingualG2PModel.h"

namespace kelmora {

namespace fs = std::filesystem;
using coreml::MLMultiArrayDataType;

// With a preference, both fields hold that variant's length, so the other variant's model is never
// asked for.
KokoroSynthesizer::TokenCapacities KokoroSynthesizer::capacities(const Context& context, std::optional<Variant> preference) {
  if (preference) {
    const std::int64_t length = tokenLength(context, *preference);
    return {length, length};
  }
  // The cache is serial, so the two queries run one after the other.
  const std::int64_t shortLength = tokenLength(context, Variant::fiveSecond);
  const std::int64_t longLength = tokenLength(context, Variant::fifteenSecond);
  return {shortLength, longLength};
}

std::int64_t KokoroSynthesizer::tokenBudget(const Context& context, std::optional<Variant> preference) {
  const TokenCapacities c = capacities(context, preference);
  return preference == Variant::fiveSecond ? c.shortCapacity : c.longCapacity;
}

// count includes the two zero ids around the phonemes. Without a preference, and with capacities
// of 100 and 200, the threshold is min(100, 71) = 71: 71 tokens take the five-second variant, 72
// the fifteen-second one, and 201 throw. A short capacity of 50 would lower the threshold to 50.
KokoroSynthesizer::Variant KokoroSynthesizer::selectVariant(std::int64_t count, std::optional<Variant> preference,
                                                            const TokenCapacities& c) {
  const std::string n = std::to_string(count);
  if (!preference) {
    if (count > c.longCapacity)
      throw TTSError::processingFailed("Chunk token count " + n + " exceeds supported capacities (short=" +
                                       std::to_string(c.shortCapacity) + ", long=" + std::to_string(c.longCapacity) + ")");
    const std::int64_t threshold = std::min<std::int64_t>(c.shortCapacity, 71);
    if (count <= threshold) return Variant::fiveSecond;
    logger().notice("Promoting chunk to Kokoro 15s variant: token count " + n + " exceeds short threshold=" +
                    std::to_string(threshold) + " (short capacity=" + std::to_string(c.shortCapacity) +
                    ", long capacity=" + std::to_string(c.longCapacity) + ")");
    return Variant::fifteenSecond;
  }
  // A stated preference is never swapped for the other variant: a chunk that is too long fails
  // instead.
  const std::int64_t capacity = c.capacity(*preference);
  if (count > capacity)
    throw TTSError::processingFailed("Chunk token count " + n + " exceeds " + variantLabel(*preference) + " capacity " +
                                     std::to_string(capacity));
  return *preference;
}

std::vector<KokoroSynthesizer::ChunkEntry> KokoroSynthesizer::buildChunkEntries(
    const std::vector<TextChunk>& chunks, const std::unordered_map<std::string, std::int32_t>& vocabulary,
    std::optional<Variant> preference, const TokenCapacities& capacities) {
  std::vector<ChunkEntry> entries;
  entries.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const TextChunk& chunk = chunks[i];
    // Each sequence starts and ends with id 0, so 50 phoneme ids give 52 input ids. This full
    // count is used to choose the variant and later to find the voice vector.
    std::vector<std::int32_t> ids = {0};
    const auto phonemeIds = phonemesToInputIds(chunk.phonemes, vocabulary);
    ids.insert(ids.end(), phonemeIds.begin(), phonemeIds.end());
    ids.push_back(0);
    const auto count = static_cast<std::int64_t>(ids.size());
    const Variant variant = selectVariant(count, preference, capacities);
    // The target is the chosen variant's whole capacity, not the chunk's own count. It sets the
    // width of the input arrays rented for the chunk.
    const std::int64_t target = capacities.capacity(variant);
    ChunkInfoTemplate info{.index = static_cast<std::int64_t>(i),
                           .text = chunk.text,
                           .wordCount = static_cast<std::int64_t>(chunk.words.size()),
                           .words = chunk.words,
                           .atoms = chunk.atoms,
                           .pauseAfterMs = chunk.pauseAfterMs,
                           .tokenCount = std::min(count, target),
                           .variant = variant,
                           .targetTokens = target};
    entries.push_back({chunk, std::move(ids), std::move(info)});
  }
  logger().info(entries.size() == 1 ? std::string("Text fits in single chunk")
                                    : "Text split into " + std::to_string(entries.size()) + " chunks");
  return entries;
}

namespace {

// Code points of UTF-8 text.
std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  // Counts the bytes that do not continue a character. "é" is C3 A9: C3 is counted, and A9, which
  // has the form 10xxxxxx, is not, giving 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string fixed3(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Runs every entry's prediction, at most `width` at once. On the first failure no further chunk
// starts; the running ones are awaited and the failure is rethrown.
std::vector<KokoroSynthesizer::ChunkSynthesisResult> runChunks(
    std::size_t n, std::size_t width, const std::function<KokoroSynthesizer::ChunkSynthesisResult(std::size_t)>& run) {
  // Sized up front, so each thread writes its own element without a lock and the vector never
  // reallocates under it.
  std::vector<KokoroSynthesizer::ChunkSynthesisResult> results(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::exception_ptr firstError;
  auto worker = [&] {
    for (;;) {
      if (failed.load()) return;
      // The atomic increment hands each index to exactly one worker. Chunks may finish in any
      // order, but each result lands at its own index.
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        results[i] = run(i);
      } catch (...) {
        // Several workers can fail at nearly the same time; under the lock only the first
        // exception is kept.
        std::lock_guard lock(errorMutex);
        if (!firstError) firstError = std::current_exception();
        failed.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  // The count includes the calling thread, so the loop below starts at 1: width 4 with 3 chunks
  // gives two new threads plus the caller.
  const std::size_t count = std::min(width, n);
  threads.reserve(count);
  try {
    for (std::size_t t = 1; t < count; ++t) threads.emplace_back(worker);
  } catch (...) {
    // Threads already started must be joined before the exception leaves, since destroying a
    // joinable std::thread ends the process. Setting failed first keeps them from taking more
    // chunks.
    failed.store(true);
    for (auto& thread : threads) thread.join();
    throw;
  }
  worker();
  for (auto& thread : threads) thread.join();
  // firstError can be read without the lock here, because every other thread has been joined.
  if (firstError) std::rethrow_exception(firstError);
  return results;
}

}  // namespace

// Everything that can fail cheaply is settled before inference: files, models, dictionary, chunks
// and voice vectors. The chunks are then predicted in parallel, and their audio is assembled on
// the calling thread in text order.
KokoroSynthesizer::SynthesisResult KokoroSynthesizer::synthesizeDetailed(const Context& context, const Request& request) {
  // The id names a file below the voices folder: refuse anything that is not a plain name
  // before any file or network access.
  kokoro::detail::checkFileName(request.voice, "voice identifier");
  const std::string& text = request.text;
  logger().info("Starting synthesis: '" + text + "'");
  logger().info("Input length: " + std::to_string(characterCount(text)) + " characters");
  logger().info("Variant preference requested: " +
                (request.variantPreference ? variantLabel(*request.variantPreference) : std::string("automatic")));

  ensureRequiredFiles(context);
  // A voice already in memory needs no file, so the download step is skipped for it.
  if (!kokoro::detail::voicePayloadCached(request.voice)) {
    try {
      TtsResourceDownloader::ensureVoiceEmbedding(request.voice);
    } catch (const std::exception&) {
      // A voice without a file falls back to "af_heart" when its vectors are read.
    }
  }
  std::optional<MultilingualG2PLanguage> language = MultilingualG2PLanguage::fromKokoroVoice(request.voice);
  // Both English variants are cleared to none, which is how the chunker is told to use the English
  // model. Any other language goes to the multilingual one, whose files must be there before
  // chunking starts.
  if (language && (*language == MultilingualG2PLanguage::americanEnglish || *language == MultilingualG2PLanguage::britishEnglish))
    language.reset();
  if (language) MultilingualG2PModel::shared().ensureModelsAvailable();

  loadModel(context, request.variantPreference);
  loadSimplePhonemeDictionary();
  validateTextHasDictionaryCoverage(text);
  KokoroModelCache& cache = *context.modelCache;  // loadModel has thrown without one

  const auto vocabulary = KokoroVocabulary::shared().getVocabulary();
  const TokenCapacities caps = capacities(context, request.variantPreference);
  const auto metrics = lexiconCache().metrics();

  // Only tokens with an id in the vocabulary are allowed, so the phonemes the chunker keeps can be
  // turned into input ids.
  TokenSet allowed;
  for (const auto& [token, id] : vocabulary) allowed.insert(token);
  // The chunker receives pointers to these copies and to allowed, so they must stay alive until
  // chunk returns.
  const Lexicon lower = lexiconCache().wordToPhonemes();
  const Lexicon cased = lexiconCache().caseSensitiveWordToPhonemes();
  const auto chunks = KokoroChunker::chunk({.text = text,
                                            .wordToPhonemes = &lower,
                                            .caseSensitiveLexicon = &cased,
                                            .customLexicon = context.customLexicon ? &*context.customLexicon : nullptr,
                                            .targetTokens = caps.longCapacity,
                                            .hasLanguageToken = false,
                                            .allowedPhonemes = &allowed,
                                            .phoneticOverrides = request.phoneticOverrides,
                                            .multilingualLanguage = language});
  // Stopping here also guarantees at least one entry for the steps below.
  if (chunks.empty()) throw TTSError::processingFailed("No valid words found in text");

  const auto entries = buildChunkEntries(chunks, vocabulary, request.variantPreference, caps);
  const auto n = static_cast<std::int64_t>(entries.size());
  const std::int64_t dimension = cache.referenceEmbeddingDimension();
  const auto embeddings = prepareVoiceEmbeddingCache(request.voice, entries, dimension);

  // As many arrays of each shape as the chunk threads can rent at once.
  const auto width = static_cast<std::int64_t>(std::min<std::size_t>(maxConcurrentChunks, entries.size()));
  auto& pool = multiArrayPool();
  pool.preallocate({1, 9}, MLMultiArrayDataType::float32, std::max<std::int64_t>(width, 1), true);
  std::map<std::int64_t, std::int64_t> perTarget;
  for (const auto& entry : entries) ++perTarget[entry.templateInfo.targetTokens];
  // Each chunk takes two int32 arrays as wide as its target. With a width of 4, five chunks of one
  // target reserve 2 * min(5, 4) = 8 arrays, and a single chunk reserves 2.
  for (const auto& [target, count] : perTarget)
    pool.preallocate({1, target}, MLMultiArrayDataType::int32, 2 * std::min(count, width), false);
  pool.preallocate({1, dimension}, MLMultiArrayDataType::float32, std::max<std::int64_t>(width, 1), false);

  logger().info("Starting audio inference across " + std::to_string(n) + " chunk(s)");
  // The pointers refer to values inside embeddings, which must not change until runChunks has
  // returned. Looking them all up first means a missing vector is reported before any prediction
  // runs.
  std::vector<const std::vector<float>*> vectors;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto count = static_cast<std::int64_t>(entries[i].inputIds.size());
    const auto it = embeddings.find(count);
    if (it == embeddings.end())
      throw TTSError::processingFailed("Missing voice embedding for chunk " + std::to_string(i + 1) + " with " +
                                       std::to_string(count) + " tokens");
    vectors.push_back(&it->second.vector);
  }

  // The lambda captures locals by reference. This holds because runChunks joins its threads before
  // it returns or throws.
  auto results = runChunks(entries.size(), maxConcurrentChunks, [&](std::size_t i) {
    const ChunkEntry& entry = entries[i];
    const std::string position = std::to_string(i + 1);
    logger().info("Processing chunk " + position + "/" + std::to_string(n) + ": " + std::to_string(entry.chunk.words.size()) +
                  " words");
    logger().info("Chunk " + position + " text: '" + entry.templateInfo.text + "'");
    logger().info("Chunk " + position + " using Kokoro " + variantLabel(entry.templateInfo.variant) + " model");
    ChunkAudio audio = synthesizeChunk(context, entry.chunk, entry.inputIds, entry.templateInfo.variant,
                                       entry.templateInfo.targetTokens, *vectors[i]);
    return ChunkSynthesisResult{static_cast<std::int64_t>(i), std::move(audio.samples), audio.predictionTime};
  });

  // Pauses are listed in entry order, the same order as results, so each one belongs to the chunk
  // at its index.
  std::vector<std::int64_t> pauses;
  for (const auto& entry : entries) pauses.push_back(entry.chunk.pauseAfterMs);
  AssembledAudio assembled = assemble(results, pauses, request.deEss);

  SynthesisResult result;
  result.audio = AudioWAV::data(assembled.joined, 24000);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ChunkInfoTemplate& t = entries[i].templateInfo;
    // The samples are moved out, so assembled.perChunk must not be read after this loop. The
    // joined signal is left intact for the speed step.
    result.chunks.push_back({t.index, t.text, t.wordCount, t.words, t.atoms, t.pauseAfterMs, t.tokenCount,
                             std::move(assembled.perChunk[i]), t.variant});
  }
  logger().notice("Total model prediction time: " + fixed3(assembled.predictionTime) + "s for " + std::to_string(n) +
                  " chunk(s), " + std::to_string(assembled.totalFrames) + " total " +
                  (assembled.totalFrames == 1 ? "frame" : "frames"));

  Diagnostics diagnostics;
  {
    // If neither the cache nor the default location gives a folder, the footprints stay empty and
    // synthesis still succeeds.
    std::optional<fs::path> base = cache.directory();
    if (!base) {
      try {
        base = TtsModels::cacheDirectoryURL();
      } catch (const std::exception&) {
      }
    }
    if (base)
      for (const auto& entry : entries) {
        const Variant v = entry.templateInfo.variant;
        // Chunks often share a variant, so this test measures each model folder once rather than
        // once per chunk.
        if (!diagnostics.variantFootprints.count(v))
          diagnostics.variantFootprints[v] =
              directorySize(*base / TtsConstants::defaultModelsSubdirectory / "kokoro" / ModelNames::TTS::fileName(v));
      }
  }
  diagnostics.lexiconEntryCount = metrics.entryCount;
  // A UTF-16 unit takes two bytes and a float sample four, so one second at 24000 samples counts
  // as 96000 bytes.
  diagnostics.lexiconEstimatedBytes = 2 * metrics.utf16Units;
  diagnostics.audioSampleBytes = 4 * static_cast<std::int64_t>(assembled.joined.size());
  diagnostics.outputWavBytes = static_cast<std::int64_t>(result.audio.size());

  // NaN needs its own test: std::max returns its first argument when the comparison is false, so a
  // NaN would pass through. Speeds below 0.1 are raised to 0.1.
  const float speed = std::isnan(request.voiceSpeed) ? 0.1f : std::max(request.voiceSpeed, 0.1f);
  // Speeds within 0.01 of normal leave the audio untouched: 1.005 changes nothing, 1.02 is
  // applied.
  if (std::fabs(speed - 1.0f) >= 0.01f) {
    // The speed applies to the assembled signal, so pauses and crossfades stay in it.
    const std::vector<float> adjusted = adjustSamples(assembled.joined, speed);
    // Each chunk is adjusted on its own, so its samples follow the same speed as the joined audio.
    for (auto& chunk : result.chunks) chunk.samples = adjustSamples(chunk.samples, speed);
    result.audio = AudioWAV::data(adjusted, 24000);
    // The sample and WAV sizes were measured before the speed change, so both are replaced with
    // those of the adjusted audio.
    diagnostics = diagnostics.updating(4 * static_cast<std::int64_t>(adjusted.size()),
                                       static_cast<std::int64_t>(result.audio.size()));
  }
  result.diagnostics = diagnostics;
  return result;
}

// Returns only the WAV bytes; chunk details and diagnostics are dropped. The time logged covers
// any downloads and model loading as well as prediction.
std::vector<std::uint8_t> KokoroSynthesizer::synthesize(const Context& context, const Request& request) {
  const auto start = std::chrono::steady_clock::now();
  auto result = synthesizeDetailed(context, request);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("Total synthesis time: " + fixed3(seconds) + "s for " + std::to_string(characterCount(request.text)) + " characters");
  // The explicit move is needed because audio is a member of a local object, which a plain return
  // would copy.
  return std::move(result.audio);
}

}  // namespace kelmora
