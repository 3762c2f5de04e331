// The cleanup engine tells its model where the fixed instructions end and which tone they
// belong to, has it keep their state ahead of any cleanup ("prepare-cleanup"), and has it drop
// its kept prompt state on "unload" and when the folder no longer verifies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/testing/TempDir.h"
#include "speech-helper/CleanupPrompt.h"
#include "speech-helper/LocalCleanupEngine.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;

class KeyRecordingModel : public CleanupModel {
 public:
  void streamResponse(const std::string&, const std::string&, std::int64_t,
                      const std::function<void(const std::string&)>& onPiece) override {
    onPiece("plain");
  }
  void streamCleanup(const std::string& instructions, const CleanupPromptPrefix& prefix, const std::string&,
                     std::int64_t, const std::function<void(const std::string&)>& onPiece) override {
    fixed.push_back(instructions.substr(0, prefix.fixedBytes));
    keys.push_back(prefix.key);
    onPiece("kept");
  }
  void keepCleanupPrefix(const std::string& instructions, const CleanupPromptPrefix& prefix,
                         const std::string&) override {
    keptFixed.push_back(instructions.substr(0, prefix.fixedBytes));
    keptKeys.push_back(prefix.key);
  }
  void dropKeptPrompt() override { ++drops; }
  std::vector<std::string> fixed, keys, keptFixed, keptKeys;
  int drops = 0;
};

TEST(CleanupKeptPromptEngineTest, PrefixKeysByToneAndDropsOnUnloadAndFailedVerification) {
  testing::TempDir root;
  const char* old = getenv("ORVEK_CLEANUP_MODEL_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("ORVEK_CLEANUP_MODEL_DIR", root.path().c_str(), 1);
  unsetenv("ORVEK_V4_PREVIEW_LAYOUT");
  const fs::path folder = root.path() / "orvek-format-v4-mlx";
  CleanupModelDigests digests;
  for (const char* name : {"config.json", "tokenizer_config.json", "tokenizer.json", "chat_template.jinja",
                           "model.safetensors.index.json", "model.safetensors"}) {
    testing::writeFile(folder / name, std::string("contents of ") + name);
    digests[name] = *sha256OfFile(folder / name);
  }
  testing::writeFile(folder / ".orvek-ready", digests["model.safetensors"]);

  auto model = std::make_shared<KeyRecordingModel>();
  CleanupBackend backend = CleanupBackend::standard();
  backend.mlxBackendAvailable = [] { return true; };
  backend.loadContainer = [&](const fs::path&) { return model; };
  LocalCleanupEngine engine(backend, digests);

  EXPECT_EQ(engine.cleanup("hello", "email", {}, std::nullopt), "kept");
  EXPECT_EQ(engine.cleanup("hello", "code", {{"Kelmora", {"kel mora"}}}, "professional"), "kept");
  EXPECT_EQ(engine.cleanup("hello", "email", {}, "casual"), "kept");
  EXPECT_EQ(model->keys, (std::vector<std::string>{"no tone", "tone:professional", "tone:casual"}));
  // The fixed part is the instructions up to the request's own context, the same every time.
  const std::string fixed = LocalCleanupPrompt::instructions("", std::nullopt);
  EXPECT_EQ(fixed.substr(fixed.size() - LocalCleanupPrompt::inputFormatText.size()), LocalCleanupPrompt::inputFormatText);
  for (const auto& f : model->fixed) EXPECT_EQ(f, fixed);
  EXPECT_EQ(model->drops, 0);
  // "prepare-cleanup" has the state of the untoned cleanups' fixed start kept.
  engine.keepFixedPrompt();
  EXPECT_EQ(model->keptKeys, std::vector<std::string>{"no tone"});
  EXPECT_EQ(model->keptFixed, std::vector<std::string>{fixed});

  engine.dropKeptPrompt();
  EXPECT_EQ(model->drops, 1);
  // A marker that no longer matches: the kept state goes, the loaded model still answers.
  testing::writeFile(folder / ".orvek-ready", "something else");
  EXPECT_EQ(engine.cleanup("hello", "email", {}, std::nullopt), "kept");
  EXPECT_EQ(model->drops, 2);

  if (saved) {
    setenv("ORVEK_CLEANUP_MODEL_DIR", saved->c_str(), 1);
  } else {
    unsetenv("ORVEK_CLEANUP_MODEL_DIR");
  }
}

}  // namespace
}  // namespace orvek
