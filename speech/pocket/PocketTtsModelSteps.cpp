// The calls of the four Pocket step models and the states carried between them.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/coreml/MLFeatureProvider.h"
#include "speech/pocket/PocketTtsSynthesizer.h"

namespace kelmora {

namespace fs = std::filesystem;
using Array = PocketTtsSynthesizer::Array;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// The key lists below hold six names each and are indexed up to this count, so it must not exceed
// six.
constexpr int kLayers = PocketTtsConstants::kvCacheLayers;
// Used both to create empty caches and to decide whether an output may be written into an existing
// one. Apart from the third dimension, 2 x 1 x 16 x 64 gives 2048 floats, or 8 KiB, for each
// position of each layer.
const std::vector<std::int64_t> kCacheShape = {2, 1, PocketTtsConstants::kvCacheMaxLen, 16, 64};
// A Mimi state tensor holds far less; this bounds what a manifest can make us allocate.
constexpr std::int64_t kMaxStateElements = std::int64_t{1} << 24;

Array floatArray(std::vector<std::int64_t> shape) {
  return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

// Copies whichever is less, the values given or the room in the array. With shape {1, 4}, three
// values leave the fourth element zero, and six values lose the last two.
Array floatArray(std::vector<std::int64_t> shape, const float* values, std::size_t count) {
  auto array = floatArray(std::move(shape));
  std::copy_n(values, std::min<std::size_t>(count, static_cast<std::size_t>(array->count())),
              static_cast<float*>(array->dataPointer()));
  return array;
}

// The tensor of a named output, or null when it is missing or not a tensor.
Array outputArray(const coreml::MLFeatureProvider& out, const std::string& name) {
  const auto value = out.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

// Names the inputs cache0, position0, cache1 and so on. The at() calls throw std::out_of_range for
// a state with too few layers. The feature values refer to the state's own arrays, which is why
// callers work out the output backings before calling this.
void addLayerInputs(std::map<std::string, coreml::MLFeatureValue>& inputs, const PocketTtsSynthesizer::KVCacheState& state) {
  for (int i = 0; i < kLayers; ++i) {
    inputs["cache" + std::to_string(i)] = coreml::MLFeatureValue(state.caches.at(static_cast<std::size_t>(i)));
    inputs["position" + std::to_string(i)] = coreml::MLFeatureValue(state.positions.at(static_cast<std::size_t>(i)));
  }
}

// A cache held by this state alone is written by the model where it lies: no one else can see
// its old contents, so handing it back as its own output's backing spares a copy of the whole
// cache per layer. A cache the state shares (a copy of the state holds it too) is left alone
// and the model returns a new one, as it does for an output not declared with the cache shape.
coreml::MLPredictionOptions cacheBackings(const PocketTtsSynthesizer::KVCacheState& state, const coreml::MLModel& model) {
  coreml::MLPredictionOptions options;
  const auto& cacheKeys = PocketTtsSynthesizer::condStepCacheKeys();
  const auto& declared = model.modelDescription().outputDescriptionsByName;
  for (std::size_t i = 0; i < kLayers && i < state.caches.size(); ++i) {
    const Array& cache = state.caches[i];
    const auto d = declared.find(cacheKeys[i]);
    if (d == declared.end() || !d->second.multiArrayConstraint || d->second.multiArrayConstraint->shape != kCacheShape) continue;
    // The count is read through a reference, so one means that the state's own pointer is the only
    // holder. Taking the cache by value in this loop would raise the count to two and quietly turn
    // the reuse off.
    if (cache && cache.use_count() == 1 && cache->dataType() == MLMultiArrayDataType::float32 && cache->isContiguous() &&
        cache->shape() == kCacheShape)
      options.outputBackings[cacheKeys[i]] = cache;
  }
  return options;
}

// As for the caches above: a Mimi state held by this state alone is handed back as the backing
// of the output that replaces it, so the attention caches are written where they lie and the
// states that pass through are not copied. A shared state, or one whose output is not declared
// with its shape, gets a new array from the model.
coreml::MLPredictionOptions mimiStateBackings(const PocketTtsSynthesizer::MimiState& state, const coreml::MLModel& model) {
  coreml::MLPredictionOptions options;
  const auto& declared = model.modelDescription().outputDescriptionsByName;
  // Tensors are looked up by input name but backings are filed under the output name: the tensor
  // held as attn0_cache is offered as the backing for var_262.
  for (const auto& [stateName, outputName] : PocketTtsSynthesizer::mimiStateMapping()) {
    const auto t = state.tensors.find(stateName);
    const auto d = declared.find(outputName);
    if (t == state.tensors.end() || d == declared.end() || !d->second.multiArrayConstraint) continue;
    const Array& tensor = t->second;
    // The Mimi states differ in shape, so each is compared with what the model declares for its
    // output rather than with one fixed shape as the caches are.
    if (tensor && tensor.use_count() == 1 && tensor->dataType() == MLMultiArrayDataType::float32 && tensor->isContiguous() &&
        tensor->shape() == d->second.multiArrayConstraint->shape)
      options.outputBackings[outputName] = tensor;
  }
  return options;
}

// Moves the state one step forward by taking over the arrays the model returned. Both transformer
// models use the same cache output names but different position names, so only the latter are
// passed in; the model argument serves the error text alone.
void updateLayers(const coreml::MLFeatureProvider& out, PocketTtsSynthesizer::KVCacheState& state,
                  const std::array<std::string, 6>& positionKeys, const std::string& model) {
  const auto& cacheKeys = PocketTtsSynthesizer::condStepCacheKeys();
  for (std::size_t i = 0; i < kLayers; ++i) {
    auto cache = outputArray(out, cacheKeys[i]);
    // A missing output has to be an error: skipping it would leave this layer at the previous step
    // while the others moved on.
    if (!cache) throw PocketTTSError::processingFailed("Missing " + model + " cache output: " + cacheKeys[i]);
    state.caches[i] = std::move(cache);
    auto position = outputArray(out, positionKeys[i]);
    if (!position) throw PocketTTSError::processingFailed("Missing " + model + " position output: " + positionKeys[i]);
    state.positions[i] = std::move(position);
  }
}

// A manifest name becomes a file name: only a plain name inside mimi_init_state is accepted.
bool isPlainFileName(const std::string& name) {
  // The zero byte is refused because the system's file calls stop at it, so a name containing one
  // would open a different file from the one it spells. Dots inside a name are fine; only the
  // exact names "." and ".." are rejected.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

// The order carries meaning: entry i is the output that becomes input cache i at the next step.
// The last name has no number, so the list cannot be built from a pattern. The names must match
// the model's outputs exactly.
const std::array<std::string, 6>& PocketTtsSynthesizer::condStepCacheKeys() {
  static const std::array<std::string, 6> keys = {
      "new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2", "new_cache_5_internal_tensor_assign_2",
      "new_cache_7_internal_tensor_assign_2", "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
  return keys;
}

// Position outputs of the conditioning model, in layer order. The first five numbers are 419
// apart, but the last is only 244 after the fifth, so it must not be "corrected" to fit the
// series.
const std::array<std::string, 6>& PocketTtsSynthesizer::condStepPositionKeys() {
  static const std::array<std::string, 6> keys = {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};
  return keys;
}

// The same role for the flow model, whose numbers are 419 apart throughout. The two lists are not
// interchangeable: the wrong one makes updateLayers look for names that belong to the other model.
const std::array<std::string, 6>& PocketTtsSynthesizer::flowLMStepPositionKeys() {
  static const std::array<std::string, 6> keys = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};
  return keys;
}

// Pairs each decoder input with the output that replaces it after a frame. Some names are the same
// on both sides, such as conv0_first. The end offsets are easy to swap: attn0 uses
// new_end_offset_1 and attn1 uses new_end_offset. Keep the array size equal to the number of
// pairs, since a spare slot would hold empty names and runMimiDecoder would fail looking for that
// output.
const std::array<std::pair<std::string, std::string>, 26>& PocketTtsSynthesizer::mimiStateMapping() {
  static const std::array<std::pair<std::string, std::string>, 26> mapping = {{
      {"upsample_partial", "var_82"},       {"attn0_cache", "var_262"},
      {"attn0_offset", "var_840"},          {"attn0_end_offset", "new_end_offset_1"},
      {"attn1_cache", "var_479"},           {"attn1_offset", "var_843"},
      {"attn1_end_offset", "new_end_offset"}, {"conv0_prev", "var_607"},
      {"conv0_first", "conv0_first"},       {"convtr0_partial", "var_634"},
      {"res0_conv0_prev", "var_660"},       {"res0_conv0_first", "res0_conv0_first"},
      {"res0_conv1_prev", "res0_conv1_prev"}, {"res0_conv1_first", "res0_conv1_first"},
      {"convtr1_partial", "var_700"},       {"res1_conv0_prev", "var_726"},
      {"res1_conv0_first", "res1_conv0_first"}, {"res1_conv1_prev", "res1_conv1_prev"},
      {"res1_conv1_first", "res1_conv1_first"}, {"convtr2_partial", "var_766"},
      {"res2_conv0_prev", "var_792"},       {"res2_conv0_first", "res2_conv0_first"},
      {"res2_conv1_prev", "res2_conv1_prev"}, {"res2_conv1_first", "res2_conv1_first"},
      {"conv_final_prev", "var_824"},       {"conv_final_first", "conv_final_first"},
  }};
  return mapping;
}

// Feeds one token to the transformer. Nothing is returned because the whole effect is in the
// state, which afterwards holds the new caches and positions.
void PocketTtsSynthesizer::runCondStep(const Array& conditioning, KVCacheState& state, const coreml::MLModel& model) {
  // Must come before addLayerInputs: the feature values made there hold the arrays too, and the
  // sole-owner test would then fail for every cache. Those extra holders are gone when this
  // function returns, so the next step can reuse the caches again.
  const auto options = cacheBackings(state, model);
  std::map<std::string, coreml::MLFeatureValue> inputs = {{"conditioning", coreml::MLFeatureValue(conditioning)}};
  addLayerInputs(inputs, state);
  const auto out = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), options);
  updateLayers(*out, state, condStepPositionKeys(), "cond_step");
}

PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(const Array& sequence, const Array& bosEmb,
                                                                           KVCacheState& state,
                                                                           const coreml::MLModel& model) {
  std::map<std::string, coreml::MLFeatureValue> inputs = {{"sequence", coreml::MLFeatureValue(sequence)},
                                                          {"bos_emb", coreml::MLFeatureValue(bosEmb)}};
  // The two inputs already in the map do not involve the caches, so this is still early enough for
  // the sole-owner test.
  const auto options = cacheBackings(state, model);
  addLayerInputs(inputs, state);
  const auto out = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), options);
  FlowLMStepResult result;
  // Despite its name, "input" is an output of this model: the transformer result that is handed on
  // to the flow decoder.
  result.transformerOut = outputArray(*out, "input");
  if (!result.transformerOut) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
  const auto logit = outputArray(*out, "var_2582");
  if (!logit) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
  // Only the first value is used. Reading it through readFloatArray turns an empty output into an
  // error and also copes with a type other than float32.
  result.eosLogit = readFloatArray(*logit, 1)[0];
  updateLayers(*out, state, flowLMStepPositionKeys(), "flowlm_step");
  return result;
}

// Evaluates the flow model once and returns the velocity. The latent passed in is not changed, and
// no state is carried from call to call, so applying the velocity is up to the caller.
std::vector<float> PocketTtsSynthesizer::runFlowDecoderStep(const Array& transformerOut, const std::vector<float>& latent,
                                                            float s, float t, const coreml::MLModel& model) {
  auto latentArray = floatArray({1, PocketTtsConstants::latentDim}, latent.data(), latent.size());
  auto sArray = floatArray({1, 1}, &s, 1), tArray = floatArray({1, 1}, &t, 1);
  const auto out = model.prediction(coreml::MLDictionaryFeatureProvider({{"transformer_out", coreml::MLFeatureValue(transformerOut)},
                                                                         {"latent", coreml::MLFeatureValue(latentArray)},
                                                                         {"s", coreml::MLFeatureValue(sArray)},
                                                                         {"t", coreml::MLFeatureValue(tArray)}}));
  const auto names = out->featureNames();
  // The output is taken by place and not by name, which relies on the velocity being the first, or
  // only, feature the model reports.
  const Array velocity = names.empty() ? nullptr : outputArray(*out, *names.begin());
  if (!velocity) throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
  return readFloatArray(*velocity, PocketTtsConstants::latentDim);
}

std::vector<float> PocketTtsSynthesizer::runMimiDecoder(const std::vector<float>& latent, MimiState& state,
                                                        const coreml::MLModel& model) {
  std::map<std::string, coreml::MLFeatureValue> inputs = {
      {"latent", coreml::MLFeatureValue(floatArray({1, PocketTtsConstants::latentDim}, latent.data(), latent.size()))}};
  // Taken before the loop below puts the tensors into the inputs, for the same sole-owner reason
  // as in runCondStep.
  const auto options = mimiStateBackings(state, model);
  // Every tensor in the state is fed, including one the mapping does not know. Such a tensor is
  // never replaced below and keeps its initial value for each frame.
  for (const auto& [name, tensor] : state.tensors) inputs[name] = coreml::MLFeatureValue(tensor);
  const auto out = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)), options);
  const auto audio = outputArray(*out, "var_821");
  if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
  // Copies the frame's samples out as plain floats, so the result does not depend on the model's
  // output array. An output shorter than one frame throws before any state tensor is replaced.
  auto samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame);
  for (const auto& [stateName, outputName] : mimiStateMapping()) {
    auto tensor = outputArray(*out, outputName);
    if (!tensor) {
      throw PocketTTSError::processingFailed("Missing Mimi state output: " + outputName + " (for " + stateName + ")");
    }
    // Indexing also adds a state that the initial set lacked, so after a full pass all mapped
    // names are present.
    state.tensors[stateName] = std::move(tensor);
  }
  return samples;
}

// Each array is created separately and held by this state alone, so the very first step can
// already write into the caches in place.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState() {
  KVCacheState state;
  for (int i = 0; i < kLayers; ++i) {
    state.caches.push_back(floatArray(kCacheShape));  // owned arrays start zero-filled
    state.positions.push_back(floatArray({1}));
  }
  return state;
}

// Copying the struct would only copy the pointers. This duplicates the contents, so both states
// can advance independently, each as sole owner of its caches.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::cloneKVCacheState(const KVCacheState& state) {
  auto clone = [](const Array& a) {
    auto copy = std::make_shared<MLMultiArray>(a->shape(), a->dataType());
    const std::size_t width = a->dataType() == MLMultiArrayDataType::float16 ? 2 : 4;
    // A block copy is right only when the elements lie without gaps. Otherwise they are read one
    // by one by logical index and land packed in the new array.
    if (a->isContiguous()) {
      std::memcpy(copy->dataPointer(), a->dataPointer(), static_cast<std::size_t>(a->count()) * width);
    } else {
      for (std::int64_t i = 0; i < a->count(); ++i) copy->setValue(a->valueAt(i), i);
    }
    return copy;
  };
  KVCacheState copy;
  for (const auto& c : state.caches) copy.caches.push_back(clone(c));
  for (const auto& p : state.positions) copy.positions.push_back(clone(p));
  return copy;
}

// Cuts one token out of a flat list and fills up with zeros. With dim 1024 and 2000 values, offset
// 1024 copies the remaining 976 and leaves 48 zeros.
Array PocketTtsSynthesizer::createConditioningToken(const std::vector<float>& values, std::size_t offset, int dim) {
  auto token = floatArray({1, 1, dim});
  // An offset at or past the end gives an all-zero token. Without this test the unsigned
  // subtraction below would wrap round to a huge count.
  if (offset < values.size()) {
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(offset), std::min<std::size_t>(dim, values.size() - offset),
                static_cast<float*>(token->dataPointer()));
  }
  return token;
}

// The state is taken by value so the caller chooses: moving it in lets the steps reuse its caches,
// while passing a copy makes the first step allocate new ones and leaves the caller's state as it
// was.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCacheVoice(KVCacheState state,
                                                                             const PocketTtsVoiceData& voiceData,
                                                                             const coreml::MLModel& model) {
  constexpr int width = PocketTtsConstants::embeddingDim;
  // A negative prompt length counts as zero here and runs no step in the loop. The cast comes
  // before the multiplication so that the product is formed in size_t and not in int.
  const auto needed = static_cast<std::size_t>(std::max(voiceData.promptLength, 0)) * width;
  // Checked up front because createConditioningToken pads silently: a short prompt would otherwise
  // condition the model on zeros with no error. Surplus values are ignored.
  if (voiceData.audioPrompt.size() < needed) {
    throw PocketTTSError::processingFailed("Voice prompt holds " + std::to_string(voiceData.audioPrompt.size()) + " values, " +
                                           std::to_string(needed) + " needed");
  }
  for (int f = 0; f < voiceData.promptLength; ++f) {
    runCondStep(createConditioningToken(voiceData.audioPrompt, static_cast<std::size_t>(f) * width, width), state, model);
  }
  return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCacheText(
    KVCacheState state, const std::vector<std::vector<float>>& textEmbeddings, const coreml::MLModel& model) {
  // One row is one token and one model step, in order. An empty list returns the state unchanged,
  // and values beyond the embedding width are not used.
  for (const auto& row : textEmbeddings) {
    if (row.size() < PocketTtsConstants::embeddingDim) {
      throw PocketTTSError::processingFailed("Text embedding holds " + std::to_string(row.size()) + " values, 1024 needed");
    }
    runCondStep(createConditioningToken(row, 0, PocketTtsConstants::embeddingDim), state, model);
  }
  return state;
}

PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(const PocketTtsVoiceData& voiceData,
                                                                        const std::vector<std::vector<float>>& textEmbeddings,
                                                                        const coreml::MLModel& model) {
  // The voice goes in first and the text continues from the state it leaves; 100 voice frames and
  // 20 text rows make 120 steps. A caller that speaks many texts with one voice can run the two
  // halves itself and clone the state between them.
  auto state = prefillKVCacheVoice(emptyKVCacheState(), voiceData, model);
  state = prefillKVCacheText(std::move(state), textEmbeddings, model);
  // Read for the log line only, from the first layer.
  const double position = state.positions.at(0)->count() > 0 ? state.positions[0]->valueAt(0) : 0.0;
  logger().info("KV cache prefilled to position " + std::to_string(static_cast<long long>(position)));
  return state;
}

// Builds the decoder's starting state from the manifest and one raw file per tensor. Entries that
// lack a usable shape or byte count are passed over, while a bad name, an impossible shape or an
// unreadable file throws.
PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& repoDirectory) {
  const fs::path folder = repoDirectory / "constants_bin";
  std::ifstream in(folder / "manifest.json", std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot read manifest", folder / "manifest.json",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Malformed JSON throws the library's own parse exception here, not a PocketTTSError.
  const auto manifest = nlohmann::json::parse(text);
  if (!manifest.is_object() || !manifest.contains("mimi_init_state") || !manifest["mimi_init_state"].is_object()) {
    throw PocketTTSError::processingFailed("Failed to parse mimi_init_state from manifest.json");
  }
  MimiState state;
  for (const auto& [name, entry] : manifest["mimi_init_state"].items()) {
    if (!entry.is_object() || !entry.contains("shape") || !entry["shape"].is_array() || !entry.contains("bytes") ||
        !entry["bytes"].is_number_integer())
      continue;
    std::vector<std::int64_t> shape;
    bool integers = true;
    for (const auto& d : entry["shape"]) {
      if (!d.is_number_integer()) integers = false;
      else shape.push_back(d.get<std::int64_t>());
    }
    // One non-integer dimension, as in [1, 2.5], drops the whole entry, since the shape collected
    // so far would be missing a dimension.
    if (!integers) continue;
    if (!isPlainFileName(name)) {
      throw PocketTTSError::processingFailed("Invalid Mimi state name in manifest.json: " + name);
    }
    std::int64_t elements = 1;
    bool anyZero = false;
    for (auto d : shape) {
      // Dividing the limit avoids overflow in the product. With 4096 elements so far and d = 8192,
      // the limit divided by d is 2048, so the shape is refused before multiplying. A zero
      // dimension skips the division.
      if (d < 0 || (d > 0 && elements > kMaxStateElements / d)) {
        throw PocketTTSError::processingFailed("Invalid shape of Mimi state " + name + " in manifest.json");
      }
      anyZero = anyZero || d == 0;
      elements *= d;
    }
    auto tensor = floatArray(shape);
    const std::int64_t bytes = entry["bytes"].get<std::int64_t>();
    // An entry announcing no bytes, or one with a zero dimension, needs no file and keeps the
    // tensor as created.
    if (bytes >= 1 && !anyZero) {
      const fs::path file = folder / "mimi_init_state" / (name + ".bin");
      std::ifstream data(file, std::ios::binary);
      if (!data) {
        throw fs::filesystem_error("cannot read Mimi state", file, std::make_error_code(std::errc::no_such_file_or_directory));
      }
      // What the manifest announces, what the tensor holds and what the file has, whichever is
      // least; the rest stays zero.
      const std::int64_t wanted = std::min(bytes / 4, tensor->count());
      std::vector<float> values(static_cast<std::size_t>(wanted));
      data.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(wanted * 4));
      // Counts whole floats only: a file of 10 bytes yields 2 values, and the two odd bytes are
      // not copied. The bytes are taken as they lie, in the machine's own float format and byte
      // order.
      const auto got = static_cast<std::size_t>(std::max<std::streamsize>(data.gcount(), 0) / 4);
      std::copy_n(values.begin(), got, static_cast<float*>(tensor->dataPointer()));
    }
    state.tensors[name] = std::move(tensor);
  }
  // Only these four offsets have a fallback, a single zero. Any other state absent from the
  // manifest stays absent here and is not fed to the decoder on the first frame.
  for (const char* name : {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"}) {
    if (!state.tensors.count(name)) state.tensors[name] = floatArray({1});
  }
  return state;
}

// Returns the first count elements as floats, whatever the array's type or layout. A larger array
// is accepted and its tail ignored; a smaller one throws, so callers can index the result up to
// count without checking.
std::vector<float> PocketTtsSynthesizer::readFloatArray(const MLMultiArray& array, std::size_t count) {
  if (static_cast<std::uint64_t>(array.count()) < count) {
    throw PocketTTSError::processingFailed("Model output holds " + std::to_string(array.count()) + " values, " +
                                           std::to_string(count) + " needed");
  }
  std::vector<float> values(count);
  // The block copy needs packed float32 data. Everything else, such as float16 or an array with
  // strides, is converted element by element, which is slower but gives the same order.
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
    std::memcpy(values.data(), array.dataPointer(), count * 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.valueAt(static_cast<std::int64_t>(i)));
  }
  return values;
}

// Copies the leading dim values into a new {1, dim} array, so {1, 1, 1024} becomes {1, 1024}. The
// result shares no storage with the source and stays valid when the source is overwritten.
Array PocketTtsSynthesizer::reshapeToFlat(const MLMultiArray& array, int dim) {
  const auto values = readFloatArray(array, static_cast<std::size_t>(dim));
  return floatArray({1, dim}, values.data(), values.size());
}

}  // namespace kelmora
