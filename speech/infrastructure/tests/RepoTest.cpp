#include "speech/infrastructure/Repo.h"

#include <gtest/gtest.h>

#include <set>

namespace kelmora {
namespace {

TEST(RepoTest, RawValuesRoundTripAndAreDistinct) {
  std::set<std::string> seen;
  for (Repo repo : repoAllCases()) {
    EXPECT_EQ(repoFromRawValue(repoRawValue(repo)), repo);
    EXPECT_TRUE(seen.insert(repoRawValue(repo)).second);
    EXPECT_EQ(repoRawValue(repo), "Tavrenic/" + repoName(repo));
    EXPECT_FALSE(repoFolderName(repo).empty());
  }
  EXPECT_EQ(seen.size(), 24u);
  EXPECT_EQ(repoAllCases().front(), Repo::vad);
  EXPECT_EQ(repoAllCases().back(), Repo::cohereTranscribeCoreml);
}

TEST(RepoTest, RawValueMustMatchExactly) {
  EXPECT_EQ(repoFromRawValue("Tavrenic/parakeet-tdt-0.6b-v3-coreml"), Repo::parakeetV3);
  for (const char* text : {"parakeet-tdt-0.6b-v3-coreml", "tavrenic/parakeet-tdt-0.6b-v3-coreml",
                           " Tavrenic/parakeet-tdt-0.6b-v3-coreml", ""})
    EXPECT_EQ(repoFromRawValue(text), std::nullopt) << text;
}

TEST(RepoTest, TableValues) {
  struct Row {
    Repo repo;
    const char* name;
    const char* remotePath;
    std::optional<std::string> subPath;
    const char* folderName;
  };
  const Row rows[] = {
      {Repo::vad, "silero-vad-coreml", "Tavrenic/silero-vad-coreml", {}, "silero-vad"},
      {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "Tavrenic/parakeet-tdt-0.6b-v3-coreml", {},
       "parakeet-tdt-0.6b-v3"},
      {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Tavrenic/parakeet-ctc-110m-coreml", {},
       "parakeet-ctc-110m-coreml"},
      {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms",
       "Tavrenic/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
      {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms",
       "Tavrenic/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
      {Repo::nemotronStreaming80, "nemotron-speech-streaming-en-0.6b-coreml/80ms",
       "Tavrenic/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_80ms",
       "nemotron-streaming/80ms"},
      {Repo::qwen3AsrInt8, "qwen3-asr-0.6b-coreml/int8", "Tavrenic/qwen3-asr-0.6b-coreml", "int8",
       "qwen3-asr-0.6b/int8"},
      {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "Tavrenic/charsiu-g2p-byt5-coreml", {},
       "charsiu-g2p-byt5"},
      {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml",
       "Tavrenic/parakeet-tdt-ctc-110m-coreml", {}, "parakeet-tdt-ctc-110m"},
      {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8",
       "Tavrenic/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(repoName(row.repo), row.name);
    EXPECT_EQ(repoRemotePath(row.repo), row.remotePath);
    EXPECT_EQ(repoSubPath(row.repo), row.subPath);
    EXPECT_EQ(repoFolderName(row.repo), row.folderName);
  }
}

}  // namespace
}  // namespace kelmora
