// Hostile "config.json" files in a tiny folder (two layers, width 64, 96 tokens) are refused
// before a model is built: each case runs in a child process of its own, which loads the
// folder through the factory, expects the error naming the key, and holds its own peak memory
// under 100 MB (getrusage; 400 MB under the sanitizers). The child also prints how long the
// refusal took.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/common/ModelFactoryError.h"
#include "lm/common/Tokenizer.h"
#include "lm/models/LLMModelFactory.h"
#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using nlohmann::json;

struct HostileCase {
  json keys;        // written over the folder's configuration
  const char* key;  // the key the error names
};

const std::vector<HostileCase>& hostileCases() {
  static const std::vector<HostileCase> cases = {
      {{{"num_hidden_layers", 20000000}}, "num_hidden_layers"},
      {{{"num_hidden_layers", 2000000000}}, "num_hidden_layers"},
      {{{"num_hidden_layers", -1}}, "num_hidden_layers"},
      {{{"num_hidden_layers", 3}}, "num_hidden_layers"},  // more than the weights hold
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"num_key_value_heads", -4}}, "num_key_value_heads"},
      {{{"hidden_size", 1e300}}, "hidden_size"},
      {{{"intermediate_size", 9223372036854775807LL}}, "intermediate_size"},
      {{{"intermediate_size", {128, -1}}}, "intermediate_size.1"},
      {{{"head_dim", 1 << 20}}, "head_dim"},
      // Each under its cap, too large multiplied.
      {{{"hidden_size", 150000}, {"intermediate_size", 250000}}, "intermediate_size"},
      {{{"hidden_size", 200000}, {"vocab_size", 100000}}, "hidden_size"},
      {{{"vocab_size", 97}}, "vocab_size"},  // one more than the embedding's rows
      {{{"vocab_size", 1LL << 40}}, "vocab_size"},
      {{{"max_position_embeddings", 1e12}}, "max_position_embeddings"},
      {{{"sliding_window", 1LL << 31}}, "sliding_window"},
      {{{"num_experts", 100000}}, "num_experts"},
      {{{"text_config", {{"num_hidden_layers", 5000}}}}, "text_config.num_hidden_layers"},
  };
  return cases;
}

// The sanitizers' shadow memory comes on top of what the loader takes (about 200 MB of it).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kPeakKilobytes = 400 * 1024;
#else
constexpr long kPeakKilobytes = 100 * 1024;
#endif

class NoTokenizer : public TokenizerLoader {
 public:
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
    throw std::runtime_error("the configuration should have been refused first");
  }
};

// Runs in the child: ORVEK_TEST_HOSTILE_CASE names the case.
TEST(ConfigurationLimitsTest, OneHostileCase) {
  const char* index = std::getenv("ORVEK_TEST_HOSTILE_CASE");
  if (!index) GTEST_SKIP() << "run by RefusesHostileConfigurationsNamingTheKey";
  const HostileCase& c = hostileCases().at(std::stoul(index));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A loader without the caps would take the machine's memory; this one stops at 4 GB.
  const rlimit cap{rlim_t{4} << 30, rlim_t{4} << 30};
  setrlimit(RLIMIT_AS, &cap);
#endif
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir.path(), fixtures::TinyModelSpec::qwen3());
  auto config = json::parse(orvek::testing::readFile(dir / "config.json"));
  config.update(c.keys);
  orvek::testing::writeFile(dir / "config.json", config.dump());

  const auto start = std::chrono::steady_clock::now();
  std::string message;
  try {
    LLMModelFactory::shared()->_load(ResolvedModelConfiguration::fromDirectory(dir.path()), NoTokenizer());
  } catch (const ModelFactoryError& e) {
    message = e.what();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_NE(message.find("Invalid data at '" + std::string(c.key) + "'"), std::string::npos) << message;
  EXPECT_LT(usage.ru_maxrss, kPeakKilobytes) << "peak resident kilobytes";
  std::cout << "refused " << c.key << " in " << seconds * 1000 << " ms, peak " << usage.ru_maxrss / 1024 << " MB\n";
}

TEST(ConfigurationLimitsTest, RefusesHostileConfigurationsNamingTheKey) {
  for (std::size_t i = 0; i < hostileCases().size(); ++i) {
    SCOPED_TRACE(hostileCases()[i].keys.dump());
    orvek::testing::Subprocess child("/proc/self/exe", {"--gtest_filter=ConfigurationLimitsTest.OneHostileCase"},
                                     {{"ORVEK_TEST_HOSTILE_CASE", std::to_string(i)}});
    child.closeInput();
    std::string out;
    for (const auto& line : child.readAllLines()) {
      if (line.rfind("refused ", 0) == 0) out = line;
    }
    EXPECT_EQ(child.wait(), 0) << child.standardError();
    EXPECT_NE(out, "");
    std::cerr << out << "\n";
  }
}

// The command-line loader refuses the same way.
TEST(ConfigurationLimitsTest, LmGenerateRefusesAHugeLayerCount) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir.path(), fixtures::TinyModelSpec::qwen3());
  auto config = json::parse(orvek::testing::readFile(dir / "config.json"));
  config["num_hidden_layers"] = 20000000;
  orvek::testing::writeFile(dir / "config.json", config.dump());
  // Under a 4 GB address-space limit, so that a loader without the caps fails instead of taking
  // the machine's memory (not with AddressSanitizer, which reserves far more address space).
  std::string command = std::string("exec '") + LM_GENERATE_PATH + "' '" + dir.path().string() +
                        "' --prompt-ids 1,2 --max-tokens 1";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  command = "ulimit -v 4194304; " + command;
#endif
  orvek::testing::Subprocess run("/bin/sh", {"-c", command});
  run.closeInput();
  run.readAllLines();
  EXPECT_NE(run.wait(), 0);
  EXPECT_NE(run.standardError().find("Invalid data at 'num_hidden_layers'"), std::string::npos) << run.standardError();
}

}  // namespace
}  // namespace lm
