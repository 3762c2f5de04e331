/*
 * Writes a small speech-model folder whose sound can be computed by hand. Each input token becomes
 * a fixed-length stretch of sine wave: the token id sets its pitch, and the first value of the
 * style vector sets its loudness. The repository writer saves this model in two sizes, then adds
 * the vocabulary, lexicon and voice files that go with it. The word and id tables here also feed
 * those files, so a change to a table changes what is written.
 */
#include "tools/tts-models/KokoroRepositoryWriter.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/coreml/BundleWriter.h"
#include "tools/g2p-models/G2PModelWriter.h"

namespace ttsmodels {

namespace fs = std::filesystem;
using coreml::tools::MilBuilder;
using nlohmann::json;

namespace {

// Creates the parent folders first, so callers can name files in folders that do not exist yet. A
// failed open also ends in the throw, because the stream stays in its failed state.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The level widens from float to double, so 0.4f is written as about 0.400000006, not as 0.4.
json vectorJson(float level, std::int64_t width = referenceWidth) { return json(styleVector(level, width)); }

}  // namespace

// The model slices out element 0 alone, so the 0.01 filler never reaches the sound. A width of 0
// gives an empty vector.
std::vector<double> styleVector(float level, std::int64_t width) {
  std::vector<double> v(static_cast<std::size_t>(width), 0.01);
  if (!v.empty()) v[0] = level;
  return v;
}

// Builds the program as a chain of named values: each op refers to results by the names given
// earlier, so the order of the calls matters. noiseLength is read only when sourceNoise is set.
void writeKokoroModel(const fs::path& bundle, const KokoroModelShape& shape) {
  const std::int64_t t = shape.tokens;
  MilBuilder b;
  b.input("input_ids", "int32", {1, t});
  b.input("attention_mask", "int32", {1, t});
  b.input("ref_s", "fp32", {1, referenceWidth});
  b.input("random_phases", "fp32", {1, 9});
  if (shape.sourceNoise) b.input("source_noise", "fp16", {1, shape.noiseLength, 9});
  b.constString("to_float", "fp32");
  b.op("cast", {{"fp32", {1, t}, "ids"}}, {{"dtype", "to_float"}, {"x", "input_ids"}});
  b.op("cast", {{"fp32", {1, t}, "mask"}}, {{"dtype", "to_float"}, {"x", "attention_mask"}});
  // The phase step per sample is id * toneStep + toneBase, so different ids give different pitches
  // and id 0 still gets toneBase.
  b.op("mul", {{"fp32", {1, t}, "ids_step"}}, {{"x", "ids"}, {"y", b.constFloat("step", toneStep)}});
  b.op("add", {{"fp32", {1, t}, "w"}}, {{"x", "ids_step"}, {"y", b.constFloat("base", toneBase)}});
  // The trailing axis lets [1, t, 1] broadcast against the ramp's [1, 1, samplesPerToken], giving
  // one row of samples per token.
  b.op("expand_dims", {{"fp32", {1, t, 1}, "w3"}}, {{"x", "w"}, {"axes", b.constInts("last", {-1})}});
  // The ramp counts 0, 1, 2 and so on within a token, so every token's sine starts again at phase
  // 0.
  std::vector<double> n(samplesPerToken);
  for (std::int64_t i = 0; i < samplesPerToken; ++i) n[static_cast<std::size_t>(i)] = static_cast<double>(i);
  const std::string ramp = b.constant("ramp", "fp32", {1, 1, samplesPerToken}, n);
  b.op("mul", {{"fp32", {1, t, samplesPerToken}, "phase"}}, {{"x", "w3"}, {"y", ramp}});
  b.op("sin", {{"fp32", {1, t, samplesPerToken}, "tone"}}, {{"x", "phase"}});
  // The end is exclusive, so 0,0 to 1,1 takes the single value ref_s[0][0].
  b.op("slice_by_index", {{"fp32", {1, 1}, "level"}},
       {{"x", "ref_s"}, {"begin", b.constInts("level_begin", {0, 0})}, {"end", b.constInts("level_end", {1, 1})}});
  b.op("expand_dims", {{"fp32", {1, 1, 1}, "level3"}}, {{"x", "level"}, {"axes", b.constInts("level_axis", {-1})}});
  b.op("expand_dims", {{"fp32", {1, t, 1}, "mask3"}}, {{"x", "mask"}, {"axes", b.constInts("mask_axis", {-1})}});
  // A mask of 0 silences a token without shortening the audio; with mask 1 and level 0.5 the gain
  // is 0.5.
  b.op("mul", {{"fp32", {1, t, 1}, "gain"}}, {{"x", "mask3"}, {"y", "level3"}});
  b.op("mul", {{"fp32", {1, t, samplesPerToken}, "voiced"}}, {{"x", "tone"}, {"y", "gain"}});
  // The extra inputs at zero weight: they must reach the program, not the sound.
  b.op("reduce_sum", {{"fp32", {1, 1}, "phase_sum"}},
       {{"x", "random_phases"}, {"axes", b.constInts("phase_axes", {1})}, {"keep_dims", b.constBool("phase_keep", true)}});
  // Holds the name of the value to be zeroed below, so that step is the same with or without the
  // noise input.
  std::string extra = "phase_sum";
  if (shape.sourceNoise) {
    b.op("cast", {{"fp32", {1, shape.noiseLength, 9}, "noise"}}, {{"dtype", "to_float"}, {"x", "source_noise"}});
    // Without kept dimensions the mean has shape [1], which broadcasts against the [1, 1] phase
    // sum.
    b.op("reduce_mean", {{"fp32", {1}, "noise_mean"}},
         {{"x", "noise"}, {"axes", b.constInts("noise_axes", {1, 2})}, {"keep_dims", b.constBool("noise_keep", false)}});
    b.op("add", {{"fp32", {1, 1}, "extras"}}, {{"x", "phase_sum"}, {"y", "noise_mean"}});
    extra = "extras";
  }
  b.op("mul", {{"fp32", {1, 1}, "extra_zero"}}, {{"x", extra}, {"y", b.constFloat("zero", 0.0)}});
  b.op("expand_dims", {{"fp32", {1, 1, 1}, "extra3"}}, {{"x", "extra_zero"}, {"axes", b.constInts("extra_axis", {-1})}});
  b.op("add", {{"fp32", {1, t, samplesPerToken}, "mixed"}}, {{"x", "voiced"}, {"y", "extra3"}});
  // Flattening keeps token order: sample i of token k lands at k * samplesPerToken + i.
  b.op("reshape", {{"fp32", {1, t * samplesPerToken}, "audio"}},
       {{"x", "mixed"}, {"shape", b.constInts("audio_shape", {1, t * samplesPerToken})}});
  // Each attended token counts 2 frames and each masked one 0, so 5 attended tokens sum to 10.
  b.op("mul", {{"fp32", {1, t}, "pred_dur"}}, {{"x", "mask"}, {"y", b.constFloat("frames", 2.0)}});
  b.output("audio");
  b.output("pred_dur");
  b.save(bundle);
}

// Ids follow the order of insertion from 1: space is 1, the dash 8, a is 9 and z is 34. Reordering
// the marks would shift ids and so the tones. No token has id 0.
const std::map<std::string, std::int32_t>& vocabulary() {
  static const std::map<std::string, std::int32_t> map = [] {
    std::map<std::string, std::int32_t> m;
    std::int32_t id = 1;
    for (const char* mark : {" ", ",", ".", "!", "?", ";", ":", "\u2014"}) m[mark] = id++;
    for (char c = 'a'; c <= 'z'; ++c) m[std::string(1, c)] = id++;
    return m;
  }();
  return map;
}

// Every word uses only the letters a to z, so its spelling can be looked up in vocabulary() letter
// by letter.
const std::vector<std::string>& lexiconWords() {
  static const std::vector<std::string> words = {
      "a",     "about", "after", "again", "all",    "and",   "are",    "as",    "at",    "be",     "bright", "by",
      "came",  "can",   "city",  "cold",  "come",  "day",    "do",    "down",   "each",  "early", "every",  "far",    "for",
      "from",  "good",  "green", "had",   "has",    "have",  "he",  "high",     "her",   "here",  "hills",  "his",    "home",
      "i",     "in",    "is",    "it",    "just",   "know",  "light",  "like",  "little", "long",  "made",   "many",
      "more",  "morning", "most", "much", "my",     "near",  "new",    "night", "no",    "not",    "now",    "of",
      "old",   "on",    "one",   "only",  "or",     "other", "our",    "out",   "over",  "people", "quiet",  "rain",
      "river", "road",  "said",  "see",   "she",    "so",    "some",   "soon",  "still", "street", "sun",    "take",
      "than",  "that",  "the",   "their", "them",   "then",  "there",  "they",  "this",  "time",   "to",     "town",
      "under", "up",    "very",  "walk",  "warm",   "was",   "water",  "way",   "we",    "well",   "went",   "were",
      "what",  "when",  "where", "which", "while",  "white", "who",    "wind",  "with",  "would",  "year",   "you"};
  return words;
}

// These must agree with the voice files written below. For af_bella the level is the one under
// "embedding", not "10"; for am_adam it is the one under "20".
const std::map<std::string, float>& voiceLevels() {
  static const std::map<std::string, float> levels = {
      {"af_heart", 0.5f}, {"af_bella", 0.4f}, {"bf_emma", 0.3f}, {"am_adam", 0.2f}, {"af_alloy", 0.6f}};
  return levels;
}

void writeKokoroRepository(const fs::path& folder) {
  fs::create_directories(folder);
  // The two sizes differ in more than length: only the longer model declares the source_noise
  // input.
  writeKokoroModel(folder / "kokoro_21_5s.mlmodelc", {.tokens = shortTokens, .sourceNoise = false});
  writeKokoroModel(folder / "kokoro_21_15s.mlmodelc", {.tokens = longTokens, .sourceNoise = true, .noiseLength = 360000});

  // The G2P files the repository must hold; copy models with a vocabulary of the letters.
  g2p::writeEnglishCopyModels(folder, 64);
  std::vector<std::pair<std::string, std::string>> letters;
  for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(std::string(1, c), std::string(1, c));
  g2p::writeEnglishVocabulary(folder, letters);
  g2p::writeMultilingualCopyModels(folder);

  json vocab = json::object();
  for (const auto& [token, id] : vocabulary()) vocab[token] = id;
  writeText(folder / "vocab_index.json", json{{"vocab", vocab}}.dump());

  // A word's tokens are its own letters: city becomes c, i, t, y, which are ids 11, 17, 28, 33.
  json lower = json::object();
  for (const auto& word : lexiconWords()) {
    json tokens = json::array();
    for (char c : word) tokens.push_back(std::string(1, c));
    lower[word] = tokens;
  }
  // These keys keep their capitals and sit apart from the lower-case table, yet their tokens are
  // lower-case because vocabulary() has no capitals.
  const json cased = {{"I", {"i"}}, {"Kelmora", {"k", "e", "l", "m", "o", "r", "a"}}};
  writeText(folder / "us_lexicon_cache.json", json{{"lower", lower}, {"caseSensitive", cased}}.dump());

  // Each accepted voice-file form once.
  writeText(folder / "voices" / "af_heart.json", vectorJson(0.5f).dump());
  // The two levels differ, so the loudness of the audio shows which entry was used.
  writeText(folder / "voices" / "af_bella.json", json{{"embedding", vectorJson(0.4f)}, {"10", vectorJson(0.9f)}}.dump());
  writeText(folder / "voices" / "bf_emma.json", json{{"bf_emma", vectorJson(0.3f)}}.dump());
  writeText(folder / "voices" / "am_adam.json",
            json{{"10", vectorJson(0.1f)}, {"20", vectorJson(0.2f)}, {"30", vectorJson(0.3f)}}.dump());
  writeText(folder / "voices" / "af_alloy.json", vectorJson(0.6f).dump());
  // This vector is 128 wide instead of the default referenceWidth, and the voice has no entry in
  // voiceLevels().
  writeText(folder / "voices" / "am_echo.json", vectorJson(0.5f, 128).dump());
}

}  // namespace ttsmodels
