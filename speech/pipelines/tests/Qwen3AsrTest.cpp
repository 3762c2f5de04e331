// Qwen3-ASR: prompt layout, languages, the embedding table's checks, byte-level decoding, the
// recognizer and the streaming wrapper on the tiny model set (tools/pipeline-models).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/pipelines/Qwen3StreamingManager.h"
#include "tools/pipeline-models/PipelineModelSets.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using orvek::testing::writeFile;
using Language = Qwen3AsrConfig::Language;
using tools::Qwen3Fixture;

TEST(Qwen3AsrConfigTest, PromptLayout) {
  // With no audio frames and no language, only the 15 fixed ids remain. The sums below build on
  // that number.
  EXPECT_EQ(Qwen3AsrConfig::buildPromptTokens(0, std::nullopt),
            (std::vector<std::int32_t>{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669, 151670, 151645, 198, 151644,
                                       77091, 198}));
  const auto english = Qwen3AsrConfig::buildPromptTokens(13, Language::english);
  // 15 fixed ids, 13 audio ids and the 8 task ids of English make 36.
  ASSERT_EQ(english.size(), 36u);
  // The task ids start at index 3, right behind the first three fixed ids, so they push everything
  // after them back.
  EXPECT_EQ(std::vector<std::int32_t>(english.begin() + 3, english.begin() + 11),
            (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
  EXPECT_EQ(std::count(english.begin(), english.end(), 151676), 13);
  // Cantonese needs two ids for its name (56782, 26730) where English needs one (6364). The task
  // is therefore nine ids long, and code that assumes a fixed length would misplace the rest.
  EXPECT_EQ(Qwen3AsrConfig::taskTokens(Language::cantonese),
            (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 56782, 26730, 1467, 13}));
  // 15 fixed + 5 audio + 9 task ids = 29, so the Macedonian task takes nine ids as well.
  EXPECT_EQ(Qwen3AsrConfig::buildPromptTokens(5, Language::macedonian).size(), 29u);
}

TEST(Qwen3AsrConfigTest, LanguagesAndErrors) {
  ASSERT_EQ(Qwen3AsrConfig::allLanguages().size(), 30u);
  struct Case {
    const char* text;
    std::optional<Language> language;
  };
  // languageFrom takes codes and English names in any of these letter cases. Empty or unknown text
  // gives no language instead of an error, which is what lets transcribe fall back to automatic
  // detection.
  for (const Case c : {Case{"yue", Language::cantonese}, Case{"YUE", Language::cantonese}, Case{"cantonese", Language::cantonese},
                       Case{"CANTONESE", Language::cantonese}, Case{"Zh", Language::chinese}, Case{"Chinese", Language::chinese},
                       Case{"fil", Language::filipino}, Case{"", std::nullopt}, Case{"Klingon", std::nullopt}})
    EXPECT_EQ(Qwen3AsrConfig::languageFrom(c.text), c.language) << c.text;
  // Unlike languageFrom, the raw-value lookup is exact: "zh" is found and "ZH" is not.
  EXPECT_FALSE(Qwen3AsrConfig::languageFromRawValue("ZH"));
  EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("zh"), Language::chinese);
  // The full texts are compared because callers see them through what(); changing a prefix breaks
  // the expectations of the other tests here too.
  EXPECT_STREQ(Qwen3AsrError::invalidVocabulary().what(), "Invalid vocabulary file");
  EXPECT_STREQ(Qwen3AsrError::decoderFailed("x").what(), "Decoder failed: x");
  EXPECT_STREQ(Qwen3AsrError::modelNotFound("x").what(), "Qwen3-ASR model not found: x");
  EXPECT_STREQ(Qwen3AsrError::encoderFailed("x").what(), "Audio encoder failed: x");
  EXPECT_STREQ(Qwen3AsrError::generationFailed("x").what(), "Generation failed: x");
}

// An embedding file of `length` bytes with the given header (sparse beyond the header).
void writeTable(const fs::path& file, std::uint64_t length, std::uint32_t vocab = 151936, std::uint32_t hidden = 1024) {
  // ASSERT_* returns from this helper only, which is why it returns void; the calling test goes on
  // after a failure here.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::uint32_t header[2] = {vocab, hidden};
  // At a length of 7 the header is cut off inside its second number, which gives the file that is
  // too short to hold a header.
  ASSERT_EQ(::pwrite(fd, header, std::min<std::uint64_t>(length, 8), 0), ssize_t(std::min<std::uint64_t>(length, 8)));
  // Sets the final length without writing the data: the roughly 311 MB between are a hole that
  // reads as zeros. The zero rows expected by the test come from this.
  ASSERT_EQ(::ftruncate(fd, off_t(length)), 0);
  // Half-precision bit patterns: 0x3C00 has the biased exponent 15, so 2^0 = 1.0; 0xC000 has the
  // sign bit and exponent 16, so -2.0.
  const std::uint16_t one = 0x3C00, minusTwo = 0xC000;
  // 2048 bytes are one row of 1024 two-byte values. Without this condition the write at offset 8 +
  // 2046 would stretch the 100-byte case to 2056 bytes and spoil its length.
  if (length >= 8 + 2048) {
    ASSERT_EQ(::pwrite(fd, &one, 2, 8), 2);                  // row 0, value 0
    ASSERT_EQ(::pwrite(fd, &minusTwo, 2, 8 + 1023 * 2), 2);  // row 0, value 1023
  }
  ::close(fd);
}

TEST(Qwen3AsrModelsTest, EmbeddingTableChecks) {
  TempDir dir;
  const auto file = dir / "table.bin";
  const std::uint64_t size = EmbeddingWeights::expectedFileSize;
  // 8 header bytes + 151936 rows * 1024 values * 2 bytes = 311,164,936.
  EXPECT_EQ(size, 311164936u);
  struct Case {
    std::uint64_t length;
    std::uint32_t vocab, hidden;
    std::string message;
  };
  const Case cases[] = {
      {7, 151936, 1024, "Invalid vocabulary file"},
      {size + 1, 151936, 1024, "Generation failed: Embedding file size mismatch: expected 311164936, got 311164937"},
      {size, 151935, 1024, "Generation failed: Embedding vocab size 151935 != config 151936"},
      {100, 151935, 1024, "Generation failed: Embedding vocab size 151935 != config 151936"},  // header before length
      {size, 151936, 1023, "Generation failed: Embedding hidden size 1023 != config 1024"},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same file; O_TRUNC drops the earlier contents first, so no header or
    // value carries over.
    writeTable(file, c.length, c.vocab, c.hidden);
    expectThrowWhat<Qwen3AsrError>([&] { EmbeddingWeights w(file); }, c.message);
  }
  // A file that cannot be opened is a system error, not a Qwen3AsrError, so a caller has to catch
  // both kinds.
  EXPECT_THROW(EmbeddingWeights(dir / "missing.bin"), std::system_error);
  // The last case left a hidden size of 1023 behind, so a valid table is written before the
  // reading checks.
  writeTable(file, size);
  EmbeddingWeights table(file);
  const auto row = table.embedding(0);
  ASSERT_EQ(row.size(), 1024u);
  EXPECT_EQ(row[0], 1.0f);
  // The last value of the row shows that all 1024 values are converted, sign included.
  EXPECT_EQ(row[1023], -2.0f);
  // -1 lies below the table, 151936 is the first id past its end, and 1 << 30 would give a byte
  // offset near 2^41, beyond 32 bits. Each yields a row of zeros and no exception.
  for (std::int64_t id : {-1, 151936, 1 << 30}) EXPECT_EQ(table.embedding(id), std::vector<float>(1024, 0.0f)) << id;
  // Rows are joined in the order asked for: row 5, all zeros from the hole, fills 0 to 1023, and
  // row 0 starts at 1024 with its 1.0.
  const auto rows = table.embeddings({5, 0});
  ASSERT_EQ(rows.size(), 2048u);
  EXPECT_EQ(rows[0], 0.0f);
  EXPECT_EQ(rows[1024], 1.0f);
}

TEST(Qwen3AsrModelsTest, VocabularyAndFolders) {
  TempDir dir;
  // Three shapes that parse as JSON and are still refused: an array at the top, an id given as
  // text, and an id with a fraction.
  for (const char* bad : {R"(["a"])", R"({"a": "1"})", R"({"a": 1.5})"}) {
    writeFile(dir / "vocab.json", bad);
    expectThrowWhat<Qwen3AsrError>([&] { Qwen3AsrModels::loadVocabulary(dir / "vocab.json"); }, "Invalid vocabulary file");
  }
  writeFile(dir / "vocab.json", R"({"a": 1, "b": 2})");
  // The file maps text to id and the result maps id to text, the direction decoding needs.
  EXPECT_EQ(Qwen3AsrModels::loadVocabulary(dir / "vocab.json"), (std::map<std::int64_t, std::string>{{1, "a"}, {2, "b"}}));
  // The folder holds only vocab.json at this point, so the load stops at the encoder and names it.
  expectThrowWhat<Qwen3AsrError>([&] { Qwen3AsrModels::load(dir.path(), coreml::MLComputeUnits::cpuOnly); },
                                 "Qwen3-ASR model not found: qwen3_asr_audio_encoder_v2");
  // The environment belongs to the whole process; it is unset again below so later tests do not
  // inherit this test's folder.
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8), dir / "Kelmora/Models/qwen3-asr-0.6b/int8");
  unsetenv("XDG_DATA_HOME");
}

TEST(Qwen3AsrManagerTest, ByteLevelDecoding) {
  // Ġ (U+0120) is a space; "ä½ł" is 你 in the byte-level alphabet.
  const std::map<std::int64_t, std::string> v{{1, "\xC4\xA0hello"}, {2, "\xC3\xA4\xC2\xBD\xC5\x82"}, {3, "x"},
                                              {4, "\xC3\xA4"}, {151704, "<asr_text>"}, {5, "\xE2\x82\xAC"}};
  struct Case {
    std::vector<std::int32_t> tokens;
    std::string text;
  };
  // Each token's characters turn back into bytes, the bytes are joined, and only then read as
  // UTF-8, so one character may span several alphabet letters. In the first case " hello" plus E4
  // BD A0 becomes "hello你": the space at the start of the text is trimmed, while the fourth case
  // keeps the space inside it.
  const Case cases[] = {
      {{1, 2}, "hello\xE4\xBD\xA0"},
      {{3, 151704, 1, 3}, "hellox"},                 // everything up to <asr_text> is dropped
      {{1, 4, 3}, "hello\xEF\xBF\xBDx"},             // a lone 0xE4: U+FFFD, the rest kept
      {{2, 4, 1}, "\xE4\xBD\xA0\xEF\xBF\xBD hello"},  // non-ASCII text survives a bad byte
      {{5, 3, 99}, "x"},                             // outside the alphabet; unknown ids
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Qwen3AsrManager::decodeTokens(c.tokens, v), c.text);
}

TEST(Qwen3AsrManagerTest, RotaryRows) {
  Qwen3RoPE rope;
  // At position 0 every angle is 0, so all cosines are 1 and all sines 0, whatever the
  // frequencies.
  auto [c0, s0] = rope.compute(0);
  EXPECT_EQ(c0, std::vector<float>(128, 1.0f));
  EXPECT_EQ(s0, std::vector<float>(128, 0.0f));
  auto [c1, s1] = rope.compute(1);
  // cos(1) = 0.5403 and sin(1) = 0.8415, so the first frequency is 1.
  EXPECT_NEAR(c1[0], 0.5403f, 1e-4);
  EXPECT_NEAR(s1[0], 0.8415f, 1e-4);
  // A row of 128 is 64 values followed by the same 64 again; entry 64 repeats entry 0.
  EXPECT_EQ(c1[64], c1[0]);
  // Past the tables the rows are computed with the same formula.
  auto [beyond, beyondSin] = rope.computeRange(511, 2);
  // computeRange returns its rows end to end. Starting at 511, the second row is position 512 and
  // begins at index 128, so this is its entry 3.
  EXPECT_NEAR(beyond[128 + 3], std::cos(512.0f * rope.invFreq[3]), 1e-6);
  // Entry 70 lies in the repeated half, 70 - 64 = 6, hence frequency 6.
  EXPECT_NEAR(beyondSin[128 + 70], std::sin(512.0f * rope.invFreq[6]), 1e-6);
}

class Qwen3ModelSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag selects the encoder kind; the int8 test further down passes true. The models must
    // be on disk before loadModels reads the folder.
    Qwen3Fixture::write(dir.path(), false);
    asr->loadModels(dir.path(), coreml::MLComputeUnits::cpuOnly);
  }
  // Declared before the manager so that it is destroyed after it: the folder outlives the models
  // loaded from it.
  TempDir dir;
  // Shared because the streaming manager takes the recognizer as a shared pointer.
  std::shared_ptr<Qwen3AsrManager> asr = std::make_shared<Qwen3AsrManager>();
};

TEST_F(Qwen3ModelSetTest, TranscribesWithAndWithoutALanguage) {
  const auto audio = Qwen3Fixture::tones({1, 2, 12});
  // The empty optional is spelled with its type because transcribe is overloaded for a string and
  // for a Language; a bare nullopt would fit both.
  EXPECT_EQ(asr->transcribe(audio, std::optional<std::string>(), 512), "auto: alpha bravo \xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(asr->transcribe(audio, std::optional<std::string>("EN"), 512), "en: alpha bravo \xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(asr->transcribe(audio, std::optional<Language>(Language::cantonese), 512), "yue: alpha bravo \xE4\xBD\xA0\xE5\xA5\xBD");
  // An unknown language name is not an error: the result equals that of passing none.
  EXPECT_EQ(asr->transcribe(audio, std::optional<std::string>("Klingon"), 512), "auto: alpha bravo \xE4\xBD\xA0\xE5\xA5\xBD");
  // The budget caps generation: "language", <asr_text>, "en:", "alpha".
  EXPECT_EQ(asr->transcribe(audio, std::optional<std::string>("en"), 4), "en: alpha");
  // One token: no <asr_text> yet, so nothing is dropped.
  EXPECT_EQ(asr->transcribe(audio, std::optional<std::string>("en"), 1), "language");
  // 1.5 s: 13 + 7 encoder frames, and a silent half second ends nothing early.
  auto longer = Qwen3Fixture::tones({3, 0});
  // Cutting to 24,000 samples at 16 kHz leaves the second tone half a second long.
  longer.resize(24000);
  EXPECT_EQ(asr->transcribe(longer, std::optional<std::string>(), 512), "auto: charlie");
}

TEST_F(Qwen3ModelSetTest, Errors) {
  Qwen3AsrManager empty;
  expectThrowWhat<Qwen3AsrError>([&] { empty.transcribe(std::vector<float>(16000), std::optional<std::string>(), 8); },
                                 "Generation failed: Models not loaded");
  // 159 samples are one short of 10 ms at 16 kHz.
  expectThrowWhat<Qwen3AsrError>([&] { asr->transcribe(std::vector<float>(159), std::optional<std::string>(), 8); },
                                 "Generation failed: Audio too short to extract mel spectrogram");
  // 38 s: 494 encoder frames + 23 prompt ids fill the 512-position cache.
  expectThrowWhat<Qwen3AsrError>([&] { asr->transcribe(std::vector<float>(38 * 16000), std::optional<std::string>("en"), 8); },
                                 "Generation failed: Prompt length 517 exceeds cache capacity 512");
  // 28 is the 15 fixed ids plus the 13 encoder frames of one second, with no task ids. A budget of
  // zero tokens ends in the same error as a full cache.
  expectThrowWhat<Qwen3AsrError>([&] { asr->transcribe(std::vector<float>(16000), std::optional<std::string>(), 0); },
                                 "Generation failed: Prompt length 28 exceeds cache capacity 512");
}

TEST_F(Qwen3ModelSetTest, StreamingSchedule) {
  Qwen3StreamingManager stream(asr, {});
  const auto audio = Qwen3Fixture::tones({1, 2, 3, 4});
  // Cuts by seconds at 16,000 samples each; piece(1.0, 2.0) is samples 16,000 to 31,999, the
  // second tone.
  auto piece = [&](double from, double to) {
    return std::vector<float>(audio.begin() + std::ptrdiff_t(from * 16000), audio.begin() + std::ptrdiff_t(to * 16000));
  };
  // With the default configuration, 0.5 s and 1.0 s of audio bring no update; the third call
  // reaches 2.0 s and does.
  EXPECT_FALSE(stream.addAudio(piece(0, 0.5)));
  EXPECT_FALSE(stream.addAudio(piece(0.5, 1.0)));
  auto update = stream.addAudio(piece(1.0, 2.0));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->transcript, "auto: alpha bravo");
  EXPECT_EQ(update->audioDuration, 2.0);
  EXPECT_FALSE(update->isFinal);
  // One more second after an update is too little for the next one, so this tone is left for
  // finish() to transcribe.
  EXPECT_FALSE(stream.addAudio(piece(2.0, 3.0)));
  auto last = stream.finish();
  EXPECT_EQ(last.transcript, "auto: alpha bravo charlie");
  EXPECT_EQ(last.audioDuration, 3.0);
  EXPECT_TRUE(last.isFinal);
  // finish() also resets the stream, so the same object can take a new recording.
  EXPECT_EQ(stream.currentTranscript(), "");
  EXPECT_EQ(stream.currentAudioDuration(), 0.0);
  // Half a second in all: nothing to transcribe.
  stream.addAudio(piece(0, 0.5));
  auto brief = stream.finish();
  EXPECT_EQ(brief.transcript, "");
  // The duration is reported even though the audio was too short to give a text.
  EXPECT_EQ(brief.audioDuration, 0.5);
  // Right after an update, finish() gives that update's text without transcribing again.
  stream.configure({.minAudioSeconds = 1.0, .chunkSeconds = 0.0, .maxAudioSeconds = 2.0, .language = Language::german});
  stream.addAudio(piece(0, 1.0));
  // Now 3 s have been added against a maximum of 2 s. The oldest second is dropped, so the first
  // tone, "alpha", is missing from the text and the duration is 2.0.
  auto trimmed = stream.addAudio(piece(1.0, 3.0));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->transcript, "de: bravo charlie");
  EXPECT_EQ(trimmed->audioDuration, 2.0);
  EXPECT_EQ(stream.finish().transcript, "de: bravo charlie");
}

TEST_F(Qwen3ModelSetTest, Int8EncoderGivesTheSameText) {
  // A folder and manager of its own, because SetUp has already filled the shared folder with the
  // other encoder and loaded it.
  TempDir other;
  Qwen3Fixture::write(other.path(), true);
  Qwen3AsrManager int8;
  int8.loadModels(other.path(), coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(int8.transcribe(Qwen3Fixture::tones({5, 6}), std::optional<std::string>("fr"), 512), "fr: echo foxtrot");
}

}  // namespace
}  // namespace kelmora
