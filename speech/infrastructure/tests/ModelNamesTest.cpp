#include "speech/infrastructure/ModelNames.h"

#include <gtest/gtest.h>

namespace kelmora {
namespace {

using namespace ModelNames;

TEST(ModelNamesTest, RequiredSetsPerRepository) {
  struct Case {
    Repo repo;
    std::optional<std::string> variant;
    ModelNameSet expected;
  };
  const Case cases[] = {
      {Repo::parakeetV3, {},
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
      {Repo::parakeetV3, "anything",
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
      {Repo::parakeetTdtCtc110m, {},
       {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {Repo::diarizer, "offline",
       {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
        "plda-parameters.json"}},
      {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {Repo::kokoro, "kokoro_21_5s.mlmodelc",
       {"kokoro_21_5s.mlmodelc", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json",
        "MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
      {Repo::sortformer, "Sortformer_v2", {"Sortformer_v2"}},
      {Repo::sortformer, "", {""}},
      {Repo::lseend, "AMI/ls_eend_ami_step",
       {"AMI/ls_eend_ami_step.mlmodelc", "AMI/ls_eend_ami_step.json"}},
      {Repo::nemotronStreaming560, {},
       {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
        "joint.mlmodelc", "tokenizer.json", "metadata.json"}},
      {Repo::qwen3AsrInt8, {},
       {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
        "qwen3_asr_embeddings.bin"}},
      {Repo::pocketTts, {},
       {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
        "mimi_decoder_v2.mlmodelc", "constants_bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(repoRawValue(c.repo) + " / " + c.variant.value_or("<none>"));
    EXPECT_EQ(getRequiredModelNames(c.repo, c.variant), c.expected);
  }
  EXPECT_EQ(getRequiredModelNames(Repo::kokoro, std::nullopt).size(), 7u);
  EXPECT_EQ(getRequiredModelNames(Repo::lseend, std::nullopt).size(), 8u);
  EXPECT_TRUE(getRequiredModelNames(Repo::lseend, std::nullopt).count("DIHARD II/ls_eend_dih2_step.json"));
  EXPECT_EQ(getRequiredModelNames(Repo::sortformer, std::nullopt).size(), 6u);
  for (Repo repo : repoAllCases()) EXPECT_FALSE(getRequiredModelNames(repo, std::nullopt).empty());
}

TEST(ModelNamesTest, SortformerVariants) {
  EXPECT_EQ(Sortformer::fileName(Sortformer::Variant::balancedV2_1), "SortformerNvidiaLow_v2.1.mlmodelc");
  EXPECT_EQ(Sortformer::bundle(Sortformer::defaultVariant), Sortformer::defaultBundle);

  SortformerConfig fast = Sortformer::defaultConfiguration(Sortformer::Variant::fastV2_1);
  EXPECT_EQ(fast.modelVariant, Sortformer::Variant::fastV2_1);
  EXPECT_EQ(fast.fifoLen, 40);
  EXPECT_EQ(fast.spkcacheUpdatePeriod, 31);
  EXPECT_TRUE(Sortformer::isCompatible(Sortformer::Variant::fastV2_1, fast));
  fast.fifoLen = 188;
  EXPECT_FALSE(Sortformer::isCompatible(Sortformer::Variant::fastV2_1, fast));

  const SortformerConfig balanced = Sortformer::defaultConfiguration(Sortformer::Variant::balancedV2);
  for (auto v : Sortformer::allCases()) {
    const bool balancedFamily =
        v == Sortformer::Variant::balancedV2 || v == Sortformer::Variant::balancedV2_1;
    EXPECT_EQ(Sortformer::isCompatible(v, balanced), balancedFamily) << Sortformer::name(v);
  }
  const SortformerConfig high = Sortformer::defaultConfiguration(Sortformer::Variant::highContextV2);
  EXPECT_EQ(high.chunkLen, 340);
  EXPECT_TRUE(Sortformer::isCompatible(Sortformer::Variant::highContextV2_1, high));

  SortformerConfig none;
  EXPECT_EQ(Sortformer::bundle(none), std::nullopt);
  EXPECT_EQ(Sortformer::bundle(balanced), "SortformerNvidiaLow_v2.mlmodelc");
}

TEST(ModelNamesTest, LseendAndTtsVariants) {
  EXPECT_EQ(LSEEND::variantFromRawValue("DIHARD III"), LSEEND::Variant::dihard3);
  EXPECT_EQ(LSEEND::variantFromRawValue("dihard iii"), std::nullopt);
  EXPECT_EQ(LSEEND::fileNames(LSEEND::Variant::dihard2),
            (std::vector<std::string>{"DIHARD II/ls_eend_dih2_step.mlmodelc",
                                      "DIHARD II/ls_eend_dih2_step.json"}));
  EXPECT_EQ(LSEEND::defaultBundle(), LSEEND::fileNames(LSEEND::Variant::dihard3));
  EXPECT_EQ(TTS::bundle(TTS::Variant::fiveSecond), "kokoro_21_5s.mlmodelc");
  EXPECT_EQ(TTS::maxDurationSeconds(TTS::defaultVariant), 15);
  EXPECT_EQ(ASR::vocabulary(Repo::parakeetV2), "parakeet_vocab.json");
}

}  // namespace
}  // namespace kelmora
