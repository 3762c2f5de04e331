/*
 * Maps each model repository to the set of file names it needs. getRequiredModelNames() picks the
 * set by repository and, for a few of them, by an optional variant string. Families with fixed
 * contents return a reference to a set built on first use, while Sortformer, LSEEND and TTS
 * assemble theirs from a list of variants. Those variant tables also supply the file names and,
 * for Sortformer, the numbers a configuration is checked against.
 */
#include "speech/infrastructure/ModelNames.h"

#include <cstddef>

namespace kelmora::ModelNames {

namespace ASR {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{preprocessorFile, encoderFile, decoderFile, jointFile};
  return s;
}
// Differs from requiredModels() only in the joint model, so the two sets are not interchangeable.
const ModelNameSet& requiredModelsV3() {
  static const ModelNameSet s{preprocessorFile, encoderFile, decoderFile, jointV3File};
  return s;
}
// Has no encoder entry, unlike the other two sets here; getRequiredModelNames() uses it for
// parakeetTdtCtc110m.
const ModelNameSet& requiredModelsFused() {
  static const ModelNameSet s{preprocessorFile, decoderFile, jointFile};
  return s;
}
// The repository is ignored and the same name is returned for each. The vocabulary is not an entry
// in the three sets above, so code that needs it must ask for it here.
const std::string& vocabulary(Repo) { return vocabularyFile; }
}  // namespace ASR

namespace CTC {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{melSpectrogramPath, audioEncoderPath};
  return s;
}
}  // namespace CTC

namespace CTCZhCn {
const ModelNameSet& requiredModels() {
  // Both encoder files are listed, so a set with only one of them is incomplete.
  static const ModelNameSet s{preprocessorFile, encoderFile, encoderFp32File, decoderFile};
  return s;
}
}  // namespace CTCZhCn

namespace TDTJa {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{preprocessorFile, encoderFile, decoderFile, jointFile};
  return s;
}
}  // namespace TDTJa

namespace VAD {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{sileroVadFile};
  return s;
}
}  // namespace VAD

namespace ParakeetEOU {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{encoderFile, decoderFile, jointFile, vocab};
  return s;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const ModelNameSet& requiredModels() {
  // Besides the models this lists the tokenizer and metadata; the four streaming repositories
  // share the set.
  static const ModelNameSet s{preprocessorFile, encoderInt8File, decoderFile,
                              jointFile,        tokenizer,       metadata};
  return s;
}
}  // namespace NemotronStreaming

namespace Diarizer {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{segmentationFile, embeddingFile};
  return s;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{segmentationFile, fbankFile, embeddingFile, pldaRhoFile,
                              pldaParameters};
  return s;
}
}  // namespace OfflineDiarizer

namespace Qwen3ASR {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{audioEncoderFile, embeddingFile, decoderStatefulFile};
  return s;
}
// This is the set getRequiredModelNames() returns for both Qwen3 repositories. It lists
// embeddingsFile, a different constant from the embeddingFile in requiredModels().
const ModelNameSet& requiredModelsFull() {
  static const ModelNameSet s{audioEncoderFile, decoderStatefulFile, embeddingsFile};
  return s;
}
}  // namespace Qwen3ASR

namespace PocketTTS {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{condStepFile, flowlmStepFile, flowDecoderFile, mimiDecoderFile,
                              constantsBinDir};
  return s;
}
// Kept apart from requiredModels(), and getRequiredModelNames() does not add it, so voice cloning
// has to request this file separately.
const ModelNameSet& voiceCloningModels() {
  static const ModelNameSet s{mimiEncoderFile};
  return s;
}
}  // namespace PocketTTS

namespace MultilingualG2P {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{encoderFile, decoderFile};
  return s;
}
}  // namespace MultilingualG2P

namespace CohereTranscribe {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab};
  return s;
}
// Differs from requiredModels() in the decoder file only; getRequiredModelNames() returns the
// other set.
const ModelNameSet& requiredModelsLegacy() {
  static const ModelNameSet s{encoderCompiledFile, decoderCacheExternalCompiledFile, vocab};
  return s;
}
}  // namespace CohereTranscribe

namespace G2P {
const ModelNameSet& requiredModels() {
  static const ModelNameSet s{encoderFile, decoderFile, vocabularyFile};
  return s;
}
}  // namespace G2P

namespace Sortformer {
namespace {
struct VariantRow {
  std::string name;
  std::string fileName;
  int chunkLen;
  int rightContext;
  int fifoLen;
  int updatePeriod;
};

// The enumerator's value is the index, with no bounds check, so the rows must follow the order of
// Variant's values and a new variant needs its row in the matching place.
const VariantRow& row(Variant variant) {
  static const std::array<VariantRow, 6> rows = [] {
    // Derives the file name from the model name, so "Sortformer_v2" gives "Sortformer_v2.mlmodelc"
    // and the two cannot drift apart.
    auto r = [](std::string name, int chunk, int right, int fifo, int period) {
      return VariantRow{name, name + ".mlmodelc", chunk, right, fifo, period};
    };
    return std::array<VariantRow, 6>{
        r("Sortformer_v2", 6, 7, 40, 31),
        r("Sortformer_v2.1", 6, 7, 40, 31),
        r("SortformerNvidiaLow_v2", 6, 7, 188, 144),
        r("SortformerNvidiaLow_v2.1", 6, 7, 188, 144),
        r("SortformerNvidiaHigh_v2", 340, 40, 40, 340),
        r("SortformerNvidiaHigh_v2.1", 340, 40, 40, 340),
    };
  }();
  return rows[static_cast<std::size_t>(variant)];
}
}  // namespace

const std::array<Variant, 6>& allCases() {
  static const std::array<Variant, 6> cases{Variant::fastV2,       Variant::fastV2_1,
                                            Variant::balancedV2,   Variant::balancedV2_1,
                                            Variant::highContextV2, Variant::highContextV2_1};
  return cases;
}

const std::string& name(Variant variant) { return row(variant).name; }
const std::string& fileName(Variant variant) { return row(variant).fileName; }
const std::string& bundle(Variant variant) { return fileName(variant); }

std::optional<std::string> bundle(const SortformerConfig& config) {
  // A configuration that names no variant has no bundle; the caller gets an empty optional, not a
  // default file.
  if (!config.modelVariant) return std::nullopt;
  return fileName(*config.modelVariant);
}

SortformerConfig defaultConfiguration(Variant variant) {
  switch (variant) {
    case Variant::fastV2: return SortformerConfig::fastV2();
    case Variant::fastV2_1: return SortformerConfig::fastV2_1();
    case Variant::balancedV2: return SortformerConfig::balancedV2();
    case Variant::balancedV2_1: return SortformerConfig::balancedV2_1();
    case Variant::highContextV2: return SortformerConfig::highContextV2();
    case Variant::highContextV2_1: return SortformerConfig::highContextV2_1();
  }
  // Reached only for a value outside the six cases. The switch has no default label, so compilers
  // can warn when a new variant is left out.
  return SortformerConfig::defaultConfig();
}

// Compares the total input length in frames, the fifo length and the speaker cache length. For
// fastV2 the table gives (6 + 1 + 7) * 8 = 112 frames, so a configuration with chunk 6, left
// context 1, right context 7 and subsampling 8 fits if its fifo is 40 and its cache 188. For
// highContextV2 the total is (340 + 1 + 40) * 8 = 3048. The v2 and v2.1 rows hold equal numbers,
// so this check does not tell them apart.
bool isCompatible(Variant variant, const SortformerConfig& config) {
  const VariantRow& r = row(variant);
  const long long configFrames =
      static_cast<long long>(config.chunkLen + config.chunkLeftContext + config.chunkRightContext) *
      config.subsamplingFactor;
  const long long variantFrames = static_cast<long long>(r.chunkLen + 1 + r.rightContext) * 8;
  return configFrames == variantFrames && config.fifoLen == r.fifoLen && config.spkcacheLen == 188;
}

ModelNameSet requiredModels() {
  ModelNameSet s;
  for (Variant v : allCases()) s.insert(fileName(v));
  return s;
}
}  // namespace Sortformer

namespace LSEEND {
namespace {
struct VariantRow {
  std::string rawValue;
  std::string name;
};
// Indexed by the enumerator's value like the Sortformer table, so row order matters here too.
// rawValue doubles as the folder name in stem(), which makes its spaces and capitals part of the
// path.
const VariantRow& row(Variant variant) {
  static const std::array<VariantRow, 4> rows{VariantRow{"AMI", "ls_eend_ami_step"},
                                              VariantRow{"CALLHOME", "ls_eend_callhome_step"},
                                              VariantRow{"DIHARD II", "ls_eend_dih2_step"},
                                              VariantRow{"DIHARD III", "ls_eend_dih3_step"}};
  return rows[static_cast<std::size_t>(variant)];
}
}  // namespace

const std::array<Variant, 4>& allCases() {
  static const std::array<Variant, 4> cases{Variant::ami, Variant::callhome, Variant::dihard2,
                                            Variant::dihard3};
  return cases;
}

// The match is exact, including case and spaces: "DIHARD II" is found, "dihard2" is not and gives
// an empty optional.
std::optional<Variant> variantFromRawValue(std::string_view text) {
  for (Variant v : allCases())
    if (row(v).rawValue == text) return v;
  return std::nullopt;
}

const std::string& rawValue(Variant variant) { return row(variant).rawValue; }
const std::string& name(Variant variant) { return row(variant).name; }
// A relative path without extension: for dihard3 it is "DIHARD III/ls_eend_dih3_step". The model
// and its configuration are this stem plus ".mlmodelc" and ".json", so they sit side by side.
std::string stem(Variant variant) { return rawValue(variant) + "/" + name(variant); }
std::string modelFile(Variant variant) { return stem(variant) + ".mlmodelc"; }
std::string configFile(Variant variant) { return stem(variant) + ".json"; }
std::vector<std::string> fileNames(Variant variant) {
  return {modelFile(variant), configFile(variant)};
}
std::vector<std::string> bundle(Variant variant) { return fileNames(variant); }
std::vector<std::string> defaultBundle() { return fileNames(defaultVariant); }

ModelNameSet requiredModels() {
  ModelNameSet s;
  for (Variant v : allCases())
    for (auto& f : fileNames(v)) s.insert(f);
  return s;
}
}  // namespace LSEEND

namespace TTS {
const std::array<Variant, 2>& allCases() {
  static const std::array<Variant, 2> cases{Variant::fiveSecond, Variant::fifteenSecond};
  return cases;
}
const std::string& fileName(Variant variant) {
  static const std::string five = "kokoro_21_5s.mlmodelc";
  static const std::string fifteen = "kokoro_21_15s.mlmodelc";
  // Any value other than fiveSecond gets the fifteen-second file; maxDurationSeconds() splits the
  // same way, so a third variant would need both changed.
  return variant == Variant::fiveSecond ? five : fifteen;
}
int maxDurationSeconds(Variant variant) { return variant == Variant::fiveSecond ? 5 : 15; }
const std::string& bundle(Variant variant) { return fileName(variant); }
ModelNameSet requiredModels() {
  ModelNameSet s;
  for (Variant v : allCases()) s.insert(fileName(v));
  return s;
}
}  // namespace TTS

namespace {
ModelNameSet unite(std::initializer_list<ModelNameSet> sets) {
  ModelNameSet all;
  for (const auto& s : sets) all.insert(s.begin(), s.end());
  return all;
}
}  // namespace

// The form of variant depends on the repository, and its text is not checked against the known
// variants. Repositories that do not look at it return their full set whatever it holds.
ModelNameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  switch (repo) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeetV3: return ASR::requiredModelsV3();
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::parakeetCtcZhCn: return CTCZhCn::requiredModels();
    case Repo::parakeetJa: return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560:
    case Repo::nemotronStreaming160:
    case Repo::nemotronStreaming80: return NemotronStreaming::requiredModels();
    case Repo::diarizer:
      // Only the exact text "offline" selects the offline set; no variant or any other text gives
      // the standard one.
      return variant && *variant == "offline" ? OfflineDiarizer::requiredModels()
                                              : Diarizer::requiredModels();
    case Repo::kokoro:
      // The variant replaces just the speech model files and must be a complete file name; both
      // G2P sets are added either way.
      if (variant)
        return unite({ModelNameSet{*variant}, G2P::requiredModels(),
                      MultilingualG2P::requiredModels()});
      return unite({TTS::requiredModels(), G2P::requiredModels(), MultilingualG2P::requiredModels()});
    case Repo::sortformer:
      // The text becomes the single entry unchanged, so it must already carry its extension, as
      // fileName() returns it.
      if (variant) return ModelNameSet{*variant};
      return Sortformer::requiredModels();
    case Repo::lseend:
      // Here the variant is a stem without extension, as stem() builds it: "AMI/ls_eend_ami_step"
      // yields the .mlmodelc and the .json entry. Passing a full file name would double the
      // extension.
      if (variant) return ModelNameSet{*variant + ".mlmodelc", *variant + ".json"};
      return LSEEND::requiredModels();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::qwen3Asr:
    case Repo::qwen3AsrInt8: return Qwen3ASR::requiredModelsFull();
    case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
  }
  // A value that matches no case yields an empty set and no error.
  return {};
}

}  // namespace kelmora::ModelNames
