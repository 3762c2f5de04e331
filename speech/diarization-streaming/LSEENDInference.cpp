/*
 * Performs streaming speaker diarization by feeding spliced mel frames to a recurrent Core ML
 * model. make() builds a checked engine, and createSession() gives a session that shares this
 * engine but carries its own recurrent state. In a session, audio passes through the feature
 * extractor to ingestFeatures, which calls predictStep for each frame, and then to buildUpdate,
 * which stores the committed logits and may add a preview. finalize() comes last: it drains the
 * extractor and the model's delay, then closes the session to further audio. Both infer()
 * overloads and simulateStreaming() drive such a session over a whole recording.
 */
#include "speech/diarization-streaming/LSEENDInference.h"

#include <cmath>
#include <cstring>

#include "platform/coreml/MLFeatureProvider.h"
#include "speech/diarization-streaming/CompiledModelCache.h"
#include "speech/diarization-streaming/Diarizer.h"

namespace kelmora {

namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The index into this table is shared with stateFields and shapeOf, so all three must list the
// tensors in the same order. predictStep appends _out to a name to find the matching output.
const char* const stateNames[6] = {"enc_ret_kv", "enc_ret_scale", "enc_conv_cache", "dec_ret_kv", "dec_ret_scale", "top_buffer"};

// Pointers to members let initialState, copyState and predictStep handle the six tensors in one
// loop.
std::shared_ptr<MLMultiArray> LSEENDModelState::*const stateFields[6] = {
    &LSEENDModelState::encRetKv, &LSEENDModelState::encRetScale, &LSEENDModelState::encConvCache,
    &LSEENDModelState::decRetKv, &LSEENDModelState::decRetScale, &LSEENDModelState::topBuffer};

// i must lie between 0 and 5. The returned reference points into s and is valid only as long as s
// lives.
const std::vector<std::int64_t>& shapeOf(const LSEENDStateShapes& s, int i) {
  const std::vector<std::int64_t>* shapes[6] = {&s.encRetKv, &s.encRetScale, &s.encConvCache, &s.decRetKv, &s.decRetScale, &s.topBuffer};
  return *shapes[i];
}

}  // namespace

// Members are initialised in the order the class declares them: metadata_, then featureConfig_
// built from it, then melSpectrogram_ built from that. Reordering the declarations could read a
// member before it exists. model_ and the three input arrays stay null until make() fills them.
LSEENDInferenceHelper::LSEENDInferenceHelper(LSEENDModelDescriptor descriptor, coreml::MLComputeUnits computeUnits,
                                             LSEENDModelMetadata metadata)
    : descriptor_(std::move(descriptor)),
      computeUnits_(computeUnits),
      metadata_(std::move(metadata)),
      featureConfig_(metadata_),
      melSpectrogram_(makeLSEENDSpectrogram(featureConfig_)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

// A caller gets either a completely filled engine or an exception: bad metadata throws before the
// model is loaded, and a model with other inputs throws before the engine is returned.
std::shared_ptr<LSEENDInferenceHelper> LSEENDInferenceHelper::make(const LSEENDModelDescriptor& descriptor,
                                                                   coreml::MLComputeUnits computeUnits) {
  auto metadata = LSEENDModelMetadata::load(descriptor.metadataURL);
  // The constructor is private, so std::make_shared cannot reach it. The engine has to live in a
  // shared_ptr because createSession calls shared_from_this().
  std::shared_ptr<LSEENDInferenceHelper> engine(new LSEENDInferenceHelper(descriptor, computeUnits, std::move(metadata)));
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  engine->model_ = CompiledModelCache::loadCompiled(descriptor.modelURL, configuration);
  // The model must take what the engine gives it.
  const auto& inputs = engine->model_->modelDescription().inputDescriptionsByName;
  // Shapes are compared exactly, rank included. With an input_dim of 345 the model must declare
  // frame as {1, 1, 345}; {1, 345} is refused although it holds as many values.
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> expected{{"frame", {1, 1, engine->metadata_.inputDim}},
                                                                           {"ingest", {1}}, {"decode", {1}}};
  for (int i = 0; i < 6; ++i) expected.emplace_back(stateNames[i], shapeOf(engine->metadata_.stateShapes, i));
  for (const auto& [name, shape] : expected) {
    const auto it = inputs.find(name);
    if (it == inputs.end() || !it->second.multiArrayConstraint || it->second.multiArrayConstraint->shape != shape)
      throw LSEENDError::invalidMetadata("the model's input \"" + name + "\" does not match the metadata");
  }
  auto& optimizer = *engine->memoryOptimizer_;
  // These three arrays are created once and rewritten by each predictStep, which is why that
  // method takes lock_.
  engine->frameArray_ = optimizer.createAlignedArray({1, 1, engine->metadata_.inputDim}, MLMultiArrayDataType::float32);
  engine->ingestArray_ = optimizer.createAlignedArray({1}, MLMultiArrayDataType::float32);
  engine->decodeArray_ = optimizer.createAlignedArray({1}, MLMultiArrayDataType::float32);
  engine->logger_.info("Loaded LS-EEND variant " + ModelNames::LSEEND::rawValue(descriptor.variant) + " @ " +
                       descriptor.modelURL.string());
  return engine;
}

// Each session calls this once when it is built. The shapes are the ones make() has compared with
// the model's inputs.
LSEENDModelState LSEENDInferenceHelper::initialState() {
  LSEENDModelState s;
  for (int i = 0; i < 6; ++i)
    s.*stateFields[i] = memoryOptimizer_->createAlignedArray(shapeOf(metadata_.stateShapes, i), MLMultiArrayDataType::float32);
  return s;
}

// Assigning an LSEENDModelState copies six shared pointers, so both states then refer to the same
// tensors. This method copies the values themselves, through a temporary buffer; all six fields of
// the source must be set.
LSEENDModelState LSEENDInferenceHelper::copyState(const LSEENDModelState& from) {
  LSEENDModelState s = initialState();
  for (int i = 0; i < 6; ++i) {
    std::vector<float> values(std::size_t((from.*stateFields[i])->count()));
    (from.*stateFields[i])->copyTo(values.data());
    (s.*stateFields[i])->copyFrom(values.data());
  }
  return s;
}

std::pair<std::vector<float>, LSEENDModelState> LSEENDInferenceHelper::predictStep(std::span<const float> frame,
                                                                                   const LSEENDModelState& state,
                                                                                   bool ingest, bool decode) {
  // Sessions of one engine share its input arrays. The lock is held until the outputs have been
  // read, so a step of another session cannot overwrite the arrays while the prediction uses them.
  std::lock_guard guard(lock_);
  auto* f = static_cast<float*>(frameArray_->dataPointer());
  const std::size_t n = std::min<std::size_t>(frame.size(), std::size_t(frameArray_->count()));
  std::memcpy(f, frame.data(), n * sizeof(float));
  // The array is reused, so the rest is cleared to keep values of the previous step out of a short
  // frame. For example, 300 values for 345 slots leave 45 zeros; a frame that is too long is cut
  // by the minimum above.
  std::fill(f + n, f + frameArray_->count(), 0.0f);
  // Both flags travel as one-element float tensors. ingestFeatures sets ingest and turns decode on
  // once the delay has passed; flushTail clears ingest and sets decode.
  static_cast<float*>(ingestArray_->dataPointer())[0] = ingest ? 1.0f : 0.0f;
  static_cast<float*>(decodeArray_->dataPointer())[0] = decode ? 1.0f : 0.0f;
  std::map<std::string, MLFeatureValue> in{{"frame", MLFeatureValue(frameArray_)},
                                           {"ingest", MLFeatureValue(ingestArray_)},
                                           {"decode", MLFeatureValue(decodeArray_)}};
  for (int i = 0; i < 6; ++i) in.emplace(stateNames[i], MLFeatureValue(state.*stateFields[i]));
  const auto out = model_->prediction(coreml::MLDictionaryFeatureProvider(std::move(in)));
  auto array = [&](const std::string& name) {
    const auto v = out->featureValue(name);
    if (!v || !v->multiArrayValue()) throw LSEENDError::missingFeature(name);
    return v->multiArrayValue();
  };
  const auto logitsArray = array("full_logits");
  LSEENDModelState next;
  for (int i = 0; i < 6; ++i) {
    const auto a = array(std::string(stateNames[i]) + "_out");
    const auto& shape = shapeOf(metadata_.stateShapes, i);
    // A float32 output of the state's shape is the next state as it is: the model never
    // writes into its inputs, so nothing else changes it.
    if (a->dataType() == MLMultiArrayDataType::float32 && a->shape() == shape && a->isContiguous()) {
      next.*stateFields[i] = a;
      continue;
    }
    // An output of another type, shape or layout is converted, so the next step again receives a
    // float32 tensor of the shape the model declares. Only the number of values has to agree: an
    // output of {4, 8} can fill a state of {1, 4, 8}, since both hold 32.
    auto copy = memoryOptimizer_->createAlignedArray(shape, MLMultiArrayDataType::float32);
    if (a->count() != copy->count()) throw LSEENDError::missingFeature(std::string(stateNames[i]) + "_out");
    std::vector<float> values(std::size_t(a->count()));
    a->copyTo(values.data());
    copy->copyFrom(values.data());
    next.*stateFields[i] = copy;
  }
  std::vector<float> all(std::size_t(logitsArray->count()));
  logitsArray->copyTo(all.data());
  // The result has exactly full_output_dim values, whatever the output's size: surplus values are
  // dropped and a gap stays 0, which the sigmoid turns into 0.5. ingestFeatures relies on this
  // fixed width to count its rows.
  std::vector<float> logits(std::size_t(metadata_.fullOutputDim), 0.0f);
  std::copy_n(all.begin(), std::min(all.size(), logits.size()), logits.begin());
  return {std::move(logits), std::move(next)};
}

// The session holds a shared pointer to the engine and may therefore outlive the caller's own.
// With a null mel it uses the engine's shared spectrogram.
std::unique_ptr<LSEENDStreamingSession> LSEENDInferenceHelper::createSession(int inputSampleRate,
                                                                            std::shared_ptr<AudioMelSpectrogram> mel) {
  return std::make_unique<LSEENDStreamingSession>(shared_from_this(), inputSampleRate, std::move(mel));
}

LSEENDInferenceResult LSEENDInferenceHelper::infer(std::span<const float> samples, double sampleRate) {
  if (sampleRate < 1) throw LSEENDError::unsupportedAudio("Invalid sample rate " + std::to_string(sampleRate) + ".");
  // The audio is converted first because the session's constructor throws for any rate other than
  // the target rate.
  const auto audio = diarizer_detail::convertAudio(samples, sampleRate, targetSampleRate());
  auto session = createSession(targetSampleRate());
  if (!audio.empty()) session->pushAudio(audio);
  session->finalize();
  return session->snapshot();
}

LSEENDInferenceResult LSEENDInferenceHelper::infer(const std::filesystem::path& audioFileURL) {
  const auto audio = diarizer_detail::readAudioFile(audioFileURL, targetSampleRate());
  return infer(audio, double(targetSampleRate()));
}

LSEENDStreamingSimulationResult LSEENDInferenceHelper::simulateStreaming(const std::filesystem::path& audioFileURL,
                                                                         double chunkSeconds) {
  const auto audio = diarizer_detail::readAudioFile(audioFileURL, targetSampleRate());
  const double rate = double(targetSampleRate());
  // A chunk has at least one sample, otherwise the loop below would not advance. At 8000 Hz, 0.5
  // seconds gives 4000 samples, so a file of 10000 samples is pushed up to 4000, 8000 and 10000,
  // recorded as 0.5, 1.0 and 1.25 seconds.
  const auto chunk = std::size_t(std::max<long long>(1, std::llround(chunkSeconds * rate)));
  auto session = createSession(targetSampleRate());
  LSEENDStreamingSimulationResult result;
  std::int64_t index = 0;
  for (std::size_t at = 0; at < audio.size(); at += chunk) {
    const std::size_t end = std::min(audio.size(), at + chunk);
    const auto update = session->pushAudio(std::span<const float>(audio).subspan(at, end - at));
    // Chunks are numbered from 1. A push that yields no update still gets a record, with 0 new
    // frames; preview rows are not counted.
    result.updates.push_back({++index, std::round(double(end) / rate * 1000.0) / 1000.0, update ? update->logits.rows : 0,
                              session->emittedFrames(), false});
  }
  // The flush record is written only if finalize() committed something. It repeats the full audio
  // length as its time, since no audio was added.
  if (const auto update = session->finalize())
    result.updates.push_back({++index, std::round(double(audio.size()) / rate * 1000.0) / 1000.0, update->logits.rows,
                              session->emittedFrames(), true});
  result.result = session->snapshot();
  return result;
}

// --- Session ---

LSEENDStreamingSession::LSEENDStreamingSession(std::shared_ptr<LSEENDInferenceHelper> engine, int inputSampleRate,
                                               std::shared_ptr<AudioMelSpectrogram> mel)
    : engine_(std::move(engine)),
      inputSampleRate_(inputSampleRate),
      featureExtractor_(engine_->metadata(), mel ? std::move(mel) : engine_->sharedSpectrogram()),
      zeroFrame_(std::size_t(engine_->featureConfig().inputDim), 0.0f) {
  if (inputSampleRate != engine_->targetSampleRate())
    throw LSEENDError::unsupportedAudio("Stateful LS-EEND streaming expects " + std::to_string(engine_->targetSampleRate()) +
                                        " Hz audio, received " + std::to_string(inputSampleRate) + " Hz.");
  state_ = engine_->initialState();
}

// Frame t yields a committed row only from t = convDelay on. With a delay of 2 and 5 frames fed, t
// = 0 and 1 only fill the model, t = 2, 3 and 4 commit three rows, and two frames remain pending.
// The caller has to pass the returned rows to buildUpdate, which stores them.
LSEENDMatrix LSEENDStreamingSession::ingestFeatures(const LSEENDMatrix& features) {
  const std::int64_t columns = engine_->decodeMaxSpeakers();
  const std::int64_t delay = engine_->metadata().convDelay;
  std::vector<float> committed;
  try {
    for (std::int64_t r = 0; r < features.rows; ++r) {
      const std::int64_t t = totalFeatureFrames_;
      // state_ and the counters are changed only after the step returns, so a throw leaves them at
      // the last completed frame.
      auto [logits, next] = engine_->predictStep(features.row(r), state_, true, t >= delay);
      state_ = std::move(next);
      ++totalFeatureFrames_;
      if (t >= delay) {
        committed.insert(committed.end(), logits.begin(), logits.end());
        ++emittedFrames_;
      }
    }
  } catch (...) {
    // Frames fed before the failure are counted: their logits are committed before the
    // failure is passed on.
    if (!committed.empty()) {
      const std::int64_t rows = std::int64_t(committed.size()) / columns;
      fullLogitChunks_.push_back(LSEENDMatrix(rows, columns, std::move(committed)));
    }
    throw;
  }
  // validate() holds full_output_dim equal to max_nspks, so each step adds exactly one row and the
  // division leaves no remainder.
  const std::int64_t rows = std::int64_t(committed.size()) / columns;
  return LSEENDMatrix(rows, columns, std::move(committed));
}

// Draws n delayed rows out of the model by stepping it with zero frames, with ingest off and
// decode on. It touches neither state_ nor the counters, so pushAudio can use it for a preview and
// finalize for the real tail.
LSEENDMatrix LSEENDStreamingSession::flushTail(const LSEENDModelState& from, std::int64_t n) {
  const std::int64_t columns = engine_->decodeMaxSpeakers();
  if (n < 1) return LSEENDMatrix::empty(columns);
  std::vector<float> rows;
  LSEENDModelState state = from;
  for (std::int64_t i = 0; i < n; ++i) {
    auto [logits, next] = engine_->predictStep(zeroFrame_, state, false, true);
    rows.insert(rows.end(), logits.begin(), logits.end());
    state = std::move(next);
  }
  return LSEENDMatrix(n, columns, std::move(rows));
}

// Drops the first and last column of each row, so a row {a, b, c, d} becomes {b, c}. Fewer than
// three columns would leave no track, and the result is then 0 x 0.
LSEENDMatrix LSEENDStreamingSession::cropRealTracks(const LSEENDMatrix& m) const {
  if (m.columns < 3) return LSEENDMatrix::zeros(0, 0);
  std::vector<float> v;
  v.reserve(std::size_t(m.rows * (m.columns - 2)));
  for (std::int64_t r = 0; r < m.rows; ++r) v.insert(v.end(), m.values.begin() + r * m.columns + 1, m.values.begin() + (r + 1) * m.columns - 1);
  return LSEENDMatrix(m.rows, m.columns - 2, std::move(v));
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::buildUpdate(const LSEENDMatrix& committed, bool includePreview) {
  // The callers raise emittedFrames_ before coming here. With 40 frames emitted in total and 3 of
  // them committed now, the update starts at frame 37.
  const std::int64_t start = emittedFrames_ - committed.rows;
  // Only committed rows enter the history. A preview is recomputed from the current state with
  // each push, so storing it would duplicate frames in snapshot().
  if (committed.rows > 0) fullLogitChunks_.push_back(committed);
  LSEENDMatrix preview = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
  // The preview runs from the session's state itself: a step never changes the state it is given.
  if (includePreview) preview = flushTail(state_, totalFeatureFrames_ - emittedFrames_);
  const auto logits = cropRealTracks(committed), previewLogits = cropRealTracks(preview);
  // Nothing is reported while the extractor still waits for enough audio to complete a first
  // frame.
  if (logits.values.empty() && previewLogits.values.empty()) return std::nullopt;
  LSEENDStreamingUpdate u;
  u.startFrame = start;
  u.logits = logits;
  u.probabilities = cropRealTracks(committed.applyingSigmoid());
  u.previewStartFrame = emittedFrames_;
  u.previewLogits = previewLogits;
  u.previewProbabilities = cropRealTracks(preview.applyingSigmoid());
  u.frameHz = engine_->modelFrameHz();
  u.durationSeconds = duration();
  u.totalEmittedFrames = emittedFrames_;
  return u;
}

std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::pushAudio(std::span<const float> samples) {
  if (finalized_) throw LSEENDError::unsupportedAudio("Streaming session already finalized.");
  if (samples.empty()) return std::nullopt;
  // Counts the caller's samples only, as duration() and the frame target in finalize() are derived
  // from it.
  totalInputSamples_ += std::int64_t(samples.size());
  const auto features = featureExtractor_.pushAudio(samples);
  return buildUpdate(ingestFeatures(features), true);
}

// The order matters: padding completes the last model frame, the extractor then releases the
// frames waiting for right context, and only after that is the number of pending rows known. A
// second call returns nothing.
std::optional<LSEENDStreamingUpdate> LSEENDStreamingSession::finalize() {
  if (finalized_) return std::nullopt;
  const auto& m = engine_->metadata();
  // Works out how many model frames the audio should give. At 10 frames per second, 8000 Hz and a
  // block of 800 samples, 8500 samples give 10.625, rounded to 11, so 11 x 800 - 8500 = 300 zeros
  // are added. With 8300 samples the target is 10 and no padding is needed.
  const double frames = engine_->modelFrameHz() * double(totalInputSamples_) / double(std::max(1, inputSampleRate_));
  const std::int64_t target = std::isfinite(frames) ? std::int64_t(std::llround(frames)) : 0;
  const std::int64_t block = m.resolvedHopLength() * m.resolvedSubsampling();
  std::int64_t padding = 0;
  if (target >= 1) {
    // The division tests the product before it is formed, since signed overflow would be
    // undefined.
    if (block > 0 && target > std::numeric_limits<std::int64_t>::max() / block)
      throw LSEENDError::unsupportedAudio("Finalization padding overflowed for " + std::to_string(target) +
                                          " frames at block size " + std::to_string(block) + ".");
    padding = std::max<std::int64_t>(0, target * block - totalInputSamples_);
  }
  LSEENDMatrix committed = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
  // The zeros go straight to the extractor, not through the session's pushAudio, which would count
  // them as input and lengthen the reported duration.
  if (padding > 0)
    committed = committed.appendingRows(ingestFeatures(featureExtractor_.pushAudio(std::vector<float>(std::size_t(padding), 0.0f))));
  committed = committed.appendingRows(ingestFeatures(featureExtractor_.finalize()));
  const std::int64_t pending = totalFeatureFrames_ - emittedFrames_;
  committed = committed.appendingRows(flushTail(state_, pending));
  // The flushed rows are counted before buildUpdate subtracts the committed rows to find the start
  // frame.
  emittedFrames_ += std::max<std::int64_t>(0, pending);
  finalized_ = true;
  return buildUpdate(committed, false);
}

// Joins the stored chunks in the order they were committed. Before finalize() the result lacks the
// frames still held back by the delay.
LSEENDInferenceResult LSEENDStreamingSession::snapshot() const {
  LSEENDMatrix all = LSEENDMatrix::empty(engine_->decodeMaxSpeakers());
  for (const auto& c : fullLogitChunks_) all = all.appendingRows(c);
  LSEENDInferenceResult r;
  r.logits = cropRealTracks(all);
  r.probabilities = cropRealTracks(all.applyingSigmoid());
  r.fullLogits = all;
  r.fullProbabilities = all.applyingSigmoid();
  r.frameHz = engine_->modelFrameHz();
  r.durationSeconds = duration();
  return r;
}

}  // namespace kelmora
