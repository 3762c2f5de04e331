// lm-train FOLDER --data DIR [--train NAME] [--valid NAME] --adapter-out DIR [--type lora|dora]
//   [--rank R] [--scale S] [--layers N] [--iterations N] [--batch-size B] [--learning-rate LR]
//   [--seed S]
// Trains a low-rank adapter on the data set DIR/NAME(.jsonl|.txt) (train and valid by default)
// with Adam, printing every progress report as one JSON line on standard output:
//   {"event":"train","iteration":I,"trainingLoss":L,"iterationsPerSecond":X,"tokensPerSecond":Y}
//   {"event":"validation","iteration":I,"validationLoss":L,"validationTime":S}
//   {"event":"save","iteration":I,"url":PATH}
// and writes the adapter folder ("adapter_config.json" and "adapters.safetensors"), the
// weights saved every 100 steps and once more at the end. Diagnostics go to standard error.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "lm/common/LoRAContainer.h"
#include "lm/models/LLMModel.h"
#include "lm/models/LoRAData.h"
#include "lm/models/LoRATrain.h"
#include "lm/tokenizers/ModelTokenizer.h"
#include "platform/mlx/Random.h"
#include "tools/lm/ModelFolderWriter.h"

namespace fs = std::filesystem;

namespace {

// The tokenizer library's tokenizer seen through the training code's interface (only encoding
// and the special tokens are used).
class FolderTokenizer : public lm::Tokenizer {
 public:
  // Ownership is shared, so the tokenizer lives at least as long as this wrapper. It must not be
  // null, because the forwarding methods below dereference it directly.
  explicit FolderTokenizer(std::shared_ptr<const lm::tokenizers::ModelTokenizer> t) : t_(std::move(t)) {}
  std::vector<lm::TokenId> encode(const std::string& text, bool addSpecialTokens) const override {
    return t_->encode(text, addSpecialTokens);
  }
  std::string decode(const std::vector<lm::TokenId>& ids, bool skipSpecialTokens) const override {
    return t_->decode(ids, skipSpecialTokens);
  }
  std::optional<lm::TokenId> convertTokenToId(const std::string& token) const override { return t_->tokenToId(token); }
  std::optional<std::string> convertIdToToken(lm::TokenId id) const override { return t_->idToToken(id); }
  std::optional<std::string> bosToken() const override { return t_->bosToken(); }
  std::optional<std::string> eosToken() const override { return t_->eosToken(); }
  std::optional<std::string> unknownToken() const override { return t_->unknownToken(); }
  // Ignores its arguments and throws the same error a tokenizer without a template would give.
  // Training encodes plain text, so a path that needs chat formatting stops here instead of
  // training on wrongly built prompts.
  std::vector<lm::TokenId> applyChatTemplate(const std::vector<lm::Message>&, const std::optional<std::vector<lm::ToolSpec>>&,
                                             const std::optional<lm::TemplateContext>&) const override {
    throw lm::TokenizerError::missingChatTemplate();
  }

 private:
  std::shared_ptr<const lm::tokenizers::ModelTokenizer> t_;
};

// A JSON number, or null for a value JSON cannot hold (an infinite rate of a zero interval).
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

// Writes to a sibling file ending in ".partial" and then renames it over the target. A rename
// within one folder replaces the name in one step on POSIX systems, so a reader finds the old
// contents or the new ones. If the write throws, the target keeps its old contents.
void writeAtomically(const fs::path& file, const std::string& bytes) {
  const fs::path temporary = file.string() + ".partial";
  {
    // The inner braces end the stream's life before the rename, so the file is closed and complete
    // when it takes its final name.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Small writes stay in the stream's buffer, so a full disk may only show up at the flush;
    // testing the stream after it catches that before the rename.
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, file);
}

// Parses a count that must be at least 1. The used length rejects trailing text: "8" gives 8, "8x"
// stops after one of two characters and throws, and "0" or "-3" fail the range test. Text without
// digits, or a number too large for int, throws from std::stoi itself.
int positive(const std::string& option, const std::string& value) {
  std::size_t used = 0;
  int v = std::stoi(value, &used);
  if (used != value.size() || v <= 0) throw std::invalid_argument(option + " needs a positive whole number");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  // An option in first place means the folder was left out. Searching backwards from position 0
  // can match only at the start, so this is a prefix test.
  if (argc < 2 || std::string(argv[1]).rfind("--", 0) == 0) {
    std::cerr << "usage: lm-train FOLDER --data DIR [--train NAME] [--valid NAME] --adapter-out DIR"
                 " [--type lora|dora] [--rank R] [--scale S] [--layers N] [--iterations N]"
                 " [--batch-size B] [--learning-rate LR] [--seed S]\n";
    return 2;
  }
  try {
    fs::path data, out;
    std::string trainName = "train", validName = "valid", type = "lora";
    int rank = 8, layers = 16, iterations = 1000, batchSize = 4;
    float scale = 20.0f, learningRate = 1e-5f;
    std::uint64_t seed = 0;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      // Advances the loop's own index, captured by reference, so a value just consumed is not read
      // again as an option.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + a);
        return argv[++i];
      };
      if (a == "--data") data = next();
      else if (a == "--train") trainName = next();
      else if (a == "--valid") validName = next();
      else if (a == "--adapter-out") out = next();
      else if (a == "--type") type = next();
      else if (a == "--rank") rank = positive(a, next());
      else if (a == "--scale") scale = std::stof(next());
      else if (a == "--layers") layers = positive(a, next());
      else if (a == "--iterations") iterations = positive(a, next());
      else if (a == "--batch-size") batchSize = positive(a, next());
      else if (a == "--learning-rate") learningRate = std::stof(next());
      else if (a == "--seed") seed = std::stoull(next());
      else throw std::invalid_argument("unknown option " + a);
    }
    // The options are checked before the model is loaded, so a mistake in them ends the run early
    // and without output.
    if (data.empty()) throw std::invalid_argument("--data is required");
    if (out.empty()) throw std::invalid_argument("--adapter-out is required");
    if (type != "lora" && type != "dora") throw std::invalid_argument("--type must be lora or dora");
    // The finite test is needed besides the sign test: NaN <= 0 is false, so a NaN rate would
    // otherwise pass.
    if (!std::isfinite(scale) || !std::isfinite(learningRate) || learningRate <= 0) {
      throw std::invalid_argument("--scale and --learning-rate need finite numbers (a positive rate)");
    }

    const fs::path folder = argv[1];
    auto base = lm::fixtures::loadModelFolder(folder);
    // A borrowed pointer into base, which keeps the ownership; base must outlive model, the
    // training call and the final save.
    auto* model = dynamic_cast<lm::LLMModel*>(base.get());
    if (!model) throw std::invalid_argument("the folder's model is not a text model");
    FolderTokenizer tokenizer(lm::tokenizers::ModelTokenizer::load(folder));
    const auto trainTexts = lm::loadLoRAData(data, trainName);
    const auto validTexts = lm::loadLoRAData(data, validName);

    // Both generators are seeded before the adapter layers are attached and training begins, so
    // what those steps draw from them follows --seed.
    mx::random::seed(seed);
    lm::LoRATrain::seedShuffling(seed);
    lm::LoRAConfiguration configuration;
    configuration.numLayers = layers;
    configuration.fineTuneType =
        type == "dora" ? lm::LoRAConfiguration::FineTuneType::dora : lm::LoRAConfiguration::FineTuneType::lora;
    configuration.loraParameters = {rank, scale, std::nullopt};
    // Runs before the model is changed and before the output folder exists, so a rejected
    // configuration leaves nothing behind.
    lm::checkAdapterConfiguration(configuration);
    lm::LoRAContainer::fromModel(*model, configuration);

    fs::create_directories(out);
    // The configuration is written before training, so weights saved midway already have it beside
    // them and an interrupted run leaves a complete adapter folder from its first save on.
    writeAtomically(out / "adapter_config.json", configuration.encode().dump(2) + "\n");
    const fs::path weights = out / "adapters.safetensors";
    mx::optimizers::Adam adam(learningRate);
    lm::LoRATrain::Parameters parameters;
    parameters.batchSize = batchSize;
    parameters.iterations = iterations;
    parameters.adapterURL = weights;
    lm::LoRATrain::train(*model, trainTexts, validTexts, adam, lm::LoRATrain::loss, tokenizer, parameters,
                         [](const lm::LoRATrain::Progress& p) {
                           // The ordered variant keeps keys in insertion order, so "event" comes
                           // first in the printed line; the plain json type would sort them.
                           nlohmann::ordered_json line;
                           if (auto* t = std::get_if<lm::LoRATrain::TrainReport>(&p)) {
                             line = {{"event", "train"}, {"iteration", t->iteration}, {"trainingLoss", number(t->trainingLoss)},
                                     {"iterationsPerSecond", number(t->iterationsPerSecond)},
                                     {"tokensPerSecond", number(t->tokensPerSecond)}};
                           } else if (auto* v = std::get_if<lm::LoRATrain::ValidationReport>(&p)) {
                             line = {{"event", "validation"}, {"iteration", v->iteration},
                                     {"validationLoss", number(v->validationLoss)}, {"validationTime", number(v->validationTime)}};
                           } else {
                             // The remaining alternative is taken without a test. Should the
                             // variant gain a fourth one, std::get throws here rather than
                             // printing a wrong event.
                             const auto& s = std::get<lm::LoRATrain::SaveReport>(p);
                             line = {{"event", "save"}, {"iteration", s.iteration}, {"url", s.url.string()}};
                           }
                           // Flushing after each line lets a program on the other end of a pipe
                           // follow progress as it happens. The readable text goes to standard
                           // error, so standard output stays pure JSON lines.
                           std::cout << line.dump() << "\n" << std::flush;
                           std::cerr << lm::LoRATrain::description(p) << "\n";
                           return lm::LoRATrain::ProgressDisposition::more;
                         });
    // Covers the steps after the last periodic save. With 250 iterations and a save every 100,
    // steps 201 to 250 reach the file only through this call.
    lm::LoRATrain::saveLoRAWeights(*model, weights);
  } catch (const std::exception& e) {
    std::cerr << "lm-train: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
