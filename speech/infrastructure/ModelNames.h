#pragma once
// File names inside the model repositories of the catalogue (Repo.h): per model family the
// names of its compiled models (folders ending ".mlmodelc"), vocabularies and configuration
// files, the entries that must exist in the family's cache folder before it can load, and the
// variants of families that ship several model files.
//
//   auto required = ModelNames::getRequiredModelNames(Repo::parakeetV3, std::nullopt);
//   // {"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecisionv3.mlmodelc", "Preprocessor.mlmodelc"}
//
// Every name is relative to the repository's cache folder. Everything here is immutable and
// thread-safe. A required set is ordered by name, so "the first missing entry" is well defined.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "speech/infrastructure/Repo.h"
#include "speech/infrastructure/SortformerConfig.h"

namespace kelmora {

using ModelNameSet = std::set<std::string>;

namespace ModelNames {

namespace ASR {
inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder";
inline const std::string decoder = "Decoder";
inline const std::string joint = "JointDecision";
inline const std::string ctcHead = "CtcHead";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string encoderFile = "Encoder.mlmodelc";
inline const std::string decoderFile = "Decoder.mlmodelc";
inline const std::string jointFile = "JointDecision.mlmodelc";
inline const std::string jointV3File = "JointDecisionv3.mlmodelc";
inline const std::string ctcHeadFile = "CtcHead.mlmodelc";
inline const std::string vocabularyFile = "parakeet_vocab.json";
const ModelNameSet& requiredModels();       // TDT v2
const ModelNameSet& requiredModelsV3();     // TDT v3
const ModelNameSet& requiredModelsFused();  // TDT-CTC 110M, whose preprocessor also encodes
// "parakeet_vocab.json" for every repository.
const std::string& vocabulary(Repo repo);
}  // namespace ASR

namespace CTC {
inline const std::string melSpectrogram = "MelSpectrogram";
inline const std::string audioEncoder = "AudioEncoder";
inline const std::string melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline const std::string audioEncoderPath = "AudioEncoder.mlmodelc";
inline const std::string vocabularyPath = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace CTC

namespace CTCZhCn {
inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder-v2-int8";
inline const std::string encoderFp32 = "Encoder-v1-fp32";
inline const std::string decoder = "Decoder";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string encoderFile = "Encoder-v2-int8.mlmodelc";
inline const std::string encoderFp32File = "Encoder-v1-fp32.mlmodelc";
inline const std::string decoderFile = "Decoder.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace CTCZhCn

namespace TDTJa {
inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder";
inline const std::string decoder = "Decoderv2";
inline const std::string joint = "Jointerv2";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string encoderFile = "Encoder.mlmodelc";
inline const std::string decoderFile = "Decoderv2.mlmodelc";
inline const std::string jointFile = "Jointerv2.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace TDTJa

namespace VAD {
inline const std::string sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline const std::string sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
inline const std::string encoder = "streaming_encoder";
inline const std::string decoder = "decoder";
inline const std::string joint = "joint_decision";
inline const std::string vocab = "vocab.json";
inline const std::string encoderFile = "streaming_encoder.mlmodelc";
inline const std::string decoderFile = "decoder.mlmodelc";
inline const std::string jointFile = "joint_decision.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline const std::string preprocessor = "preprocessor";
inline const std::string encoder = "encoder";
inline const std::string decoder = "decoder";
inline const std::string joint = "joint";
inline const std::string tokenizer = "tokenizer.json";
inline const std::string metadata = "metadata.json";
inline const std::string preprocessorFile = "preprocessor.mlmodelc";
inline const std::string encoderFile = "encoder.mlmodelc";
inline const std::string encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline const std::string decoderFile = "decoder.mlmodelc";
inline const std::string jointFile = "joint.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace NemotronStreaming

namespace Diarizer {
inline const std::string segmentation = "pyannote_segmentation";
inline const std::string embedding = "wespeaker_v2";
inline const std::string segmentationFile = "pyannote_segmentation.mlmodelc";
inline const std::string embeddingFile = "wespeaker_v2.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline const std::string segmentation = "Segmentation";
inline const std::string fbank = "FBank";
inline const std::string embedding = "Embedding";
inline const std::string pldaRho = "PldaRho";
inline const std::string pldaParameters = "plda-parameters.json";
inline const std::string segmentationFile = "Segmentation.mlmodelc";
inline const std::string segmentationPath = "Segmentation.mlmodelc";
inline const std::string fbankFile = "FBank.mlmodelc";
inline const std::string fbankPath = "FBank.mlmodelc";
inline const std::string embeddingFile = "Embedding.mlmodelc";
inline const std::string embeddingPath = "Embedding.mlmodelc";
inline const std::string pldaRhoFile = "PldaRho.mlmodelc";
inline const std::string pldaRhoPath = "PldaRho.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace Qwen3ASR {
inline const std::string audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
inline const std::string embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline const std::string embeddingsFile = "qwen3_asr_embeddings.bin";
inline const std::string decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline const std::string decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline const std::string decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline const std::string decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
inline const std::string lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsFull();
}  // namespace Qwen3ASR

namespace PocketTTS {
inline const std::string condStep = "cond_step";
inline const std::string flowlmStep = "flowlm_step";
inline const std::string flowDecoder = "flow_decoder";
inline const std::string mimiDecoder = "mimi_decoder_v2";
inline const std::string mimiEncoder = "mimi_encoder";
inline const std::string constantsBinDir = "constants_bin";
inline const std::string condStepFile = "cond_step.mlmodelc";
inline const std::string flowlmStepFile = "flowlm_step.mlmodelc";
inline const std::string flowDecoderFile = "flow_decoder.mlmodelc";
inline const std::string mimiDecoderFile = "mimi_decoder_v2.mlmodelc";
inline const std::string mimiEncoderFile = "mimi_encoder.mlmodelc";
const ModelNameSet& requiredModels();
const ModelNameSet& voiceCloningModels();
}  // namespace PocketTTS

namespace MultilingualG2P {
inline const std::string encoder = "MultilingualG2PEncoder";
inline const std::string decoder = "MultilingualG2PDecoder";
inline const std::string encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline const std::string decoderFile = "MultilingualG2PDecoder.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace MultilingualG2P

namespace CohereTranscribe {
inline const std::string encoder = "cohere_encoder";
inline const std::string decoderCacheExternal = "cohere_decoder_cache_external";
inline const std::string decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline const std::string vocab = "vocab.json";
inline const std::string encoderCompiledFile = "cohere_encoder.mlmodelc";
inline const std::string decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline const std::string decoderCacheExternalV2CompiledFile =
    "cohere_decoder_cache_external_v2.mlmodelc";
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace G2P {
inline const std::string encoder = "G2PEncoder";
inline const std::string decoder = "G2PDecoder";
inline const std::string vocabulary = "g2p_vocab";
inline const std::string encoderFile = "G2PEncoder.mlmodelc";
inline const std::string decoderFile = "G2PDecoder.mlmodelc";
inline const std::string vocabularyFile = "g2p_vocab.json";
const ModelNameSet& requiredModels();
}  // namespace G2P

// Streaming diarizer model variants.
namespace Sortformer {
// Variant (fastV2 ... highContextV2_1) is declared with SortformerConfig.
inline constexpr Variant defaultVariant = Variant::fastV2_1;
const std::array<Variant, 6>& allCases();
const std::string& name(Variant variant);      // "Sortformer_v2.1"
const std::string& fileName(Variant variant);  // name + ".mlmodelc"
// A complete record with this variant's chunk, context, FIFO and cache-update values.
SortformerConfig defaultConfiguration(Variant variant);
// True when the record's chunk geometry, FIFO length and speaker-cache length fit the variant.
bool isCompatible(Variant variant, const SortformerConfig& config);
const std::string& bundle(Variant variant);
// The bundle of the record's variant, or none when the record names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);
inline const std::string defaultBundle = "Sortformer_v2.1.mlmodelc";
// The six bundle names; computed anew on every call.
ModelNameSet requiredModels();
}  // namespace Sortformer

// End-to-end diarizer variants, each a model bundle and its configuration file.
namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
inline constexpr Variant defaultVariant = Variant::dihard3;
const std::array<Variant, 4>& allCases();
std::optional<Variant> variantFromRawValue(std::string_view rawValue);
const std::string& rawValue(Variant variant);  // also the id and the printed form
const std::string& name(Variant variant);
std::string stem(Variant variant);        // rawValue + "/" + name
std::string modelFile(Variant variant);   // stem + ".mlmodelc"
std::string configFile(Variant variant);  // stem + ".json"
std::vector<std::string> fileNames(Variant variant);  // [modelFile, configFile]
std::vector<std::string> bundle(Variant variant);
std::vector<std::string> defaultBundle();
// Both files of all four variants; computed anew on every call.
ModelNameSet requiredModels();
}  // namespace LSEEND

// Synthesis model lengths.
namespace TTS {
enum class Variant { fiveSecond, fifteenSecond };
inline constexpr Variant defaultVariant = Variant::fifteenSecond;
const std::array<Variant, 2>& allCases();
const std::string& fileName(Variant variant);
int maxDurationSeconds(Variant variant);
const std::string& bundle(Variant variant);
inline const std::string defaultBundle = "kokoro_21_15s.mlmodelc";
// Both bundle names; computed anew on every call.
ModelNameSet requiredModels();
}  // namespace TTS

// The entries that must exist in `repo`'s cache folder. `variant` matters only for the
// diarizer ("offline" selects the offline set), kokoro, sortformer (a complete entry name) and
// lseend (a stem); an empty text counts as given.
ModelNameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

}  // namespace ModelNames
}  // namespace kelmora
