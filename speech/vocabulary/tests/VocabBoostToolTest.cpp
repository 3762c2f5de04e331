// vocab-boost driven as a user drives it: the synthetic CTC set served by the loopback hub into
// an empty cache, tone-burst recordings whose CTC frames are known, and the synthetic
// transducer set reading the same recordings.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/testing/Subprocess.h"
#include "speech/vocabulary/CtcDPAlgorithm.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/ToolRun.h"
#include "speech/vocabulary/tests/VocabularyTestSupport.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"
#include "tools/coreml/Npy.h"
#include "tools/ctc-models/SyntheticCtcModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvek::testing::Subprocess;
using orvek::testing::runTool;
using orvek::testing::TempDir;
using orvek::testing::ToolRun;
using orvek::testing::writeFile;
using Asr = tools::SyntheticAsrModelSet;
using Ctc = tools::SyntheticCtcModelSet;
using Bursts = std::vector<std::pair<std::int64_t, int>>;
// The UTF-8 bytes of ▁, the marker that begins the first piece of a word; pieces without it
// continue the word before them.
const std::string M = "\xE2\x96\x81";

// The model sets in dir_ are written once and shared by the tests, which only read them.
// GoogleTest builds a new fixture object for each test, so scratch_, and the model cache kept
// under it, starts empty every time.
class VocabBoostToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // Three forms of the same CTC set, each under its own parent, because the last folder name has
    // to be the model's own.
    Ctc::write(dir_->path() / "ctc" / "parakeet-ctc-110m-coreml");
    Ctc::write(dir_->path() / "fp16" / "parakeet-ctc-110m-coreml", {"ctc110m", true, false});
    Ctc::write(dir_->path() / "rank4" / "parakeet-ctc-110m-coreml", {"ctc110m", false, true});
    // The recognizer reads symbols 1-3 as "zephyr in" and symbols 1, 2, 4, 5 too (4 is silent).
    Subprocess maker(ASR_MODELS_PATH, {(dir_->path() / "asr" / "parakeet-tdt-0.6b-v3").string(), "--symbol-texts",
                                       M + "zep", "hyr", M + "in", "", M + "in"});
    // Closing the child's standard input before waiting means it cannot block on a read.
    maker.closeInput();
    EXPECT_EQ(maker.wait(), 0) << maker.standardError();
    Asr::write(dir_->path() / "asr-capital" / "parakeet-tdt-0.6b-v3", {M + "Zep", "hyr", M + "in"});
    // Only the first piece carries the marker, so the three pieces join into the single word
    // "zefirine".
    Asr::write(dir_->path() / "asr-one-word" / "parakeet-tdt-0.6b-v3", {M + "zef", "i", "rine"});
  }
  static void TearDownTestSuite() { delete dir_; }

  static fs::path ctcFolder(const std::string& form = "ctc") { return dir_->path() / form / "parakeet-ctc-110m-coreml"; }
  static fs::path asrFolder(const std::string& name) { return dir_->path() / name / "parakeet-tdt-0.6b-v3"; }

  // XDG_DATA_HOME moves the tool's model cache under scratch_, away from the user's own; runs
  // within one test share it. The proxy and token variables are given no value, so the caller's
  // settings do not steer the requests. Without a hub argument the registry is a bare loopback
  // port, which is why the tests that need models and start no hub pass --ctc-folder.
  ToolRun run(const std::vector<std::string>& args, const std::string& hub = "http://127.0.0.1:9") {
    return runTool(VOCAB_BOOST_PATH, args,
                   {{"REGISTRY_URL", hub}, {"MODEL_REGISTRY_URL", std::nullopt}, {"HF_TOKEN", std::nullopt},
                    {"https_proxy", std::nullopt}, {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                    {"HTTP_PROXY", std::nullopt}, {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                    {"XDG_DATA_HOME", (scratch_ / "data").string()}});
  }

  // Each burst is a pair of frame and symbol, the frame counted in the CTC model's frames of about
  // 1276.6 samples. A second call with the same name in one test overwrites the first recording.
  fs::path wav(const std::string& name, const Bursts& bursts, std::int64_t samples) {
    const auto path = scratch_ / (name + ".wav");
    testing::writeFloatWav(path, Asr::toneBursts(bursts, samples));
    return path;
  }

  // Lines without "term" are skipped, such as the summary that ends the output of spot; the order
  // of the rest is kept.
  static std::vector<std::string> terms(const ToolRun& r) {
    std::vector<std::string> out;
    for (const auto& l : r.lines)
      if (l.contains("term")) out.push_back(l["term"]);
    return out;
  }

  // Rows are frames and columns are tokens. The bytes are read as 32-bit floats in row order, so
  // this fits only two-dimensional float32 arrays stored that way.
  static LogProbMatrix readMatrix(const fs::path& path) {
    const auto npy = coreml::tools::readNpy(path);
    LogProbMatrix m(static_cast<std::size_t>(npy.shape[0]), std::vector<float>(static_cast<std::size_t>(npy.shape[1])));
    const auto* values = reinterpret_cast<const float*>(npy.data.data());
    for (std::size_t t = 0; t < m.size(); ++t)
      for (std::size_t v = 0; v < m[t].size(); ++v) m[t][v] = values[t * m[t].size() + v];
    return m;
  }

  TempDir scratch_;
  static inline TempDir* dir_ = nullptr;
};

// The CTC set hears symbols 1, 2, 3 as ▁ze, phy, rine, while the recognizer reads them as "zephyr
// in". One recording thus gives a misread transcript together with evidence for the term.
const Bursts zephyrine{{10, 1}, {12, 2}, {14, 3}};
// Symbols 6 to 10 are the five pieces of Kubernetes, one per frame from 30 to 34.
const Bursts bothTerms{{10, 1}, {12, 2}, {14, 3}, {30, 6}, {31, 7}, {32, 8}, {33, 9}, {34, 10}};

TEST_F(VocabBoostToolTest, SpotsThroughTheHubIntoAnEmptyCache) {
  testing::FakeHub hub;
  testing::publish(hub, "Tavrenic/parakeet-ctc-110m-coreml", ctcFolder());
  // The file covers a comment line, a term with an alias after the colon, a plain term, and "Ze",
  // which is too short to be reported although its piece sounds at frame 10.
  writeFile(scratch_ / "terms.txt", "# names\nZephyrine: zephyr in\nKubernetes\nZe\n");
  const auto audio = wav("both", bothTerms, 48000);
  auto r = run({"spot", "--vocabulary", (scratch_ / "terms.txt").string(), audio.string()}, hub.baseUrl());
  ASSERT_EQ(r.status, 0) << r.errors;
  // Two terms and the closing summary; a third term line would mean that "Ze" got through.
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0]["term"], "Zephyrine");
  // The frame reported is that of the term's last piece: 14, where rine sounds, not 10, where ▁ze
  // does. In the same way Kubernetes gives 34 rather than 30.
  EXPECT_EQ(r.lines[0]["startFrame"], 14);
  EXPECT_EQ(r.lines[0]["endFrame"], 15);
  // Every piece has a log-probability close to 0 at its burst, so the term's score is close to 0
  // too.
  EXPECT_NEAR(r.lines[0]["score"].get<double>(), 0.0, 1e-3);
  EXPECT_EQ(r.lines[1]["term"], "Kubernetes");
  EXPECT_EQ(r.lines[1]["startFrame"], 34);
  const double frameDuration = r.lines[2]["frameDuration"];
  EXPECT_EQ(r.lines[2]["frames"], 38);  // ceil(48000 / (240000 / 188))
  EXPECT_DOUBLE_EQ(frameDuration, 48000.0 / 38.0 / 16000.0);
  // Times are frame numbers times the summary's frame duration: 34 * 3 / 38, about 2.68 s.
  EXPECT_DOUBLE_EQ(r.lines[1]["startTime"].get<double>(), 34 * frameDuration);
  EXPECT_TRUE(fs::exists(scratch_ / "data/Kelmora/Models/parakeet-ctc-110m-coreml/tokenizer.json"));
  EXPECT_GT(hub.fileRequestCount(), 0u);
  // The first run's requests are dropped so that the check below counts only those of the second
  // run, which has to work from the cache without asking the hub for anything.
  hub.clearRequests();
  const auto again = run({"spot", "--vocabulary", (scratch_ / "terms.txt").string(), audio.string()}, hub.baseUrl());
  EXPECT_EQ(again.lines, r.lines);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(VocabBoostToolTest, SpottingThresholds) {
  const auto id = [](const std::string& t) { return Ctc::idOf(t); };
  // "a" has no level of its own (-20 in every frame): a 3-token term missing it scores -20/3,
  // a 5-token term missing it -4.
  json vocabulary = {{"terms",
                      {{{"text", "three"}, {"ctcTokenIds", {id(M + "ze"), id("phy"), id("a")}}},
                       {{"text", "fiver"}, {"ctcTokenIds", {id(M + "ku"), id("ber"), id("ne"), id("te"), id("a")}}},
                       {{"text", "Zephyrine"}, {"tokenIds", {id(M + "ze"), id("phy"), id("rine")}}},
                       {{"text", "empty"}, {"ctcTokenIds", json::array()}, {"tokenIds", {id(M + "ze")}}},
                       {{"text", "ze"}, {"ctcTokenIds", {id(M + "ze")}}}}}};
  // Two of the five terms are not expected in any case. "empty" shows that an empty ctcTokenIds
  // list does not fall back to tokenIds, whereas Zephyrine, which has no ctcTokenIds at all, is
  // found by its tokenIds. "ze" is too short.
  writeFile(scratch_ / "terms.json", vocabulary.dump());
  const auto audio = wav("both", bothTerms, 48000);
  struct Case {
    std::optional<std::string> minScore;
    std::vector<std::string> found;
  };
  // "three" scores about -6.67, "fiver" -4 and Zephyrine about 0. At -5 "three" drops out. At -3
  // "fiver" still passes, and it fails only at -1.5, so the limit applied to a five-token term
  // lies at least 1 but less than 2.5 below the one given.
  const Case cases[] = {{std::nullopt, {"three", "fiver", "Zephyrine"}},
                        {"-5", {"fiver", "Zephyrine"}},
                        {"-3", {"fiver", "Zephyrine"}},
                        {"-1.5", {"Zephyrine"}},
                        {"-7", {"three", "fiver", "Zephyrine"}}};
  for (const auto& c : cases) {
    std::vector<std::string> args{"spot", "--vocabulary", (scratch_ / "terms.json").string(), "--ctc-folder",
                                  ctcFolder().string()};
    if (c.minScore) args.insert(args.end(), {"--min-score", *c.minScore});
    args.push_back(audio.string());
    const auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.errors;
    // The order is the vocabulary's, not that of score or time: Zephyrine has the best score and
    // comes last.
    EXPECT_EQ(terms(r), c.found) << c.minScore.value_or("absent");
  }
}

TEST_F(VocabBoostToolTest, ChunkLayoutsAndEveryModelForm) {
  writeFile(scratch_ / "terms.txt", "Zephyrine\n");
  const auto vocab = (scratch_ / "terms.txt").string();
  struct Case {
    std::int64_t samples;
    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
  };
  // A window holds 240000 samples and the next starts 208000 later, so neighbours share 32000
  // samples, or 2 s. One sample past the first window is enough for a second chunk, while 448000
  // samples fill two exactly and need no third.
  const Case cases[] = {{240000, {{0, 240000}}},
                        {240001, {{0, 240000}, {208000, 240001}}},
                        {448000, {{0, 240000}, {208000, 448000}}},
                        {500000, {{0, 240000}, {208000, 448000}, {416000, 500000}}}};
  // Bursts inside both overlaps, so the averaged frames differ from either chunk's.
  const Bursts bursts{{10, 1}, {170, 2}, {180, 3}, {332, 4}, {340, 5}};
  for (const auto& c : cases) {
    // Frames 170 and 180 lie near samples 217000 and 230000, within the first overlap; 332 and 340
    // lie near 424000 and 434000, within the second. In the shorter recordings the later bursts
    // fall past the end.
    const auto audio = Asr::toneBursts(bursts, c.samples);
    const auto whole = scratch_ / "whole.wav";
    testing::writeFloatWav(whole, audio);
    const auto out = scratch_ / "whole.npy";
    const auto r = run({"spot", "--vocabulary", vocab, "--ctc-folder", ctcFolder().string(), "--logprobs", out.string(),
                        whole.string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    std::vector<LogProbMatrix> chunks;
    double firstDuration = 0;
    // Each chunk is also run as a recording of its own. None is longer than one window, so its
    // matrix comes out without any joining and can serve as a part of the expected result.
    for (std::size_t k = 0; k < c.chunks.size(); ++k) {
      const auto [start, end] = c.chunks[k];
      const auto piece = scratch_ / "piece.wav";
      testing::writeFloatWav(piece, std::vector<float>(audio.begin() + start, audio.begin() + end));
      const auto pr = run({"spot", "--vocabulary", vocab, "--ctc-folder", ctcFolder().string(), "--logprobs",
                           (scratch_ / "piece.npy").string(), piece.string()});
      ASSERT_EQ(pr.status, 0) << pr.errors;
      if (k == 0) firstDuration = pr.lines.back()["frameDuration"];
      chunks.push_back(readMatrix(scratch_ / "piece.npy"));
    }
    // Join by hand: the first chunk, then each chunk's first overlap frames averaged in.
    const auto overlap = static_cast<std::size_t>(std::floor(2.0 / firstDuration));
    LogProbMatrix expected = chunks[0];
    for (std::size_t k = 1; k < chunks.size(); ++k) {
      // With 188 frames for 15 s the overlap is floor(2 / 0.0798) = 25 frames. The minimum guards
      // against a chunk or a joined matrix shorter than that.
      const std::size_t n = std::min({expected.size(), overlap, chunks[k].size()});
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t v = 0; v < chunks[k][j].size(); ++v) {
          // The chunk's first n rows fall on the last n rows joined so far. The mean is taken of
          // the log-probabilities themselves, with no normalising afterwards.
          auto& a = expected[expected.size() - n + j][v];
          a = (a + chunks[k][j][v]) * 0.5f;
        }
      // Appending has to wait until the averaging is done, since the rows above are found from the
      // current end of the matrix. The 32001-sample chunk has 26 frames: 25 are averaged and one
      // is added, 189 in all.
      expected.insert(expected.end(), chunks[k].begin() + static_cast<std::ptrdiff_t>(n), chunks[k].end());
    }
    const auto joined = readMatrix(out);
    ASSERT_EQ(joined.size(), expected.size()) << c.samples;
    EXPECT_EQ(r.lines.back()["frames"], joined.size());
    // The joined result keeps the first chunk's frame duration instead of dividing the whole
    // length by the joined frame count.
    EXPECT_DOUBLE_EQ(r.lines.back()["frameDuration"].get<double>(), firstDuration);
    for (std::size_t t = 0; t < joined.size(); ++t)
      for (std::size_t v = 0; v < joined[t].size(); v += 1)
        ASSERT_NEAR(joined[t][v], expected[t][v], 1e-4) << c.samples << " frame " << t << " token " << v;
  }
  // whole.npy still holds the last case of the loop. Its third chunk has 84000 samples, or 65.8
  // frames, rounded up to 66.
  EXPECT_EQ(readMatrix(scratch_ / "whole.npy").size(), 188u + 188u - 25u + 66u - 25u);  // 500000 samples

  // fp16 one-dimensional audio and rank-4 outputs spot the same term at the same frames.
  const auto audio = wav("z", zephyrine, 48000);
  const auto reference = run({"spot", "--vocabulary", vocab, "--ctc-folder", ctcFolder().string(), audio.string()});
  ASSERT_EQ(reference.lines.size(), 2u);
  for (const char* form : {"fp16", "rank4"}) {
    const auto r = run({"spot", "--vocabulary", vocab, "--ctc-folder", ctcFolder(form).string(), audio.string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_EQ(r.lines.size(), 2u) << form;
    EXPECT_EQ(r.lines[0]["startFrame"], reference.lines[0]["startFrame"]) << form;
    // Half precision may shift the score slightly, hence the tolerance; the summary line depends
    // only on frame counts and has to match exactly.
    EXPECT_NEAR(r.lines[0]["score"].get<double>(), reference.lines[0]["score"].get<double>(), 1e-3) << form;
    EXPECT_EQ(r.lines[1], reference.lines[1]) << form;
  }
}

TEST_F(VocabBoostToolTest, RescoresTowardTheVocabulary) {
  writeFile(scratch_ / "terms.txt", "Zephyrine\nKubernetes\n");
  const auto vocab = (scratch_ / "terms.txt").string();
  // The checks in here are EXPECT because ASSERT returns without a value and would not compile in
  // a lambda that returns json. When there is no line the null result lets the caller's checks
  // fail instead of reading past the end.
  auto rescore = [&](const std::string& asr, const fs::path& audio, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"rescore", "--vocabulary", vocab, "--asr-folder", asrFolder(asr).string(),
                                  "--ctc-folder", ctcFolder().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(audio.string());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.lines.size(), 1u);
    return r.lines.empty() ? json() : r.lines[0];
  };
  // The CTC frames favour the term.
  const auto favoured = wav("favoured", zephyrine, 48000);
  auto out = rescore("asr", favoured);
  EXPECT_EQ(out["transcript"], "zephyr in");
  // The term replaces both words, "zephyr" and "in", and brings its own capital from the
  // vocabulary.
  EXPECT_EQ(out["text"], "Zephyrine");
  EXPECT_EQ(out["wasModified"], true);
  ASSERT_EQ(out["replacements"].size(), 1u);
  EXPECT_EQ(out["replacements"][0]["originalWord"], "zephyr in");
  EXPECT_EQ(out["replacements"][0]["replacementWord"], "Zephyrine");
  EXPECT_EQ(out["replacements"][0]["shouldReplace"], true);
  // rfind with position 0 is a prefix test; the scores that follow in the reason are left open.
  EXPECT_EQ(out["replacements"][0]["reason"].get<std::string>().rfind("CTC-vs-CTC (multi-word): 'Zephyrine'=", 0), 0u);
  // The CTC frames favour the recognized words (▁ze phy r ▁in): kept.
  out = rescore("asr", wav("kept", {{10, 1}, {12, 2}, {14, 4}, {16, 5}}, 48000));
  // Symbol 4 is silent for the recognizer but is the piece r for the CTC set, and symbol 5 is the
  // word "in" for both. The transcript is therefore the same as before and only the CTC evidence
  // differs.
  EXPECT_EQ(out["transcript"], "zephyr in");
  EXPECT_EQ(out["text"], "zephyr in");
  EXPECT_EQ(out["wasModified"], false);
  EXPECT_TRUE(out["replacements"].empty());
  // A capital of the recognized words is kept on a lower-case term.
  writeFile(scratch_ / "lower.txt", "zephyrine\n");
  // Built by hand because the rescore helper is tied to terms.txt.
  std::vector<std::string> args{"rescore", "--vocabulary", (scratch_ / "lower.txt").string(), "--asr-folder",
                                asrFolder("asr-capital").string(), "--ctc-folder", ctcFolder().string(),
                                favoured.string()};
  const auto capital = run(args);
  ASSERT_EQ(capital.status, 0) << capital.errors;
  EXPECT_EQ(capital.lines[0]["transcript"], "Zephyr in");
  EXPECT_EQ(capital.lines[0]["text"], "Zephyrine");
  // Both search orders (and the BK-tree) agree on a one-word misreading.
  for (const auto& extra : {std::vector<std::string>{}, {"--word-centric"}, {"--word-centric", "--bk-tree"}}) {
    // The same recording read as one word. On "zephyr in" the two search orders can pick spans of
    // different length, so only a single-word misreading gives one answer for all three runs.
    out = rescore("asr-one-word", favoured, extra);
    EXPECT_EQ(out["transcript"], "zefirine");
    EXPECT_EQ(out["text"], "Zephyrine") << extra.size();
    EXPECT_EQ(out["replacements"].size(), 1u);
  }
}

TEST_F(VocabBoostToolTest, TokenizeDecodeAndErrors) {
  auto r = run({"tokenize", "--ctc-folder", ctcFolder().string(), "Zephyrine zephyr in"});
  ASSERT_EQ(r.status, 0) << r.errors;
  // The text is lower-cased before it is split, so both words begin with the same two pieces and
  // part only at the last, rine against r.
  EXPECT_EQ(r.lines[0]["ids"], (std::vector<std::int64_t>{Ctc::idOf(M + "ze"), Ctc::idOf("phy"), Ctc::idOf("rine"),
                                                           Ctc::idOf(M + "ze"), Ctc::idOf("phy"), Ctc::idOf("r"),
                                                           Ctc::idOf(M + "in")}));
  writeFile(scratch_ / "terms.txt", "Zephyrine\n");
  const auto npy = scratch_ / "z.npy";
  r = run({"spot", "--vocabulary", (scratch_ / "terms.txt").string(), "--ctc-folder", ctcFolder().string(),
           "--logprobs", npy.string(), wav("z", zephyrine, 48000).string()});
  ASSERT_EQ(r.status, 0) << r.errors;
  const auto vocab = (ctcFolder() / "vocab.json").string();
  // The matrix saved by spot is the input here, so this step depends on the run above having
  // written z.npy.
  r = run({"decode", npy.string(), "--vocab", vocab, "--blank", "1024"});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.lines[0]["text"], "zephyrine");
  r = run({"decode", npy.string(), "--vocab", vocab, "--blank", "1024", "--beam", "4", "--candidates", "3"});
  EXPECT_EQ(r.lines[0]["text"], "zephyrine");
  // The smallest useful language model, with one unigram that is the expected word; weighting it
  // in has to leave the result as it was.
  writeFile(scratch_ / "lm.arpa", "\\1-grams:\n-1.0 zephyrine\n\\end\\\n");
  r = run({"decode", npy.string(), "--vocab", vocab, "--blank", "1024", "--beam", "4", "--candidates", "3", "--arpa",
           (scratch_ / "lm.arpa").string(), "--lm-weight", "0.5", "--word-bonus", "1"});
  EXPECT_EQ(r.lines[0]["text"], "zephyrine");

  // Failures: non-zero, one line on standard error, nothing on standard output.
  struct Case {
    // Status 1 marks a failure while working, such as a file that is not there; status 2 marks a
    // command line that is refused. v.txt and x.wav do not exist, yet the message is about the
    // options, so these are checked before any file is opened.
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"decode", npy.string(), "--vocab", vocab, "--blank", "1024", "--beam", "4", "--candidates", "3", "--arpa",
        (scratch_ / "none.arpa").string(), "--lm-weight", "1", "--word-bonus", "0"},
       1,
       "Cannot open ARPA file: " + (scratch_ / "none.arpa").string()},
      {{"spot", "--vocabulary", (scratch_ / "missing.txt").string(), "--ctc-folder", ctcFolder().string(), npy.string()},
       1,
       "missing.txt"},
      {{"tokenize", "--ctc-folder", (scratch_ / "nowhere").string(), "x"}, 1, "tokenizer.json not found at "},
      {{"spot", "--vocabulary", (scratch_ / "terms.txt").string(), "--variant", "CTC110M", "x.wav"}, 2, "unknown variant"},
      {{"rescore", "--vocabulary", "v.txt", "--bk-tree", "x.wav"}, 2, "--bk-tree needs --word-centric"},
      {{"frobnicate"}, 2, "unknown command"},
  };
  for (const auto& c : cases) {
    const auto f = run(c.args);
    EXPECT_EQ(f.status, c.status) << c.message;
    EXPECT_TRUE(f.lines.empty()) << c.message;
    // The message only has to occur somewhere in standard error, so the cases can give just its
    // stable part, such as a file name.
    EXPECT_NE(f.errors.find(c.message), std::string::npos) << f.errors;
  }
}

}  // namespace
}  // namespace kelmora
