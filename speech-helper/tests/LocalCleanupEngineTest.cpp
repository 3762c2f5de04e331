/*
 * Checks how the cleanup engine accepts a model folder, reports failures and turns dictation into
 * a prompt. The fixture points the engine's environment variables at a temporary folder, and
 * install() fills that folder with small made-up files and returns their digests. A test hands
 * those digests to a new engine together with a backend whose runtime check and program folder are
 * replaced, so no real model is needed. The folder must be installed before the engine is asked
 * about it, because a successful verification is remembered per engine. Later tests swap in a
 * recording model to inspect the prompt, then check the prompt texts and token limits directly.
 */
#include "speech-helper/LocalCleanupEngine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech-helper/CleanupPrompt.h"
#include "speech-helper/HelperError.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// The names must match the engine's expected set exactly: the standard layout refuses both a
// missing file and an extra one.
const char* kFiles[] = {"config.json",         "tokenizer_config.json",
                        "tokenizer.json",      "chat_template.jinja",
                        "model.safetensors.index.json", "model.safetensors"};

// Sets or unsets an environment variable for one test.
class ScopedEnv {
 public:
  // A null value unsets the variable, which is distinct from setting it to an empty string. The
  // name pointer is kept without a copy, so it must outlive the object; the callers here pass
  // literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since the pointer from getenv may no longer hold
    // it after setenv or unsetenv.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Nested objects for the same variable unwind in reverse order, so an inner one gives back the
  // outer one's value. A variable that was unset before is unset again rather than left empty.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class CleanupFolderTest : public ::testing::Test {
 protected:
  CleanupFolderTest()
      : dirEnv_("ORVEK_CLEANUP_MODEL_DIR", root_.path().c_str()),
        layoutEnv_("ORVEK_V4_PREVIEW_LAYOUT", nullptr) {}

  // Spells out the subfolder expected for each layout; tests compare it with mlxModelDirectory().
  fs::path folder(bool preview = false) const {
    return root_.path() / (preview ? "qwen2.5-0.5b-instruct-4bit" : "orvek-format-v4-mlx");
  }
  // Writes the six files with contents of our own and returns their digest table.
  CleanupModelDigests install(const fs::path& dir, bool marker = true) {
    CleanupModelDigests digests;
    for (const char* name : kFiles) {
      // The name is part of the contents, so the six digests differ. The "marker of another file"
      // case depends on that.
      writeFile(dir / name, std::string("contents of ") + name + std::string(3000, 'z'));
      digests[name] = *sha256OfFile(dir / name);
    }
    // The marker is the digest of model.safetensors with no line feed, the exact form the standard
    // layout accepts.
    if (marker) writeFile(dir / ".orvek-ready", digests["model.safetensors"]);
    return digests;
  }
  // Starts from the standard backend and replaces two of its functions. The lambdas capture by
  // value because they are called after this function has returned.
  CleanupBackend backend(bool runtime = true, fs::path programDir = {}) {
    CleanupBackend b = CleanupBackend::standard();
    b.mlxBackendAvailable = [runtime] { return runtime; };
    b.programDirectory = [programDir] { return programDir; };
    return b;
  }

  // Declaration order matters: root_ must exist before dirEnv_ reads its path. Destruction runs in
  // reverse, so the variables are restored before the folder object goes away.
  TempDir root_;
  ScopedEnv dirEnv_;
  ScopedEnv layoutEnv_;
};

TEST_F(CleanupFolderTest, Sha256OfAFileMatchesAKnownDigest) {
  writeFile(root_ / "abc", "abc");
  EXPECT_EQ(*sha256OfFile(root_ / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one 1 MiB read.
  writeFile(root_ / "big", std::string((1 << 20) + 17, 'q'));
  // The file has 1,048,593 bytes, so a second read is needed. Just the digest's length of 64 hex
  // digits is checked here.
  EXPECT_EQ(sha256OfFile(root_ / "big")->size(), 64u);
  EXPECT_FALSE(sha256OfFile(root_ / "missing"));
}

TEST_F(CleanupFolderTest, CompleteStandardFolderVerifies) {
  auto digests = install(folder());
  LocalCleanupEngine engine(backend(), digests);
  EXPECT_EQ(LocalCleanupEngine::mlxModelDirectory(), folder());
  EXPECT_EQ(LocalCleanupEngine::mlxReadyMarker(), folder() / ".orvek-ready");
  EXPECT_TRUE(engine.isMLXDownloaded());
}

TEST_F(CleanupFolderTest, NoConfiguredFolderIsNeverDownloaded) {
  // Unset and empty both count as not configured. The cast lets the list deduce one element type,
  // which a bare nullptr beside a string literal would prevent.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("ORVEK_CLEANUP_MODEL_DIR", value);
    LocalCleanupEngine engine(backend(), {});
    EXPECT_FALSE(LocalCleanupEngine::mlxModelDirectory());
    EXPECT_FALSE(engine.isMLXDownloaded());
    engine.removeLegacyMLXDownloads();  // nothing to do, nothing reported
    // Without a model, cleanup() returns no value instead of throwing, while the explicit load
    // below throws.
    EXPECT_EQ(engine.cleanup("text", "other", {}, std::nullopt), std::nullopt);
    testing::expectThrowWhat<HelperError>(
        [&] { engine.loadMLXFromDisk(); },
        "Orvek\u2019s local cleanup model has not finished downloading.");
  }
}

// Starting from a complete folder, each case spoils one thing, so a refusal can be traced to that
// change.
TEST_F(CleanupFolderTest, StandardLayoutRefusals) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&, const CleanupModelDigests&)> spoil;
  } cases[] = {
      {"no marker", [](auto& d, auto&) { fs::remove(d / ".orvek-ready"); }},
      {"marker with a line feed",
       [](auto& d, auto& g) { writeFile(d / ".orvek-ready", g.at("model.safetensors") + "\n"); }},
      {"marker of another file",
       [](auto& d, auto& g) { writeFile(d / ".orvek-ready", g.at("config.json")); }},
      {"marker not UTF-8", [](auto& d, auto&) { writeFile(d / ".orvek-ready", "\xFF\xFE"); }},
      {"extra hidden file", [](auto& d, auto&) { writeFile(d / ".DS_Store", "x"); }},
      {"extra folder", [](auto& d, auto&) { fs::create_directory(d / "sub"); }},
      {"file missing", [](auto& d, auto&) { fs::remove(d / "tokenizer.json"); }},
      {"digest mismatch", [](auto& d, auto&) { writeFile(d / "config.json", "{}"); }},
      {"symbolic link to a correct copy",
       [](auto& d, auto&) {
         // The copy goes beside the model folder, not into it, so the rule against extra entries
         // stays out of play. Its contents still match the digest, so the link itself must cause
         // the refusal.
         fs::rename(d / "tokenizer.json", d.parent_path() / "copy.json");
         fs::create_symlink(d.parent_path() / "copy.json", d / "tokenizer.json");
       }},
      {"a folder in place of a file",
       [](auto& d, auto&) {
         // The file has to go first, as a directory cannot be created under a name that a regular
         // file holds.
         fs::remove(d / "chat_template.jinja");
         fs::create_directory(d / "chat_template.jinja");
       }},
  };
  // A new folder and a new engine per case keep one case's files or remembered verification from
  // affecting the next.
  for (const auto& c : cases) {
    TempDir root;
    ScopedEnv env("ORVEK_CLEANUP_MODEL_DIR", root.path().c_str());
    auto dir = root.path() / "orvek-format-v4-mlx";
    auto digests = install(dir);
    c.spoil(dir, digests);
    LocalCleanupEngine engine(backend(), digests);
    EXPECT_FALSE(engine.isMLXDownloaded()) << c.what;
  }
}

TEST_F(CleanupFolderTest, PreviewLayoutAllowsExtrasAndAnyMarkerText) {
  ScopedEnv env("ORVEK_V4_PREVIEW_LAYOUT", "1");
  auto digests = install(folder(true), /*marker=*/false);
  // The trailing line feed would be refused in the standard layout, as would the README.md written
  // next.
  writeFile(folder(true) / ".orvek-ready", digests["model.safetensors"] + "\n");
  writeFile(folder(true) / "README.md", "extra");
  LocalCleanupEngine engine(backend(), digests);
  EXPECT_EQ(LocalCleanupEngine::mlxModelDirectory(), folder(true));
  EXPECT_TRUE(engine.isMLXDownloaded());

  TempDir other;
  // Overrides the fixture's folder until the end of the test, so the second engine looks at a
  // separate installation while the preview setting stays on.
  ScopedEnv dir("ORVEK_CLEANUP_MODEL_DIR", other.path().c_str());
  auto d2 = install(other.path() / "qwen2.5-0.5b-instruct-4bit");
  writeFile(other.path() / "qwen2.5-0.5b-instruct-4bit" / "config.json", "changed");
  LocalCleanupEngine second(backend(), d2);
  EXPECT_FALSE(second.isMLXDownloaded());  // digests still count
}

TEST_F(CleanupFolderTest, OnlyTheExactValueOneSelectsThePreviewLayout) {
  for (const char* value : {"true", "yes", "01", "1 ", ""}) {
    ScopedEnv env("ORVEK_V4_PREVIEW_LAYOUT", value);
    EXPECT_FALSE(LocalCleanupEngine::previewLayout()) << value;
  }
  ScopedEnv env("ORVEK_V4_PREVIEW_LAYOUT", "1");
  EXPECT_TRUE(LocalCleanupEngine::previewLayout());
}

TEST_F(CleanupFolderTest, VerificationIsRememberedButTheMarkerIsReadEveryTime) {
  auto digests = install(folder());
  LocalCleanupEngine engine(backend(), digests);
  ASSERT_TRUE(engine.isMLXDownloaded());
  // The result stays true after the weights are gone, because this engine does not check the six
  // files again once they have verified.
  fs::remove(folder() / "model.safetensors");
  EXPECT_TRUE(engine.isMLXDownloaded());
  fs::remove(folder() / ".orvek-ready");
  EXPECT_FALSE(engine.isMLXDownloaded());
  // A fresh engine (a new process) verifies again.
  writeFile(folder() / ".orvek-ready", digests["model.safetensors"]);
  // Restoring the marker is enough for the same engine although model.safetensors is still
  // missing: the refusal above did not discard the remembered verification.
  EXPECT_TRUE(engine.isMLXDownloaded());
  LocalCleanupEngine fresh(backend(), digests);
  EXPECT_FALSE(fresh.isMLXDownloaded());
}

TEST_F(CleanupFolderTest, KernelLibraryCheckAndItsErrorPath) {
  TempDir program;
  EXPECT_TRUE(LocalCleanupEngine(backend(true), {}).hasPackagedMLXMetalLibrary());
  EXPECT_FALSE(LocalCleanupEngine(backend(false, program.path()), {}).hasPackagedMLXMetalLibrary());
  // An empty file suffices, so the check concerns the library's presence and not its contents.
  writeFile(program / "Resources/mlx.metallib", "");
  EXPECT_TRUE(LocalCleanupEngine(backend(false, program.path()), {}).hasPackagedMLXMetalLibrary());
  // Removing the first location ensures that the next success can come only from the file directly
  // in the program folder.
  fs::remove_all(program / "Resources");
  writeFile(program / "mlx.metallib", "");
  EXPECT_TRUE(LocalCleanupEngine(backend(false, program.path()), {}).hasPackagedMLXMetalLibrary());

  auto digests = install(folder());
  TempDir empty;
  // The model folder is complete here, so the load fails for the runtime alone and gives a
  // different message from the unfinished download.
  LocalCleanupEngine engine(backend(false, empty.path()), digests);
  testing::expectThrowWhat<HelperError>(
      [&] { engine.loadMLXFromDisk(); },
      "Orvek\u2019s local Smart Formatting runtime is incomplete. Rebuild or reinstall Orvek, "
      "then try again.");
  EXPECT_FALSE(engine.hasContainer());
  EXPECT_EQ(runningProgramDirectory(), fs::canonical("/proc/self/exe").parent_path());
}

TEST_F(CleanupFolderTest, LegacyFolderIsRemovedAndNothingElse) {
  auto digests = install(folder());
  // The old folder sits beside the current model folder under the same configured root, so removal
  // has to pick it out by name.
  writeFile(root_ / "qwen2.5-1.5b-instruct-4bit/weights.bin", "old");
  writeFile(root_ / "keep/file", "x");
  LocalCleanupEngine engine(backend(), digests);
  engine.removeLegacyMLXDownloads();
  EXPECT_FALSE(fs::exists(root_ / "qwen2.5-1.5b-instruct-4bit"));
  EXPECT_TRUE(fs::exists(root_ / "keep/file"));
  EXPECT_TRUE(engine.isMLXDownloaded());
  engine.removeLegacyMLXDownloads();  // already gone: nothing happens
}

// Stands in for a loaded model: it stores the arguments of the latest call and sends back a
// prepared reply piece by piece.
class RecordingModel : public CleanupModel {
 public:
  void streamResponse(const std::string& instructions, const std::string& userText,
                      std::int64_t maxTokens,
                      const std::function<void(const std::string&)>& onPiece) override {
    this->instructions = instructions;
    this->userText = userText;
    this->maxTokens = maxTokens;
    for (const auto& piece : reply) onPiece(piece);
  }
  // Joined, the pieces read "  Hello, world. \n". Trimming must apply to the ends of the whole
  // reply, since trimming each piece would lose the space inside ", world. ".
  std::vector<std::string> reply{"  Hello", ", world. ", "\n"};
  std::string instructions, userText;
  std::int64_t maxTokens = 0;
};

TEST_F(CleanupFolderTest, CleanupBuildsThePromptAndTrimsTheReply) {
  auto digests = install(folder());
  auto model = std::make_shared<RecordingModel>();
  int loads = 0;
  auto b = backend();
  // The test keeps its own shared pointer to the model so it can read what was recorded, and
  // counts loads to show that the container is reused.
  b.loadContainer = [&](const fs::path& dir) {
    EXPECT_EQ(dir, folder());
    ++loads;
    return model;
  };
  LocalCleanupEngine engine(b, digests);
  auto text = std::string(165, 'a');
  EXPECT_EQ(engine.cleanup(text, "email", {{"Kelmora", {"kel mora"}}}, "professional"),
            "Hello, world.");
  EXPECT_EQ(model->userText, text);
  // Half of 165 is 82 after rounding down.
  EXPECT_EQ(model->maxTokens, 82);
  const std::string& p = model->instructions;
  EXPECT_EQ(p.rfind("Smart Formatting smart-formatting-v8\n\nRole: ", 0), 0u);
  EXPECT_EQ(p.find("dictatedText"), std::string::npos);
  EXPECT_NE(p.find("Edit only the dictation in the current user message."), std::string::npos);
  EXPECT_NE(p.find("return that dictation unchanged."), std::string::npos);
  const std::string context =
      R"({"applicationCategory":"email","dictionaryTerms":[{"spokenAliases":["kel mora"],)"
      R"("term":"Kelmora"}],"writingTone":"professional"})";
  // Replacing "dictatedText" (12 bytes) by "dictation" (9) saves 3 bytes at two places, leaving
  // 3243. The input format adds 247, the professional tone 339, and the context its own size.
  EXPECT_EQ(p.size(), 3249u - 2 * 3 + 247 + context.size() + 339);
  EXPECT_NE(p.find(LocalCleanupPrompt::inputFormatText + context + "\n\nSelected writing tone: "
                   "PROFESSIONAL."),
            std::string::npos);
  // A reply of nothing but whitespace yields an empty string, which differs from the missing value
  // returned when no model is available.
  model->reply = {" \n "};
  EXPECT_EQ(engine.cleanup("x", "other", {}, std::nullopt), "");
  EXPECT_EQ(model->maxTokens, 80);
  EXPECT_EQ(loads, 1);
}

TEST(CleanupPromptTest, FixedTextsAndTokenLimits) {
  EXPECT_EQ(LocalCleanupPrompt::smartFormattingInstructions.size(), 3249u);
  EXPECT_EQ(LocalCleanupPrompt::inputFormatText.size(), 247u);
  EXPECT_EQ(LocalCleanupPrompt::professionalTone.size(), 339u);
  EXPECT_EQ(LocalCleanupPrompt::casualTone.size(), 341u);
  EXPECT_EQ(std::count(LocalCleanupPrompt::smartFormattingInstructions.begin(),
                       LocalCleanupPrompt::smartFormattingInstructions.end(), '\n'),
            22);
  // Without a tone the writingTone key is left out, whereas an empty dictionary still appears as
  // an empty array.
  EXPECT_EQ(LocalCleanupPrompt::contextJson("other", {}, std::nullopt),
            R"({"applicationCategory":"other","dictionaryTerms":[]})");
  // The limit is half the length, rounded down and held between 80 and 2000: 159 gives 79 and is
  // raised to 80, 5000 gives 2500 and is cut to 2000.
  for (auto [bytes, limit] : {std::pair{100, 80}, {159, 80}, {160, 80}, {165, 82}, {1000, 500},
                              {5000, 2000}})
    EXPECT_EQ(LocalCleanupPrompt::tokenLimit(std::string(bytes, 'a')), limit) << bytes;
  EXPECT_EQ(LocalCleanupPrompt::instructions("{}", "casual"),
            [] {
              // Works on a copy so the shared constant stays intact. The loop ends because the
              // replacement does not contain the text searched for.
              std::string s = LocalCleanupPrompt::smartFormattingInstructions;
              for (auto at = s.find("dictatedText"); at != std::string::npos;
                   at = s.find("dictatedText"))
                s.replace(at, 12, "dictation");
              return s + LocalCleanupPrompt::inputFormatText + "{}" + LocalCleanupPrompt::casualTone;
            }());
}

}  // namespace
}  // namespace orvek
