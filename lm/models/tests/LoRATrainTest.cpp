// Fine-tuning data files, the training loop and its loss on tiny random model folders, and
// lm-train / lm-generate --adapter end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lm/common/LoRAContainer.h"
#include "lm/common/JSONDecoder.h"
#include "lm/models/AdapterLoading.h"
#include "lm/models/LoRAData.h"
#include "lm/models/LoRATrain.h"
#include "platform/mlx/MLX.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::writeFile;

// Letters a-z are ids 1-26, every other byte 27; no special tokens.
class LetterTokenizer : public Tokenizer {
 public:
  // Works byte by byte and ignores the flag: "abc" gives 1, 2, 3, a space gives 27, and a two-byte
  // UTF-8 character gives 27 twice. Id 0 is never produced, so a 0 in a batch can come only from
  // padding.
  std::vector<TokenId> encode(const std::string& text, bool) const override {
    std::vector<TokenId> ids;
    for (char c : text) ids.push_back(c >= 'a' && c <= 'z' ? c - 'a' + 1 : 27);
    return ids;
  }
  std::string decode(const std::vector<TokenId>&, bool) const override { return {}; }
  std::optional<TokenId> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  // With no end token here, the ids expected from a batch are those of the text's own bytes.
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenId> applyChatTemplate(const std::vector<Message>&, const std::optional<std::vector<ToolSpec>>&,
                                         const std::optional<TemplateContext>&) const override {
    return {};
  }
};

// The vocabulary of 32 has room for LetterTokenizer's ids, which end at 27. Without bits the
// folder holds float weights; the group size is set in both cases.
fixtures::TinyModelSpec tinySpec(std::optional<int> bits) {
  auto spec = fixtures::TinyModelSpec::qwen3();
  spec.vocabularySize = 32;
  spec.quantizationBits = bits;
  spec.quantizationGroupSize = 32;
  return spec;
}

// Goes through a folder on disk, and the folder stays there after the load.
// SavedAdapterReproducesTheTrainedModel relies on that: it loads the same folder a second time to
// get the untrained base weights.
std::shared_ptr<LLMModel> tinyModel(const fs::path& dir, std::optional<int> bits) {
  fixtures::writeModelFolder(dir, tinySpec(bits));
  return std::dynamic_pointer_cast<LLMModel>(fixtures::loadModelFolder(dir));
}

// Two layers is the whole tiny model, so both blocks get adapters; the gradient counts in the
// tests below (2 blocks times 7 linear layers) depend on it.
LoRAConfiguration adapterConfiguration(int rank = 2) {
  LoRAConfiguration c;
  c.numLayers = 2;
  c.loraParameters = {rank, 2.0f, std::nullopt};
  return c;
}

// Copies into 32-bit integers first, because the array is built from a raw pointer whose element
// type has to match the dtype. The shape {1, n} is a batch of one sequence.
mx::Array tokens(const std::vector<int>& ids) {
  std::vector<std::int32_t> v(ids.begin(), ids.end());
  return mx::Array(v.data(), v.size(), {1, static_cast<int>(v.size())}, mx::int32);
}

// Compares the gradient from automatic differentiation with one measured by nudging single adapter
// values and running the loss again.
TEST(LoRATrainTest, WholeLossGradientMatchesFiniteDifferences) {
  // float32 throughout: central differences with step 1e-2, tolerance 2e-2 relative + 1e-3.
  orvek::testing::TempDir tmp;
  mx::random::seed(3);
  for (std::optional<int> bits : {std::optional<int>(), std::optional<int>(4)}) {
    SCOPED_TRACE(bits ? "4-bit" : "float");
    auto model = tinyModel(tmp / (bits ? "q" : "f"), bits);
    // Attaches the adapters to the model in place. From here on the trainable parameters are the
    // adapter tensors alone, which is what the loop below and the count of 28 gradients rest on.
    auto container = LoRAContainer::fromModel(*model, adapterConfiguration());
    // Non-zero lora_b, so that lora_a has a gradient too.
    std::unordered_map<std::string, mx::Array> start;
    std::uint64_t seed = 1;
    for (auto& [k, a] : model->trainableParameters()) {
      // A new key for each tensor keeps two tensors of the same shape from starting with the same
      // values.
      start.emplace(k, mx::random::normal(a.shape(), mx::float32, std::nullopt, 0.1f, mx::random::key(seed++)));
    }
    model->update(start, mx::nn::noUnusedKeys);
    LetterTokenizer tokenizer;
    // Two texts of 11 and 3 ids in one batch, so the shorter row is padded and the loss's handling
    // of lengths is part of what is differentiated.
    LoRABatchIterator batches({"hello there", "abc"}, 2, tokenizer, false);
    auto [inputs, targets, lengths] = *batches.next();
    // Reads whatever parameters the model holds at the moment of the call; this is how a nudge
    // made through update reaches the loss.
    auto lossOnly = [&] { return LoRATrain::loss(*model, inputs, targets, lengths).first.item<float>(); };
    // The token count travels along as a second value. The gradient is that of the first value,
    // the loss.
    auto vg = mx::nn::valueAndGrad(*model, [&](const std::vector<mx::Array>& a) {
      auto [l, n] = LoRATrain::loss(*model, a[0], a[1], a[2]);
      return std::vector<mx::Array>{l, n};
    });
    auto [values, grads] = vg({inputs, targets, lengths});
    EXPECT_EQ(grads.size(), 2u * 7u * 2u);  // 2 blocks, 7 linear layers, lora_a and lora_b
    EXPECT_NEAR(values[0].item<float>(), lossOnly(), 1e-5);
    for (auto& [path, g] : grads) {
      auto host = start.at(path).toVector<float>();
      auto got = g.toVector<float>();
      // The stride picks at most three elements per tensor, since each one costs two forward
      // passes: with 128 values it is 43, giving elements 0, 43 and 86.
      for (std::size_t k = 0; k < host.size(); k += host.size() / 3 + 1) {
        auto at = [&](float d) {
          // Starts from the untouched copy on each call, so the two nudges do not add up and their
          // order does not matter.
          auto h = host;
          h[k] += d;
          // Names one tensor and leaves the others as they are; noUnusedKeys objects to unknown
          // names, not to absent ones.
          model->update({{path, mx::Array(h, start.at(path).shape())}}, mx::nn::noUnusedKeys);
          return lossOnly();
        };
        // The divisor is the distance between the two points, twice the step of 1e-2.
        const float numeric = (at(1e-2f) - at(-1e-2f)) / 2e-2f;
        // Puts the starting values back. Otherwise the next tensor would be measured around a
        // shifted point, while its gradient was taken at the start.
        model->update({{path, start.at(path)}}, mx::nn::noUnusedKeys);
        // For a numeric slope of 0.5 the allowed gap is 0.001 + 0.01 = 0.011. The absolute part
        // carries slopes close to zero, where a relative bound would shrink to nothing.
        EXPECT_NEAR(got[k], numeric, 1e-3 + 2e-2 * std::abs(numeric)) << path << " element " << k;
      }
    }
  }
}

// Checks that gradients exist and are finite; their values are compared with finite differences in
// the test above, for one architecture.
TEST(LoRATrainTest, EveryArchitectureTrainsItsAdapters) {
  // Each architecture's forward pass has a derivative everywhere the adapters need it.
  orvek::testing::TempDir tmp;
  LetterTokenizer tokenizer;
  for (const char* type : {"qwen2", "acereason", "llama", "mistral", "qwen3"}) {
    for (std::optional<int> bits : {std::optional<int>(), std::optional<int>(4)}) {
      SCOPED_TRACE(std::string(type) + (bits ? " 4-bit" : " float"));
      auto spec = tinySpec(bits);
      spec.modelType = type;
      // One folder per type and precision, so no load can pick up weights left by an earlier
      // round.
      const fs::path dir = tmp / (std::string(type) + (bits ? "-q" : "-f"));
      fixtures::writeModelFolder(dir, spec);
      auto model = std::dynamic_pointer_cast<LLMModel>(fixtures::loadModelFolder(dir));
      ASSERT_NE(model, nullptr);
      auto configuration = adapterConfiguration();
      // DoRA trains one more tensor per layer than LoRA, so the backward pass covers more of the
      // adapter code.
      configuration.fineTuneType = LoRAConfiguration::FineTuneType::dora;
      LoRAContainer::fromModel(*model, configuration);
      LoRABatchIterator batches({"some words", "abc"}, 2, tokenizer, false);
      auto [inputs, targets, lengths] = *batches.next();
      auto vg = mx::nn::valueAndGrad(*model, [&](const std::vector<mx::Array>& a) {
        auto [l, n] = LoRATrain::loss(*model, a[0], a[1], a[2]);
        return std::vector<mx::Array>{l, n};
      });
      auto [values, grads] = vg({inputs, targets, lengths});
      // Three tensors per adapted layer make 42 gradients, where plain LoRA has 28. A layer that
      // missed its adapter would lower the count.
      EXPECT_EQ(grads.size(), 2u * 7u * 3u);
      for (auto& [path, g] : grads) {
        EXPECT_TRUE(mx::all(mx::isfinite(g)).item<bool>()) << path;
      }
      EXPECT_TRUE(std::isfinite(values[0].item<float>()));
    }
  }
}

// ---- Data files ----

TEST(LoRADataTest, FileRulesAsOneTable) {
  orvek::testing::TempDir tmp;
  // An empty error means that want is compared with the loaded texts; otherwise want is not looked
  // at.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, content
    std::string folder;                                      // relative folder to load from
    std::vector<std::string> want;
    std::string error;  // expected what(); "<json>" for a JSON decoding failure
  };
  // In "jsonl line rules" only the first line counts: the blank line, the indented object, the
  // object without a text key, the array and the null text are all passed over without an error. A
  // line that starts as an object but does not parse, or a text of the wrong type, fails the whole
  // load instead. In the last case the three escaped bytes are U+2028 in UTF-8, which ends a line
  // just as a newline does, while the spaces around x survive.
  const std::vector<Case> cases = {
      {"jsonl preferred", {{"d1/train.jsonl", "{\"text\": \"from jsonl\"}\n"}, {"d1/train.txt", "from txt\n"}}, "d1", {"from jsonl"}, ""},
      {"space in the folder", {{"my sets/train.txt", "one\ntwo\n"}}, "my sets", {"one", "two"}, ""},
      {"missing file", {{"d3/other.txt", "x\n"}}, "d3", {}, "Could not find data file 'train' in directory '" + lm::percentEncodedDirectoryPath(tmp / "d3") + "'."},
      {"jsonl line rules",
       {{"d4/train.jsonl", "{\"text\": \"a\"}\n\n  {\"text\": \"b\"}\n{\"other\": 1}\n[\"c\"]\n{\"text\": null}\n"}}, "d4", {"a"}, ""},
      {"invalid jsonl line", {{"d5/train.jsonl", "{\"text\": \"a\"}\n{not json\n"}}, "d5", {}, "<json>"},
      {"text that is not a string", {{"d6/train.jsonl", "{\"text\": 5}\n"}}, "d6", {}, "<json>"},
      {"CRLF and empty lines", {{"d7/train.txt", "a\r\nb\n\nc"}}, "d7", {"a", "b", "c"}, ""},
      {"lines kept as they are", {{"d8/train.txt", "  x  \n\xE2\x80\xA8y\n"}}, "d8", {"  x  ", "y"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes under a folder of its own, so the files of one cannot satisfy the search of
    // another.
    for (auto& [path, content] : c.files) writeFile(tmp / path, content);
    // The name is given without an extension; the loader looks for the .jsonl file first and falls
    // back to .txt.
    auto run = [&] { return loadLoRAData(tmp / c.folder, "train"); };
    if (c.error == "<json>") {
      // For JSON failures the type alone is checked; the message is not compared.
      EXPECT_THROW(run(), DecodingError);
    } else if (!c.error.empty()) {
      expectThrowWhat<LoRADataError>(run, c.error);
    } else {
      EXPECT_EQ(run(), c.want);
    }
  }
  // The folder path is percent-encoded as a URL path, with its closing slash.
  EXPECT_EQ(percentEncodedDirectoryPath("/data/my sets"), "/data/my%20sets/");
  EXPECT_EQ(LoRADataError::fileNotFound("/data/sets", "train").what(),
            std::string("Could not find data file 'train' in directory '/data/sets/'."));
  // The extension is compared exactly.
  writeFile(tmp / "upper.JSONL", "{\"text\": \"a\"}\n");
  // This overload takes the file itself. Its content is a valid line, so the upper-case extension
  // is the sole ground for refusal.
  expectThrowWhat<LoRADataError>([&] { loadLoRAData(tmp / "upper.JSONL"); },
                                 "Unable to load data file, unknown type: file://" + percentEncodedPath(tmp / "upper.JSONL"));
}

// ---- Training ----

TEST(LoRATrainTest, BatchesPadAndCountPositions) {
  // Three texts with a batch size of 2 give one full batch and one of a single text. Shuffling is
  // off, so the order is that of the list.
  LetterTokenizer tokenizer;
  LoRABatchIterator batches({"abc", "de", "f"}, 2, tokenizer, false);
  auto [inputs, targets, lengths] = *batches.next();
  // The rows before the shift are 1 2 3 and 4 5 0, the second padded with 0 to the longest length.
  // Inputs drop the last column, leaving 1 2 and 4 5.
  EXPECT_EQ(inputs.toVector<std::int32_t>(), (std::vector<std::int32_t>{1, 2, 4, 5}));
  // Targets drop the first column instead, so each position holds the id that follows its input: 2
  // 3 and 5 0.
  EXPECT_EQ(targets.toVector<std::int32_t>(), (std::vector<std::int32_t>{2, 3, 5, 0}));
  // Lengths are counted before the shift and without the padding.
  EXPECT_EQ(lengths.toVector<std::int32_t>(), (std::vector<std::int32_t>{3, 2}));
  auto last = batches.next();  // the smaller last batch, then the end of the pass
  ASSERT_TRUE(last.has_value());
  // The text "f" is a single id and leaves no pair of input and target, so the test looks at the
  // lengths alone.
  EXPECT_EQ(std::get<2>(*last).shape(), (mx::Shape{1}));
  EXPECT_FALSE(batches.next().has_value());
  // The longest text counts L - 1 positions, a shorter one of n tokens counts n.
  orvek::testing::TempDir tmp;
  auto model = tinyModel(tmp / "m", std::nullopt);
  auto [l, count] = LoRATrain::loss(*model, inputs, targets, lengths);
  // "abc" counts 2 positions, as the batch is only 2 wide after the shift, and "de" counts 2, its
  // second being the pair 5 and 0.
  EXPECT_EQ(count.item<std::int32_t>(), 4);
  EXPECT_TRUE(std::isfinite(l.item<float>()));
  // A training iterator reshuffles and never runs out.
  LoRABatchIterator training({"ab", "cd", "ef"}, 2, tokenizer, true);
  // A pass over three texts in batches of 2 holds at most two batches, so five calls must cross
  // the end of a pass.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(training.next().has_value());
}

// Standard output has to stay empty because lm-train prints its events there, one JSON object per
// line, and a stray warning would break a reader that parses each line.
TEST(LoRATrainTest, LongSequencesWarnOnStandardErrorOnly) {
  LetterTokenizer tokenizer;
  // The two sides of the limit: 2048 tokens pass silently, 2049 bring the warning.
  for (int length : {2048, 2049}) {
    SCOPED_TRACE(length);
    LoRABatchIterator batches({std::string(length, 'a')}, 1, tokenizer, false);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The capture starts after the iterator is built, so the warning is expected from the making
    // of the batch.
    batches.next();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    const std::string warning =
        "[WARNING] Some sequences are longer than 2048 tokens.\nConsider pre-splitting your data to save memory.\n";
    EXPECT_EQ(err, length > 2048 ? warning : "");
  }
}

// A progress report reduced to its kind and zero-based iteration, so a whole run can be compared
// as one list.
struct Event {
  char kind;  // 't', 'v', 's'
  int iteration;
  bool operator==(const Event&) const = default;
};

TEST(LoRATrainTest, ScheduleStopAndRefusals) {
  orvek::testing::TempDir tmp;
  LetterTokenizer tokenizer;
  mx::random::seed(5);
  // Shuffling has a seed of its own, apart from MLX's random state seeded above.
  LoRATrain::seedShuffling(5);
  auto model = tinyModel(tmp / "m", std::nullopt);
  LoRAContainer::fromModel(*model, adapterConfiguration());
  const std::vector<std::string> texts = {"hello world", "abc", "training text"};
  // Trains the same model again on each call, so adapter weights carry over between runs; the
  // events and the step count do not depend on them. An empty train list is replaced by texts,
  // while an empty valid list is passed on as it is.
  auto run = [&](LoRATrain::Parameters p, std::optional<Event> stopAt = std::nullopt,
                 std::vector<std::string> train = {}, std::vector<std::string> valid = {"valid text"}) {
    std::vector<Event> events;
    mx::optimizers::Adam adam(1e-3f);
    LoRATrain::train(*model, train.empty() ? texts : train, valid, adam, LoRATrain::loss, tokenizer, p,
                     [&](const LoRATrain::Progress& progress) {
                       // Begins as a save event; the branches below overwrite it when the report
                       // turns out to be a training or validation one.
                       Event e{'s', 0};
                       if (auto* sv = std::get_if<LoRATrain::SaveReport>(&progress)) e.iteration = sv->iteration;
                       if (auto* t = std::get_if<LoRATrain::TrainReport>(&progress)) {
                         e = {'t', t->iteration};
                         EXPECT_TRUE(std::isfinite(t->trainingLoss));
                         EXPECT_GT(t->tokensPerSecond, 0);
                       } else if (auto* v = std::get_if<LoRATrain::ValidationReport>(&progress)) {
                         e = {'v', v->iteration};
                       }
                       // Recorded before the answer is given, so the event that stops a run is
                       // still the last one in its list.
                       events.push_back(e);
                       return stopAt && e == *stopAt ? LoRATrain::ProgressDisposition::stop : LoRATrain::ProgressDisposition::more;
                     });
    // The optimizer is new in each run, so its step count is the number of updates that run made.
    return std::make_pair(events, adam.step().item<std::uint64_t>());
  };
  LoRATrain::Parameters p{.batchSize = 2, .iterations = 25, .stepsPerReport = 10, .stepsPerEval = 20,
                          .validationBatches = 0, .saveEvery = 10, .adapterURL = tmp / "a.safetensors"};
  auto [events, steps] = run(p);
  // Iterations count from 0 and an interval of 10 fires after the tenth step, at 9 and 19.
  // Validation also runs at 0, before anything else is reported. When several fall on one step the
  // order is training report, validation, save. Steps 20 to 24 complete no interval and report
  // nothing, yet the step count below includes them.
  EXPECT_EQ(events, (std::vector<Event>{{'v', 0}, {'t', 9}, {'s', 9}, {'t', 19}, {'v', 19}, {'s', 19}}));
  EXPECT_EQ(steps, 25u);
  EXPECT_TRUE(fs::exists(tmp / "a.safetensors"));
  // A stop answer to a report ends the run at once: the save of that step does not happen.
  auto stopped = run(p, Event{'t', 9});
  EXPECT_EQ(stopped.first, (std::vector<Event>{{'v', 0}, {'t', 9}}));
  // The update of iteration 9 precedes its report, so ten steps have been made when the run stops.
  EXPECT_EQ(stopped.second, 10u);
  // iterations 0 still runs one step.
  p.iterations = 0;
  EXPECT_EQ(run(p).second, 1u);
  // Refusals instead of a division by a zero token count.
  expectThrowWhat<LoRATrainError>([&] { run(p, std::nullopt, {}, {}); }, "The validation data yields no tokens.");
  // Calls train directly, since run would put its default texts in place of an empty list.
  expectThrowWhat<LoRATrainError>([&] {
    mx::optimizers::Adam adam(1e-3f);
    LoRATrain::train(*model, {}, texts, adam, LoRATrain::loss, tokenizer, p, [](const LoRATrain::Progress&) {
      return LoRATrain::ProgressDisposition::more;
    });
  }, "The training data holds no texts.");
  // The texts are valid again here, which leaves the interval of 0, no usable divisor, as the one
  // thing to refuse.
  p.stepsPerReport = 0;
  expectThrowWhat<LoRATrainError>([&] { run(p); }, "stepsPerReport must be positive, got 0.");
}

TEST(LoRATrainTest, ProgressDescriptions) {
  // Printed iterations count from 1 although the reports count from 0, so 9 reads as 10. Numbers
  // carry no trailing zeros: 950 stays 950.
  EXPECT_EQ(LoRATrain::description(LoRATrain::TrainReport{9, 2.5f, 1.2, 950}),
            "Iteration 10: training loss 2.5, iterations/sec 1.2, Tokens/sec 950");
  EXPECT_EQ(LoRATrain::description(LoRATrain::ValidationReport{0, 3.25f, 0.5}),
            "Iteration 1: validation loss 3.25, validation time 0.5s");
  // The path is percent-encoded, so the space appears as %20.
  EXPECT_EQ(LoRATrain::description(LoRATrain::SaveReport{99, "/a b/adapters.safetensors"}),
            "Iteration 100: saved weights to /a%20b/adapters.safetensors");
}

TEST(LoRATrainTest, SavedAdapterReproducesTheTrainedModel) {
  orvek::testing::TempDir tmp;
  LetterTokenizer tokenizer;
  mx::random::seed(7);
  for (const char* type : {"lora", "dora"}) {
    SCOPED_TRACE(type);
    // Both rounds write the same folder again; the adapter folders are named by type and stay
    // apart.
    auto model = tinyModel(tmp / "m", 4);
    auto configuration = adapterConfiguration(4);
    if (std::string(type) == "dora") configuration.fineTuneType = LoRAConfiguration::FineTuneType::dora;
    LoRAContainer::fromModel(*model, configuration);
    mx::optimizers::Adam adam(1e-2f);
    LoRATrain::Parameters p{.batchSize = 2, .iterations = 5, .stepsPerEval = 100, .validationBatches = 1};
    LoRATrain::train(*model, {"some text", "more text"}, {"text"}, adam, LoRATrain::loss, tokenizer, p,
                     [](const LoRATrain::Progress&) { return LoRATrain::ProgressDisposition::more; });
    const fs::path folder = tmp / type;
    fs::create_directories(folder);
    // The weights file alone is not enough: rank, scale and type come from this configuration when
    // the adapter is applied to another model, so it must be the one used for training.
    writeFile(folder / "adapter_config.json", configuration.encode().dump());
    LoRATrain::saveLoRAWeights(*model, folder / "adapters.safetensors");
    mx::Array prompt = tokens({3, 1, 4, 1, 5});
    mx::Array trained = (*model)(prompt, nullptr);
    // Loads the base weights from disk, without any of the trained adapters.
    auto fresh = fixtures::loadModelFolder(tmp / "m");
    applyAdapterFolder(*fresh, folder, false);
    // Bit-for-bit equality: saving and loading must neither round a tensor nor lose one.
    EXPECT_TRUE(mx::arrayEqual((*fresh)(prompt, nullptr), trained));
  }
}

// ---- The tools ----

std::vector<float> readNpy(const fs::path& file) {
  // In a version 1 .npy file the header length sits in bytes 8 and 9, low byte first, and the data
  // starts after byte 10 plus that length. For bytes 118 and 0 the data starts at 128. The
  // elements are taken as float32; the shape in the header is not read.
  std::string bytes = orvek::testing::readFile(file);
  // The casts to unsigned keep a length byte of 128 or more from turning negative when it is
  // widened.
  const std::size_t header = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  std::vector<float> out((bytes.size() - 10 - header) / 4);
  // Copying avoids reading floats through a pointer that may not be aligned for them.
  std::memcpy(out.data(), bytes.data() + 10 + header, out.size() * 4);
  return out;
}

// A size mismatch is recorded as a failure, and the loop then stays within the shorter vector. Two
// empty vectors give 0.
float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float m = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(LmTrainToolTest, TrainsSavesAndTheFolderWorksThroughLmGenerate) {
  orvek::testing::TempDir tmp;
  const fs::path model = tmp / "model";
  auto spec = tinySpec(4);
  spec.vocabularySize = 96;
  fixtures::writeModelFolder(model, spec);
  // A character-level tokenizer whose ids fit the vocabulary.
  nlohmann::json vocab = nlohmann::json::object();
  const std::string letters = "abcdefghijklmnopqrstuvwxyz.";
  // Ids count from 0 here, unlike LetterTokenizer's: a is 0 and the full stop is 26. The prompt
  // 19, 7, 4, 16 used below is therefore "theq".
  for (std::size_t i = 0; i < letters.size(); ++i) vocab[std::string(1, letters[i])] = i;
  // Without merges each character stays a token of its own, and the whitespace split removes the
  // spaces, for which the vocabulary has no entry.
  writeFile(model / "tokenizer.json",
            nlohmann::json({{"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
                            {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}}).dump());
  writeFile(model / "tokenizer_config.json", "{}");
  std::string lines;
  // One sentence repeated gives forty steps something they can learn, which the drop in loss
  // asserted below needs.
  for (int i = 0; i < 8; ++i) lines += "the quick brown fox jumps over the lazy dog.\n";
  writeFile(tmp / "data" / "train.txt", lines);
  writeFile(tmp / "data" / "valid.txt", "the quick brown fox jumps over the lazy dog.\n");

  const fs::path adapter = tmp / "adapter";
  orvek::testing::Subprocess train(LM_TRAIN_PATH, {model.string(), "--data", (tmp / "data").string(), "--adapter-out",
                                                   adapter.string(), "--iterations", "40", "--learning-rate", "1e-3",
                                                   "--layers", "2", "--seed", "1"});
  // Output is read to its end before waiting; a child blocked on a full pipe would never exit.
  auto lines_ = train.readAllLines();
  ASSERT_EQ(train.wait(), 0) << train.standardError();
  std::vector<float> losses;
  for (const auto& line : lines_) {
    auto j = nlohmann::json::parse(line);
    if (j["event"] == "train") {
      // The expected iteration follows from the reports seen so far: 9, 19, 29 and 39.
      EXPECT_EQ(j["iteration"].get<int>(), 9 + 10 * static_cast<int>(losses.size()));
      losses.push_back(j["trainingLoss"].get<float>());
      EXPECT_GT(j["tokensPerSecond"].get<double>(), 0);
    } else {
      // Any other event has to be the validation at iteration 0.
      EXPECT_EQ(j["event"], "validation");
      EXPECT_EQ(j["iteration"], 0);
    }
  }
  // Forty steps with a report after every ten. The assertion also guards the front and back calls
  // below against an empty list.
  ASSERT_EQ(losses.size(), 4u);
  // The last loss must be under 60 percent of the first: from 3.0 it has to fall below 1.8.
  EXPECT_LT(losses.back(), 0.6f * losses.front()) << losses.front() << " -> " << losses.back();
  auto config = parseJson5(orvek::testing::readFile(adapter / "adapter_config.json"));
  EXPECT_EQ(config["fine_tune_type"], "lora");
  // The command line names no rank, so this is the tool's default.
  EXPECT_EQ(config["lora_parameters"]["rank"], 8);
  ASSERT_TRUE(fs::exists(adapter / "adapters.safetensors"));

  // In process: the folder through the adapter factory, then unloaded again.
  mx::Array prompt = tokens({19, 7, 4, 16});
  auto inProcess = fixtures::loadModelFolder(model);
  // Takes the last position along the sequence axis, which leaves one score per vocabulary entry:
  // 96 floats.
  auto lastRow = [&](const mx::Array& logits) { return mx::take(logits, logits.shape(1) - 1, 1).toVector<float>(); };
  auto base = lastRow((*inProcess)(prompt, nullptr));
  auto loaded = applyAdapterFolder(*inProcess, adapter, false);
  auto adapted = lastRow((*inProcess)(prompt, nullptr));
  // Shows that the adapter changes the output visibly. Without this, the later comparisons could
  // pass with an adapter that does nothing.
  EXPECT_GT(maxAbsDiff(adapted, base), 1e-2f);
  unload(*inProcess, *loaded);
  // Exact equality, since unloading has to leave the base model as it was rather than subtract the
  // adapter approximately.
  EXPECT_EQ(lastRow((*inProcess)(prompt, nullptr)), base);

  // Runs the same four ids through the separate tool and reads back the logits it wrote. Each call
  // uses its own file name, so a run that wrote nothing cannot be mistaken for an earlier one.
  auto generate = [&](std::vector<std::string> extra, const std::string& name) {
    std::vector<std::string> args{model.string(), "--prompt-ids", "19,7,4,16", "--max-tokens", "1", "--logits",
                                  (tmp / name).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    orvek::testing::Subprocess tool(LM_GENERATE_PATH, args);
    tool.readAllLines();
    EXPECT_EQ(tool.wait(), 0) << tool.standardError();
    return readNpy(tmp / name);
  };
  EXPECT_LT(maxAbsDiff(generate({}, "base.npy"), base), 1e-4f);
  EXPECT_LT(maxAbsDiff(generate({"--adapter", adapter.string()}, "adapted.npy"), adapted), 1e-4f);
  // Fused: the adapter folded into 4-bit weights, within their rounding.
  const float fusedDiff = maxAbsDiff(generate({"--adapter", adapter.string(), "--fuse"}, "fused.npy"), adapted);
  // The bound grows with the adapter's own effect: if that is 2.0, the fused result may be off by
  // 0.55.
  EXPECT_LT(fusedDiff, 0.25f * maxAbsDiff(adapted, base) + 0.05f);
}

TEST(LmTrainToolTest, BadInputFailsWithAMessage) {
  orvek::testing::TempDir tmp;
  fixtures::writeModelFolder(tmp / "model", tinySpec(std::nullopt));
  // The data folder was never created. The failure must show as exit code 1 and a prefixed message
  // on standard error, with nothing on standard output for a reader of events to trip over.
  orvek::testing::Subprocess train(LM_TRAIN_PATH, {(tmp / "model").string(), "--data", (tmp / "none").string(),
                                                   "--adapter-out", (tmp / "out").string()});
  EXPECT_TRUE(train.readAllLines().empty());
  EXPECT_EQ(train.wait(), 1);
  EXPECT_NE(train.standardError().find("lm-train: "), std::string::npos);
  orvek::testing::Subprocess generate(LM_GENERATE_PATH, {(tmp / "model").string(), "--prompt-ids", "1", "--max-tokens",
                                                         "1", "--adapter", (tmp / "missing").string()});
  // The output is drained but not judged; the exit code and the message are what count.
  generate.readAllLines();
  EXPECT_EQ(generate.wait(), 1);
  EXPECT_NE(generate.standardError().find("Invalid adapter: "), std::string::npos);
}

}  // namespace
}  // namespace lm
