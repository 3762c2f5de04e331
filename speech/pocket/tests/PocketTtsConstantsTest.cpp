/*
 * Checks the loader of the constants folder and the synthesizer's small input builders against
 * files the tests write themselves. writeConstants lays down a complete folder in a temporary
 * directory, and a test then replaces or removes single files to see which error the loader gives.
 * Marker values carry the proof: chosen floats in the files come back through the loaded bundle
 * and the embedded tokens, so a wrong offset shows up as a wrong number. expectLoadError compares
 * the four fields of a LoadError, not just its type.
 */
#include "speech/pocket/PocketTtsConstants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/pocket/PocketTtsSynthesizer.h"
#include "speech/pocket/tests/TokenizerFixture.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;
using orvek::testing::writeFile;

// Gives the raw bytes of `count` floats in the machine's own byte order, 0.5 throughout except for
// the first, which is `first`. A count of 0 gives an empty string; the check before values[0]
// keeps that case from writing past an empty vector.
std::string floatBytes(std::size_t count, float first = 0.0f) {
  std::vector<float> values(count, 0.5f);
  if (count) values[0] = first;
  std::string bytes(count * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// 4001 rows of 1024 floats, 4097024 in all, which is the expected size in the text_embed_table
// error below.
constexpr std::size_t kTableFloats = 4001 * 1024;

void writeConstants(const fs::path& repo) {
  // The two extra bytes make no whole float: 130 / 4 gives 32, so the loader must still accept the
  // file.
  writeFile(repo / "constants_bin/bos_emb.bin", floatBytes(32, 7.0f) + "xy");  // 130 bytes
  std::string table = floatBytes(kTableFloats);
  // Just the first float of these rows holds the row number. The first value of an embedding
  // therefore tells which row was read, here the two lowest and the last.
  for (int row : {0, 1, 4000}) {
    const float v = static_cast<float>(row);
    // A row is 1024 floats of 4 bytes, so row 4000 starts at byte 4000 × 4096 = 16384000.
    std::memcpy(table.data() + static_cast<std::size_t>(row) * 4096, &v, 4);
  }
  writeFile(repo / "constants_bin/text_embed_table.bin", table);
  writeFile(repo / "constants_bin/tokenizer.model", testing::characterModelFile());
}

// Runs `f`, which must throw LoadError with these values.
template <class F>
void expectLoadError(F&& f, LoadError::Kind kind, const std::string& name, std::int64_t expected = 0,
                     std::int64_t actual = 0) {
  try {
    f();
    // Records the failure without throwing, so it can't be mistaken for the LoadError caught
    // below. An exception of another type passes through and fails the test in gtest.
    ADD_FAILURE() << "no error for " << name;
  } catch (const LoadError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    EXPECT_EQ(e.name(), name) << e.what();
    EXPECT_EQ(e.expected(), expected) << e.what();
    EXPECT_EQ(e.actual(), actual) << e.what();
  }
}

TEST(PocketTtsConstantsTest, ErrorsCarryTheSharedDescriptions) {
  using orvek::testing::expectThrowWhat;
  expectThrowWhat<PocketTTSError>([] { throw PocketTTSError::downloadFailed("x"); }, "Download failed: x");
  expectThrowWhat<PocketTTSError>([] { throw PocketTTSError::corruptedModel("x"); }, "Model x is corrupted");
  expectThrowWhat<PocketTTSError>([] { throw PocketTTSError::modelNotFound("x"); }, "Model x not found");
  expectThrowWhat<PocketTTSError>([] { throw PocketTTSError::processingFailed("x"); }, "Processing failed: x");
}

TEST(PocketTtsConstantsTest, LoadsTheConstantsFolderAndEmbedsTokens) {
  orvek::testing::TempDir dir;
  writeConstants(dir.path());
  const auto bundle = PocketTtsConstantsLoader::load(dir.path());
  ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
  EXPECT_EQ(bundle.bosEmbedding[0], 7.0f);
  EXPECT_EQ(bundle.textEmbedTable.size(), kTableFloats);
  EXPECT_EQ(bundle.tokenizer.encode("ab").size(), 3u);

  ::testing::internal::CaptureStderr();
  // An id outside the table is clamped and logged, not refused. Stderr has to be captured around
  // this call because the log is the sole sign that clamping took place.
  const auto rows = PocketTtsSynthesizer::embedTokens({1, -1, 5000}, bundle);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], 1.0f);
  EXPECT_EQ(rows[1][0], 0.0f);     // -1 uses row 0
  EXPECT_EQ(rows[2][0], 4000.0f);  // 5000 uses row 4000
  EXPECT_EQ(rows[2].size(), 1024u);
  EXPECT_NE(log.find("Token ID -1 out of range [0, 4001), clamping"), std::string::npos) << log;
  EXPECT_NE(log.find("Token ID 5000 out of range [0, 4001), clamping"), std::string::npos) << log;
  EXPECT_TRUE(PocketTtsSynthesizer::embedTokens({}, bundle).empty());
}

TEST(PocketTtsConstantsTest, ReportsTheFirstDamageInTheFolder) {
  using K = LoadError::Kind;
  orvek::testing::TempDir dir;
  const fs::path repo = dir.path(), folder = repo / "constants_bin";
  // The folder doesn't exist yet, so all three files are missing; the error names bos_emb, the
  // first one to be checked.
  expectLoadError([&] { PocketTtsConstantsLoader::load(repo); }, K::fileNotFound, "bos_emb");
  writeConstants(repo);
  writeFile(folder / "bos_emb.bin", floatBytes(33));
  // Sizes are reported in floats, not bytes: 33 floats against the 32 wanted.
  expectLoadError([&] { PocketTtsConstantsLoader::load(repo); }, K::invalidSize, "bos_emb", 32, 33);
  // The file of the previous step has to be valid again, or its error would hide the one for the
  // table.
  writeFile(folder / "bos_emb.bin", floatBytes(32));
  writeFile(folder / "text_embed_table.bin", floatBytes(10));
  expectLoadError([&] { PocketTtsConstantsLoader::load(repo); }, K::invalidSize, "text_embed_table", 4097024, 10);
  fs::remove(folder / "text_embed_table.bin");
  expectLoadError([&] { PocketTtsConstantsLoader::load(repo); }, K::fileNotFound, "text_embed_table");
  writeConstants(repo);
  fs::remove(folder / "tokenizer.model");
  expectLoadError([&] { PocketTtsConstantsLoader::load(repo); }, K::fileNotFound, "tokenizer.model");
  writeFile(folder / "tokenizer.model", testing::key(3, 3));
  // The tokenizer file is there but can't be parsed. The name field then carries the parser's
  // error and not a file name.
  expectLoadError([&] { PocketTtsConstantsLoader::load(repo); }, K::tokenizerLoadFailed, "invalidData");
}

TEST(PocketTtsConstantsTest, LoadsVoicesByTheirSanitisedName) {
  using K = LoadError::Kind;
  orvek::testing::TempDir dir;
  const fs::path repo = dir.path(), folder = repo / "constants_bin";
  writeFile(folder / "alba_audio_prompt.bin", floatBytes(2 * 1024, 3.0f));
  // All three names come down to "alba" once the punctuation, dots and slashes are gone, so a name
  // with path parts still reads from the constants folder.
  for (const char* name : {"alba", "al-ba!", "../al/ba"}) {
    const auto voice = PocketTtsConstantsLoader::loadVoice(name, repo);
    EXPECT_EQ(voice.promptLength, 2) << name;
    EXPECT_EQ(voice.audioPrompt.size(), 2048u) << name;
    EXPECT_EQ(voice.audioPrompt[0], 3.0f) << name;
  }
  // Nothing is left of this name, so there is no file to look for, and the error quotes the name
  // as given.
  expectLoadError([&] { PocketTtsConstantsLoader::loadVoice("!!!", repo); }, K::fileNotFound, "invalid voice name: !!!");
  expectLoadError([&] { PocketTtsConstantsLoader::loadVoice("marius", repo); }, K::fileNotFound, "marius_audio_prompt");
  // The unit of the two numbers depends on the fault. Too long a prompt is counted in frames (251
  // against 250), while a length that isn't a multiple of 1024 is counted in floats. Three bytes
  // hold no whole float and count as 0, as an empty file does.
  const struct {
    std::string bytes;
    std::int64_t expected, actual;
  } sizes[] = {
      {floatBytes(251 * 1024), 250, 251},
      {floatBytes(1025), 1024, 1025},
      {"", 1024, 0},
      {"abc", 1024, 0},
  };
  for (const auto& s : sizes) {
    writeFile(folder / "bad_audio_prompt.bin", s.bytes);
    expectLoadError([&] { PocketTtsConstantsLoader::loadVoice("bad", repo); }, K::invalidSize, "bad_audio_prompt", s.expected,
                    s.actual);
  }
  // Exactly 250 frames is still allowed, and the odd trailing byte is ignored as it is for
  // bos_emb.
  writeFile(folder / "max_audio_prompt.bin", floatBytes(250 * 1024) + "z");
  EXPECT_EQ(PocketTtsConstantsLoader::loadVoice("max", repo).promptLength, 250);
}

TEST(PocketTtsConstantsTest, BuildsTheStepInputs) {
  const auto nan = PocketTtsSynthesizer::createNaNSequence();
  EXPECT_EQ(nan->shape(), (std::vector<std::int64_t>{1, 1, 32}));
  const auto* values = static_cast<const float*>(nan->dataPointer());
  for (int i = 0; i < 32; ++i) {
    // NaN is unequal to itself, so the values can't be compared as floats; the bit pattern can,
    // and it also pins down which NaN is used.
    std::uint32_t bits;
    std::memcpy(&bits, values + i, 4);
    EXPECT_EQ(bits, 0x7FC00000u);
  }
  std::vector<float> latent(32);
  // Each entry differs, so a shifted or reversed copy would show: the last is 31 - 3.5 = 27.5, the
  // value checked at the end.
  for (int i = 0; i < 32; ++i) latent[i] = static_cast<float>(i) - 3.5f;
  const auto sequence = PocketTtsSynthesizer::createSequenceFromLatent(latent);
  EXPECT_EQ(sequence->shape(), (std::vector<std::int64_t>{1, 1, 32}));
  EXPECT_EQ(std::vector<float>(static_cast<const float*>(sequence->dataPointer()),
                               static_cast<const float*>(sequence->dataPointer()) + 32),
            latent);
  const auto bos = PocketTtsSynthesizer::createBosEmbedding(latent);
  EXPECT_EQ(bos->shape(), (std::vector<std::int64_t>{32}));
  EXPECT_EQ(static_cast<const float*>(bos->dataPointer())[31], 27.5f);
}

}  // namespace
}  // namespace kelmora
