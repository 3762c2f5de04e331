/*
 * Checks the tokenizer from raw model bytes to token ids. Small models are assembled field by
 * field in protobuf wire format, which lets the tests fix exact scores, repeat or omit fields and
 * damage chosen bytes. Encoding is checked against ids worked out by hand, and then against the
 * installed sentencepiece tools on a model trained during the test. That last test needs both
 * tools and is skipped when either is absent.
 */
#include "speech/pocket/SentencePieceTokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"
#include "speech/pocket/tests/TokenizerFixture.h"

namespace kelmora {
namespace {

using Kind = SentencePieceProto::ParseError::Kind;

using testing::delimited;
using testing::fixed32;
using testing::key;
using testing::varint;
// One entry of the model: an outer field 1 that wraps the text as field 1 and the score as field
// 2. The outer length covers both, so cutting bytes off the end leaves a length that runs past the
// data.
std::string piece(const std::string& text, float score) { return delimited(1, delimited(1, text) + fixed32(2, score)); }
std::string model(const std::vector<std::pair<std::string, float>>& pieces) { return testing::modelFile(pieces); }

// Spaces are encoded as this mark, and one more is put before any text that is not empty.
const std::string kMark = "\u2581";

TEST(SentencePieceTokenizerTest, EncodesByBestTotalScoreWithLongestLastPieceOnTies) {
  // ids: 0 ▁, 1 a, 2 b, 3 ab, 4 tab, 5 ▁▁
  const SentencePieceTokenizer t(model({{kMark, -1}, {"a", -1}, {"b", -1}, {"ab", -2}, {"\t", -1}, {kMark + kMark, -5}}));
  const struct {
    // Scores add up along a split and the highest sum wins. Empty input gives no ids, not even the
    // leading mark. In the last row the fallback yields a and b separately, although ab would have
    // matched.
    std::string text;
    std::vector<int> ids;
  } cases[] = {
      {"", {}},
      {"ab", {0, 3}},             // ▁+ab and ▁+a+b tie at -3: the longer last piece wins
      {" ", {0, 0}},              // ▁▁ as two pieces (-2) beats the one piece (-5)
      {"a b", {0, 1, 0, 2}},      // ▁a▁b
      {"a\tb", {0, 1, 4, 2}},     // a tab is not a space
      {"axb", {0, 1, 2}},         // nothing covers x: per-scalar lookup, x dropped
      {"ab\xC3\xA9", {0, 1, 2}},  // the whole text falls back, not only the uncovered end
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
  // Length is in scalars: "ab" and the double mark both count 2, though the double mark takes six
  // bytes.
  EXPECT_EQ(t.maxPieceLength(), 2u);
}

TEST(SentencePieceTokenizerTest, WithoutPiecesEncodesNothing) {
  // An empty file is a valid model with no pieces, not an error. Each character then fails the
  // single-scalar lookup and is dropped.
  const SentencePieceTokenizer t("");
  EXPECT_TRUE(t.pieces().empty());
  EXPECT_EQ(t.maxPieceLength(), 0u);
  EXPECT_TRUE(t.encode("hello world").empty());
}

TEST(SentencePieceTokenizerTest, ReadsPiecesSkippingOtherFields) {
  // One unknown field for each wire type that can be skipped: varint (0), fixed64 (1), delimited
  // (2) and fixed32 (5). A wrong skip length would misplace the pieces that follow.
  const std::string unknownFields = key(3, 0) + varint(1u << 20) + key(4, 1) + std::string(8, 'x') +
                                    delimited(5, "skip") + key(6, 5) + std::string(4, 'y');
  // Inside a piece, fields may repeat, be missing or be unknown. In the ten-byte key at the end
  // the low three bits are zero, so its wire type is varint and the 7 after it is its value.
  const std::string file =
      unknownFields +
      delimited(1, delimited(1, "first") + fixed32(2, -1.5f) + delimited(1, "\u00e9t\u00e9") + key(3, 0) + varint(2)) +
      delimited(1, fixed32(2, 3.0f)) +                                  // no text
      delimited(1, delimited(1, "x")) +                                 // no score
      delimited(1, delimited(1, "\u00e9t\u00e9") + fixed32(2, 1.0f)) +  // repeated text: the later id
      delimited(2, "trainer options") +
      // A key of ten bytes: the last one gives bit 63 only. Field number 2^60 + ..., skipped.
      std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 10) + varint(7);
  const SentencePieceTokenizer t(file);
  // An entry without text still takes a place, because ids are positions in this list.
  ASSERT_EQ(t.pieces().size(), 4u);
  EXPECT_EQ(t.pieces()[0].piece, "\u00e9t\u00e9");  // the later text of a repeated field
  EXPECT_EQ(t.pieces()[0].score, -1.5f);
  EXPECT_EQ(t.pieces()[1].piece, "");
  EXPECT_EQ(t.pieces()[1].score, 3.0f);
  EXPECT_EQ(t.pieces()[2].score, 0.0f);
  // Pieces 0 and 3 share this text, and the lookup gives the later one.
  EXPECT_EQ(t.pieceToId("\u00e9t\u00e9"), 3);
  EXPECT_EQ(t.pieceToId("none"), -1);
  EXPECT_EQ(t.maxPieceLength(), 3u);  // scalars, not bytes
}

TEST(SentencePieceTokenizerTest, RejectsDamagedFiles) {
  const std::string good = piece("ab", -1);
  const struct {
    const char* name;
    std::string file;
    // A form the reader does not accept is invalidData, data that stops too early is
    // unexpectedEnd, and text that is not strict UTF-8 is invalidUtf8. The length of 2^64 - 1 must
    // be compared with the bytes that remain: added to a position it would wrap round and seem to
    // fit. The surrogate row encodes U+D800, and the overlong row spells "/" in two bytes.
    Kind kind;
    const char* what;
  } cases[] = {
      {"group at model level", good + key(7, 3), Kind::invalidData, "invalidData"},
      {"group inside a piece", delimited(1, key(3, 3)), Kind::invalidData, "invalidData"},
      {"wire type 4", key(9, 4), Kind::invalidData, "invalidData"},
      {"wire type 6", key(9, 6), Kind::invalidData, "invalidData"},
      {"wire type 7", delimited(1, key(9, 7)), Kind::invalidData, "invalidData"},
      {"varint of eleven bytes", std::string(10, '\x80') + "\x01", Kind::invalidData, "invalidData"},
      {"cut in a piece", good.substr(0, good.size() - 2), Kind::unexpectedEnd, "unexpectedEnd"},
      {"cut in a key", "\x80", Kind::unexpectedEnd, "unexpectedEnd"},
      {"length beyond the piece", delimited(1, key(1, 2) + varint(50) + "ab"), Kind::unexpectedEnd, "unexpectedEnd"},
      {"length beyond any position", key(1, 2) + varint(~0ull) + "ab", Kind::unexpectedEnd, "unexpectedEnd"},
      {"score cut short", delimited(1, key(2, 5) + "ab"), Kind::unexpectedEnd, "unexpectedEnd"},
      {"fixed64 cut short", key(4, 1) + "1234567", Kind::unexpectedEnd, "unexpectedEnd"},
      {"ill-formed text", delimited(1, delimited(1, "a\xC3")), Kind::invalidUtf8, "invalidUtf8"},
      {"surrogate text", delimited(1, delimited(1, "\xED\xA0\x80")), Kind::invalidUtf8, "invalidUtf8"},
      {"overlong text", delimited(1, delimited(1, "\xC0\xAF")), Kind::invalidUtf8, "invalidUtf8"},
  };
  for (const auto& c : cases) {
    try {
      SentencePieceTokenizer t(c.file);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const SentencePieceProto::ParseError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_STREQ(e.what(), c.what) << c.name;
    }
  }
}

// A unigram model trained by the reference trainer (identity normalisation, whitespace kept)
// must give the reference encoder's ids on text its pieces cover.
TEST(SentencePieceTokenizerTest, MatchesTheReferenceEncoderOnATrainedModel) {
  const std::filesystem::path trainer = "/usr/bin/spm_train", encoder = "/usr/bin/spm_encode";
  if (!std::filesystem::exists(trainer) || !std::filesystem::exists(encoder)) {
    GTEST_SKIP() << "Debian's sentencepiece tools are missing (scripts/install-deps.sh installs them)";
  }
  const char* words[] = {"the",   "quick", "brown", "fox",    "jumps",  "over",  "lazy",   "dog",    "speech",
                         "voice", "model", "frame", "stream", "sample", "text",  "token",  "piece",  "audio",
                         "a",     "an",    "is",    "of",     "to",     "and",   "under",  "thunder", "wonder",
                         "Pocket", "says", "hello", "world",  "2026",   "3.5",   "it's",   "don't",  "\u00e9t\u00e9"};
  const char* syllables[] = {"ka", "to", "ri", "mun", "se", "lo", "ver", "an", "ti", "pe", "dra", "o"};
  std::uint32_t state = 12345;
  // A linear congruential generator: the state wraps modulo 2^32, and the result comes from the
  // upper 16 bits because the low bits of such a generator repeat with short periods. The fixed
  // seed makes runs repeatable.
  auto next = [&](std::uint32_t bound) { return state = state * 1103515245u + 12345u, (state >> 16) % bound; };
  auto word = [&] {
    // About two words in three come from the list; the others are made up, which gives the trainer
    // varied syllables to build pieces from.
    if (next(3) != 0) return std::string(words[next(std::size(words))]);
    std::string made;  // a made-up word of two to four syllables
    for (std::uint32_t n = 2 + next(3); n > 0; --n) made += syllables[next(std::size(syllables))];
    return made;
  };
  std::ostringstream corpus, probe;
  // The first 2800 sentences train the model and the last 200 are kept for the comparison. Each
  // has 3 to 11 words, with about one gap in 13 doubled to exercise runs of spaces.
  for (int line = 0; line < 3000; ++line) {
    std::string sentence;
    for (std::uint32_t w = 0, length = 3 + next(9); w < length; ++w)
      sentence += (w ? (next(13) == 0 ? "  " : " ") : "") + word();
    sentence += line % 3 == 0 ? "." : line % 3 == 1 ? "," : "!";
    (line < 2800 ? corpus : probe) << sentence << "\n";
  }
  // Adds spaces at both ends of a line and words outside the list, using only characters that the
  // listed words contain.
  probe << " leading space\ntrailing space \nthunderous wonders.\n";
  orvek::testing::TempDir dir;
  orvek::testing::writeFile(dir / "corpus.txt", corpus.str());
  orvek::testing::writeFile(dir / "probe.txt", probe.str());
  // The options must match what the tokenizer does: it changes no characters, keeps repeated
  // spaces and puts a mark in front. Full character coverage keeps corpus characters from being
  // left without a piece.
  orvek::testing::Subprocess train(trainer.string(),
                                   {"--input=" + (dir / "corpus.txt").string(),
                                    "--model_prefix=" + (dir / "m").string(), "--model_type=unigram",
                                    "--vocab_size=300", "--character_coverage=1.0",
                                    "--normalization_rule_name=identity", "--remove_extra_whitespaces=false",
                                    "--add_dummy_prefix=true", "--num_threads=1"});
  train.closeInput();
  (void)train.readAllLines();
  ASSERT_EQ(train.wait(), 0) << train.standardError();

  const SentencePieceTokenizer t(orvek::testing::readFile(dir / "m.model"));
  // Guards the comparison below against a model that was read only in part.
  ASSERT_GT(t.pieces().size(), 100u);
  orvek::testing::Subprocess encode(encoder.string(), {"--model=" + (dir / "m.model").string(), "--output_format=id",
                                                       (dir / "probe.txt").string()});
  encode.closeInput();
  // Output is read to its end before wait, since a child process can block on a full pipe. One
  // line of ids comes back for each probe line.
  const auto expected = encode.readAllLines();
  ASSERT_EQ(encode.wait(), 0) << encode.standardError();

  std::istringstream lines(probe.str());
  std::string line;
  std::size_t index = 0, tokens = 0;
  while (std::getline(lines, line)) {
    // A fatal check, because the next lines index expected and would read past its end.
    ASSERT_LT(index, expected.size());
    std::vector<int> ids;
    // The index moves on here, so the failure message below counts lines from 1.
    std::istringstream in(expected[index++]);
    for (int id; in >> id;) ids.push_back(id);
    tokens += ids.size();
    EXPECT_EQ(t.encode(line), ids) << "line " << index << ": \"" << line << "\"";
  }
  // Together with the check inside the loop, this requires exactly as many answers as probe lines.
  EXPECT_EQ(index, expected.size());
  // Without a minimum, two encoders that both returned nothing would agree on every line and pass.
  EXPECT_GT(tokens, 1000u);
}

}  // namespace
}  // namespace kelmora
