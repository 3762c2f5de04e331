// The text-model factory on tiny folders with a stub tokenizer; the input processor's
// template and plain-text paths; the default chunked prefill; the message generators.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lm/common/ChatSession.h"
#include "lm/common/KVCache.h"
#include "lm/common/ModelFactoryError.h"
#include "lm/models/KnownModels.h"
#include "lm/models/LLMModelFactory.h"
#include "lm/models/LLMUserInputProcessor.h"
#include "lm/models/Llama.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/Registry.h"
#include "lm/models/ToolCallInference.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/Ops.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using orvek::testing::expectThrowWhat;

// typeid applied to a reference to a polymorphic type yields the dynamic type, so this names the
// concrete model class behind the LanguageModel interface.
std::string typeName(const LanguageModel& model) { return unqualifiedTypeName(typeid(model)); }
using orvek::testing::writeFile;

// Encodes each byte as its value; the template, when present, renders "role:content|".
class StubTokenizer : public Tokenizer {
 public:
  // The modes differ in what applyChatTemplate throws: none raises the tokenizer's own
  // missing-template error, broken raises a plain runtime_error on every call, and refusesSystem
  // raises one only once it reaches a system message. Tests rely on callers telling the first kind
  // from the others.
  enum class Template { none, plain, refusesSystem, broken };
  explicit StubTokenizer(Template t = Template::plain) : template_(t) {}

  // The id 1 stands in front only when special tokens are asked for, so a test can tell from the
  // ids which path encoded the text: "hi" gives {1, 104, 105} with them and {104, 105} without.
  // Reading through unsigned char keeps bytes above 127 from becoming negative ids.
  std::vector<TokenId> encode(const std::string& text, bool addSpecialTokens) const override {
    std::vector<TokenId> ids;
    if (addSpecialTokens) ids.push_back(1);
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }
  // Inverse of encode without special tokens. Nothing is stripped, so a leading 1 would come back
  // as a byte of value 1.
  std::string decode(const std::vector<TokenId>& ids, bool) const override {
    std::string s;
    for (auto id : ids) s += static_cast<char>(id);
    return s;
  }
  std::optional<TokenId> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  // Tools and template context are ignored. A message lacking role or content, or holding a
  // non-string there, makes the JSON accessors throw, so only plain text messages can be rendered.
  std::vector<TokenId> applyChatTemplate(const std::vector<Message>& messages,
                                         const std::optional<std::vector<ToolSpec>>&,
                                         const std::optional<TemplateContext>&) const override {
    if (template_ == Template::none) throw TokenizerError::missingChatTemplate();
    if (template_ == Template::broken) throw std::runtime_error("template exploded");
    std::string text;
    for (const auto& m : messages) {
      if (template_ == Template::refusesSystem && m.at("role") == "system") throw std::runtime_error("no system");
      text += m.at("role").get<std::string>() + ":" + m.at("content").get<std::string>() + "|";
    }
    // No special tokens here: a user message "hi" becomes exactly the bytes of "user:hi|", with no
    // leading 1.
    return encode(text, false);
  }

 private:
  Template template_;
};

// Records how it was used and can be told to be slow or to fail. load() is const in the interface,
// hence the mutable members. The counter is atomic because a load may run on another thread;
// lastFolder is a plain path, so read it only after the factory call has returned.
class StubLoader : public TokenizerLoader {
 public:
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path& from) const override {
    // Counted before the sleep and the throw, so a load that fails still counts as one call.
    ++calls;
    lastFolder = from;
    if (delay.count()) std::this_thread::sleep_for(delay);
    if (fails) throw std::runtime_error("no tokenizer here");
    return std::make_shared<StubTokenizer>(kind);
  }
  mutable std::atomic<int> calls{0};
  mutable std::filesystem::path lastFolder;
  StubTokenizer::Template kind = StubTokenizer::Template::plain;
  std::chrono::milliseconds delay{0};
  bool fails = false;
};

class FactoryTest : public ::testing::Test {
 protected:
  // Writes a complete one-layer model folder. It can be called again within a test to restore
  // files that the test removed.
  void SetUp() override {
    auto spec = fixtures::TinyModelSpec::qwen3();
    spec.hiddenLayers = 1;
    fixtures::writeModelFolder(dir_.path(), spec);
  }
  // Reads config.json, replaces or adds one key and writes it back, leaving the other keys as they
  // were. The file must exist and be strict JSON, so call it before a test removes or overwrites
  // the file with something else.
  void setConfigKey(const std::string& key, const nlohmann::json& value) {
    auto config = nlohmann::json::parse(orvek::testing::readFile(dir_ / "config.json"));
    config[key] = value;
    writeFile(dir_ / "config.json", config.dump());
  }
  ModelContext load(ResolvedModelConfiguration configuration) {
    return LLMModelFactory::shared()->_load(configuration, loader_);
  }
  ModelContext load() { return load(ResolvedModelConfiguration::fromDirectory(dir_.path())); }

  orvek::testing::TempDir dir_;
  StubLoader loader_;
};

TEST_F(FactoryTest, EndOfSequenceIdsFromGenerationConfigReplaceThoseOfConfig) {
  setConfigKey("eos_token_id", 2);
  // Each row pairs the text of generation_config.json with the ids expected when config.json says
  // 2. A list replaces that 2 even when it is empty; a missing key, a null, unreadable text or no
  // file at all leaves it in force. The last row shows that JSON5 syntax is accepted here.
  const std::vector<std::pair<std::optional<std::string>, std::set<std::int64_t>>> table = {
      {R"({"eos_token_id": [1, 107]})", {1, 107}},
      {R"({"temperature": 0.7})", {2}},
      {"not json at all", {2}},
      {std::nullopt, {2}},
      {R"({"eos_token_id": []})", {}},
      {R"({"eos_token_id": null})", {2}},
      {"{eos_token_id: 9, /* json5 */}", {9}},
  };
  for (const auto& [generation, expected] : table) {
    SCOPED_TRACE(generation.value_or("(absent)"));
    // Clears the previous row's file, so the row without a value really runs with none. Removing a
    // file that does not exist is not an error.
    std::filesystem::remove(dir_ / "generation_config.json");
    if (generation) writeFile(dir_ / "generation_config.json", *generation);
    auto resolved = ResolvedModelConfiguration::fromDirectory(dir_.path());
    // No row expects 42: ids set by the caller give way to those found in the folder, while the
    // extra token strings below pass through untouched.
    resolved.eosTokenIds = {42};
    resolved.extraEOSTokens = {"<end>"};
    auto context = load(resolved);
    EXPECT_EQ(context.configuration.eosTokenIds, expected);
    EXPECT_EQ(context.configuration.extraEOSTokens, std::set<std::string>{"<end>"});
  }
}

TEST_F(FactoryTest, TheContextHoldsModelTokenizerProcessorAndConfiguration) {
  auto context = load();
  EXPECT_EQ(typeName(*context.model), "Qwen3Model");
  EXPECT_EQ(loader_.calls, 1);
  EXPECT_EQ(loader_.lastFolder, dir_.path());
  EXPECT_FALSE(context.configuration.tokenizerSource.has_value());
  EXPECT_FALSE(context.configuration.toolCallFormat.has_value());
  EXPECT_TRUE(context.configuration.eosTokenIds.empty());
  // A plain string prompt becomes one user message and goes through the template, which gives
  // "user:hi|" without the leading 1.
  auto input = context.processor->prepare(UserInput{.prompt = std::string("hi")});
  EXPECT_EQ(input.text.tokens.toVector<std::int64_t>(), (std::vector<std::int64_t>{'u', 's', 'e', 'r', ':', 'h', 'i', '|'}));

  orvek::testing::TempDir tokenizerDir;
  auto resolved = ResolvedModelConfiguration::fromDirectory(dir_.path());
  // Config and weights still come from dir_; only the tokenizer is taken from the second folder.
  // The configuration then reports that folder as tokenizerSource, which had no value in the load
  // above.
  resolved.tokenizerDirectory = tokenizerDir.path();
  resolved.toolCallFormat = ToolCallFormat::json;
  auto other = load(resolved);
  EXPECT_EQ(loader_.lastFolder, tokenizerDir.path());
  ASSERT_TRUE(other.configuration.tokenizerSource.has_value());
  EXPECT_EQ(std::get<std::filesystem::path>(*other.configuration.tokenizerSource), tokenizerDir.path());
  EXPECT_EQ(other.configuration.toolCallFormat, ToolCallFormat::json);

  auto container = LLMModelFactory::shared()->loadContainer(dir_.path(), loader_);
  EXPECT_EQ(container->configuration().modelDirectory(), dir_.path());
}

TEST_F(FactoryTest, FailuresNameTheFileAndOpenNoTokenizerBeforeTheArchitectureIsKnown) {
  const std::string name = directoryName(dir_.path());
  setConfigKey("model_type", "mamba");
  expectThrowWhat<ModelFactoryError>([&] { load(); }, "Unsupported model type: mamba");
  // Model types are matched with case: "qwen3" loads, "Qwen3" does not.
  setConfigKey("model_type", "Qwen3");
  expectThrowWhat<ModelFactoryError>([&] { load(); }, "Unsupported model type: Qwen3");
  EXPECT_EQ(loader_.calls, 0);

  writeFile(dir_ / "config.json", R"({"hidden_size": 3})");
  expectThrowWhat<ModelFactoryError>(
      [&] { load(); }, "Failed to parse config.json for model '" + name + "': Missing field 'model_type'");
  // With model_type present, decoding gets past the type lookup and stops at the first field the
  // architecture lacks. The loader has still not been called by then.
  writeFile(dir_ / "config.json", R"({"model_type": "qwen3", "hidden_size": 3})");
  expectThrowWhat<ModelFactoryError>(
      [&] { load(); }, "Failed to parse config.json for model '" + name + "': Missing field 'num_hidden_layers'");
  EXPECT_EQ(loader_.calls, 0);

  std::filesystem::remove(dir_ / "config.json");
  try {
    load();
    // ADD_FAILURE records a failure without throwing, so the catch below cannot swallow it.
    ADD_FAILURE() << "loaded without config.json";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Kind::configurationFileError);
    // rfind with start position 0 returns 0 only if the message begins with this text. The
    // remainder is left unchecked.
    EXPECT_EQ(std::string(e.what()).rfind("Error reading 'config.json' for model '" + name + "': ", 0), 0u);
  }
  // Works only because the file was removed above: a directory cannot be created over an existing
  // file. The path now exists but cannot be read as a file, which takes a different error text.
  std::filesystem::create_directory(dir_ / "config.json");
  expectThrowWhat<ModelFactoryError>([&] { load(); }, "Error reading 'config.json' for model '" + name +
                                                          "': The file \"" + (dir_ / "config.json").string() +
                                                          "\" is a directory.");
  EXPECT_EQ(loader_.calls, 0);
}

TEST_F(FactoryTest, AWeightFailureWaitsForTheTokenizerAndATokenizerFailurePassesThrough) {
  // The config stays valid, so the model is built and the failure comes from its parameters having
  // no values.
  std::filesystem::remove(dir_ / "model.safetensors");
  // Makes the tokenizer load outlast the weight failure. The factory uses the fixture's own
  // loader_, so a load still running after the call returned could touch it once the fixture is
  // destroyed.
  loader_.delay = std::chrono::milliseconds(50);
  expectThrowWhat<mx::Error>([&] { load(); },
                             "[Module::update] Key \"model.embed_tokens.weight\" was not set: the update holds no "
                             "value for this parameter.");
  EXPECT_EQ(loader_.calls, 1);

  // Writes the weights back, so that the tokenizer is the only thing left to fail.
  SetUp();
  loader_.delay = {};
  loader_.fails = true;
  // The loader's exception arrives with its own type and text, not wrapped in a ModelFactoryError.
  expectThrowWhat<std::runtime_error>([&] { load(); }, "no tokenizer here");
}

// Every family of the fixture writer answers a chat turn through the factory and a chat
// session with exactly its cache-free greedy tokens.
TEST(FamilyChatTest, EveryFamilyAnswersAChatTurnWithItsGreedyTokens) {
  for (const auto& type : fixtures::fixtureModelTypes()) {
    SCOPED_TRACE(type);
    orvek::testing::TempDir dir;
    auto spec = fixtures::TinyModelSpec::ofType(type);
    spec.quantizationBits = 4;
    // Lists both kinds of attention layer, so each is exercised in the chat turn.
    if (type == "olmo3") spec.extraConfig["layer_types"] = {"sliding_attention", "full_attention"};
    fixtures::writeModelFolder(dir.path(), spec);
    StubLoader loader;
    GenerateParameters parameters;
    parameters.maxTokens = 6;
    // Temperature 0 makes sampling greedy, which is what allows a comparison with the argmax loop
    // below. That loop must also run as many steps as maxTokens.
    parameters.temperature = 0;
    ChatSession session(LLMModelFactory::shared()->loadContainer(dir.path(), loader), std::nullopt, parameters);
    const std::string answer = session.respond("hi", Chat::Role::user, std::nullopt, std::nullopt);

    StubTokenizer tokenizer;
    // Rebuilds by hand the ids the session's template yields for this turn. They must match
    // applyChatTemplate, so there are no special tokens.
    auto ids = tokenizer.encode("user:hi|", false);
    std::vector<std::int32_t> sequence(ids.begin(), ids.end());
    auto model = fixtures::loadModelFolder(dir.path());
    std::vector<TokenId> generated;
    // Every step feeds the whole sequence again with no cache, so 8 tokens go in first, then 9, up
    // to 13. An error in cache offsets or masks would make the session's answer differ from this
    // one.
    for (int step = 0; step < 6; ++step) {
      auto logits = (*model)(mx::Array(sequence.data(), sequence.size(), {1, static_cast<int>(sequence.size())}, mx::int32),
                             nullptr);
      // Axis 1 runs over positions, and only the last one predicts the next token: index 7 for the
      // first 8 ids. Taking a single index drops that axis, so argmax leaves one element for
      // item().
      const auto next = mx::argmax(mx::take(logits, static_cast<int>(sequence.size()) - 1, 1), -1).item<std::int32_t>();
      sequence.push_back(next);
      generated.push_back(next);
    }
    EXPECT_EQ(answer, tokenizer.decode(generated, false));
  }
}

// For llama the type alone does not decide; the config text has to show a Llama 3 model, either by
// its vocabulary size or by its rope type. The upper-case row passes through the rope type with a
// vocabulary of 32000, and shows that case is ignored here, unlike in the factory's type lookup.
TEST(ToolCallInferenceTest, FormatsFollowTheModelType) {
  EXPECT_EQ(inferToolCallFormat("llama", R"({"vocab_size": 128256})"), ToolCallFormat::llama3);
  EXPECT_EQ(inferToolCallFormat("LLAMA", R"({"vocab_size": 32000, "rope_scaling": {"rope_type": "llama3"}})"),
            ToolCallFormat::llama3);
  EXPECT_EQ(inferToolCallFormat("llama", R"({"vocab_size": 32000})"), std::nullopt);
  EXPECT_EQ(inferToolCallFormat("llama", "{vocab_size: 128256}"), std::nullopt);  // strict JSON only
  EXPECT_EQ(inferToolCallFormat("llama", std::nullopt), std::nullopt);
  EXPECT_EQ(inferToolCallFormat("lfm2_moe", std::nullopt), ToolCallFormat::lfm2);
  EXPECT_EQ(inferToolCallFormat("glm4_moe", std::nullopt), ToolCallFormat::glm4);
  EXPECT_EQ(inferToolCallFormat("gemma", std::nullopt), ToolCallFormat::gemma);
  // The gemma name does not extend to gemma2, whereas the lfm2 and glm4 rows above match names
  // with a suffix.
  EXPECT_EQ(inferToolCallFormat("gemma2", std::nullopt), std::nullopt);
  EXPECT_EQ(inferToolCallFormat("qwen3_next", std::nullopt), ToolCallFormat::xmlFunction);
  EXPECT_EQ(inferToolCallFormat("nemotron_h", std::nullopt), ToolCallFormat::xmlFunction);
  EXPECT_EQ(inferToolCallFormat("mistral3", std::nullopt), ToolCallFormat::mistral);
  EXPECT_EQ(inferToolCallFormat("qwen3", std::nullopt), std::nullopt);
}

TEST(InputProcessorTest, WithoutATemplateTheContentsAreJoinedAndTheWarningGoesToStandardError) {
  auto tokenizer = std::make_shared<StubTokenizer>(StubTokenizer::Template::none);
  LLMUserInputProcessor processor(tokenizer, ModelConfiguration::fromDirectory("/m"),
                                  std::make_shared<DefaultMessageGenerator>());
  // A message whose content is not a string cannot be joined as text. It is skipped without
  // leaving an empty entry, so the result is "A\n\nB" and not "A\n\n\n\nB".
  Message odd = Message::object();
  odd["role"] = "user";
  odd["content"] = 5;
  std::vector<Message> messages = {DefaultMessageGenerator().generate(Chat::Message::system("A")), odd,
                                   DefaultMessageGenerator().generate(Chat::Message::user("B"))};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto input = processor.prepare(UserInput{.prompt = messages});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "No chat template was included or provided, so converting messages to simple text format. This is not "
            "optimal for model performance, so applications should provide a chat template if none is included "
            "with the model.\n");
  // The leading 1 shows that the fallback encodes with special tokens, as no template has supplied
  // them.
  EXPECT_EQ(input.text.tokens.toVector<std::int64_t>(), (std::vector<std::int64_t>{1, 'A', '\n', '\n', 'B'}));
  EXPECT_EQ(input.text.tokens.ndim(), 1);
  EXPECT_FALSE(input.text.mask.has_value());

  // Joining no messages gives empty text, which still encodes to the one special token.
  auto empty = processor.prepare(UserInput{.prompt = std::vector<Message>{}});
  EXPECT_EQ(empty.text.tokens.toVector<std::int64_t>(), (std::vector<std::int64_t>{1}));

  // Only the missing-template error leads to the plain-text fallback. Any other exception from the
  // template reaches the caller, and no warning is printed.
  LLMUserInputProcessor broken(std::make_shared<StubTokenizer>(StubTokenizer::Template::broken),
                               ModelConfiguration::fromDirectory("/m"), std::make_shared<DefaultMessageGenerator>());
  ::testing::internal::CaptureStderr();
  expectThrowWhat<std::runtime_error>([&] { broken.prepare(UserInput{.prompt = std::string("x")}); },
                                      "template exploded");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MessageGeneratorTest, LlamaProbesTheTemplateForSystemMessages) {
  auto model = std::make_shared<LlamaModel>(JSONDecoder::json5().decode<LlamaConfiguration>(
      R"({"hidden_size": 16, "num_hidden_layers": 1, "intermediate_size": 32, "num_attention_heads": 2,
          "rms_norm_eps": 1e-6, "vocab_size": 10})"));
  const std::vector<Chat::Message> chat = {Chat::Message::system("S"), Chat::Message::user("U")};
  using T = StubTokenizer::Template;
  // The system message survives only where the template accepts it. A refusal and a missing
  // template both leave just the user message.
  for (auto [kind, expected] : {std::pair{T::plain, 2u}, std::pair{T::refusesSystem, 1u}, std::pair{T::none, 1u}}) {
    // The tokenizer is a temporary that is gone by the next line, so the generator has to settle
    // its choice inside this call and must not keep a reference to it.
    auto generator = model->messageGenerator(StubTokenizer(kind));
    EXPECT_EQ(generator->generate(chat).size(), expected);
  }
  auto qwen = LLMTypeRegistry::shared().createModel(
      R"({"hidden_size": 16, "num_hidden_layers": 1, "intermediate_size": 32, "num_attention_heads": 2,
          "num_key_value_heads": 1, "rms_norm_eps": 1e-6, "vocab_size": 10})",
      "qwen2");
  // This model does not probe: the system message is kept even though the template refuses it. The
  // cast to a reference throws if the registry returned something other than an LLMModel.
  auto generator = dynamic_cast<LLMModel&>(*qwen).messageGenerator(StubTokenizer(T::refusesSystem));
  EXPECT_EQ(generator->generate(chat).size(), 2u);
  auto fromText = generator->generate(UserInput{.prompt = std::string("hello")});
  ASSERT_EQ(fromText.size(), 1u);
  // Role comes before content, so the message keeps insertion order; sorted keys would put content
  // first.
  EXPECT_EQ(fromText[0].dump(), R"({"role":"user","content":"hello"})");
}

TEST(PrepareTest, WholeWindowsGoIntoTheCachesAndTheRestIsReturned) {
  orvek::testing::TempDir dir;
  auto spec = fixtures::TinyModelSpec::qwen2();
  spec.hiddenLayers = 1;
  spec.hiddenSize = 32;
  spec.intermediateSize = 32;
  spec.headDim = 8;
  fixtures::writeModelFolder(dir.path(), spec);
  auto model = fixtures::loadModelFolder(dir.path());
  // Builds a one-dimensional prompt of n ids that cycle through 0 to 89, keeping them small for
  // the tiny vocabulary. n may be 0.
  auto prompt = [](int n) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ids[static_cast<std::size_t>(i)] = i % 90;
    return LMInput(mx::Array(ids.data(), ids.size(), {n}, mx::int32));
  };
  struct Row {
    int tokens;
    std::optional<int> window;
    std::int64_t cached;
    std::size_t rest;
  };
  // A window is consumed only while more than one window's worth of tokens remains, so a non-empty
  // prompt leaves at least one token for the caller to get logits from. With window 512, 1024
  // tokens cache 512 and return 512, while 1025 cache 1024 and return 1. An empty prompt returns
  // empty.
  for (const Row& r : {Row{100, std::nullopt, 0, 100}, Row{0, std::nullopt, 0, 0}, Row{1300, std::nullopt, 1024, 276},
                       Row{257, 256, 256, 1}, Row{1024, 512, 512, 512}, Row{1025, 512, 1024, 1}}) {
    SCOPED_TRACE(r.tokens);
    // Fresh caches for each row, since the offset would otherwise carry over from the row before.
    auto caches = model->newCache(std::nullopt);
    auto rest = std::get<LMInput::Text>(model->prepare(prompt(r.tokens), caches, r.window));
    EXPECT_EQ(caches[0]->offset(), r.cached);
    EXPECT_EQ(rest.tokens.size(), r.rest);
  }
  // A mask is cut like the tokens.
  auto caches = model->newCache(std::nullopt);
  LMInput masked(prompt(10).text.tokens, mx::ones({10}, mx::int32));
  // Ten tokens with window 4 go in as 4 and 4, leaving 2 tokens and so a mask of 2.
  auto rest = std::get<LMInput::Text>(model->prepare(masked, caches, 4));
  ASSERT_TRUE(rest.mask.has_value());
  EXPECT_EQ(rest.mask->size(), 2u);
  // An empty cache list runs the windows without caches.
  KVCacheList none;
  EXPECT_EQ(std::get<LMInput::Text>(model->prepare(prompt(9), none, 4)).tokens.size(), 1u);
  // A window of 0 would never shorten the prompt, so it is refused even though these 3 tokens
  // would make a short one.
  expectThrowWhat<ModelArchitectureError>([&] { model->prepare(prompt(3), none, 0); },
                                          "Unsupported model configuration: windowSize is 0, expected at least 1");
}

}  // namespace
}  // namespace lm

namespace lm {
namespace {

// The registry finds a factory by a class name string and returns a callable, so that string has
// to stay in step with what registerClass() stores. Registering twice must leave the lookup
// working.
TEST(TrampolineTest, TheRegisteredClassNameGivesTheOneSharedFactory) {
  EXPECT_EQ(TrampolineModelFactory::modelFactory(), TrampolineModelFactory::modelFactory());
  TrampolineModelFactory::registerClass();
  TrampolineModelFactory::registerClass();
  auto trampoline = ModelFactoryRegistry::lookUpFactoryClass("Corvalm.TrampolineModelFactory");
  // An unknown name gives an empty result, so stop here before calling it.
  ASSERT_TRUE(trampoline);
  // Compares addresses after casting to the common base: the same shared factory must come back,
  // not an equal one.
  EXPECT_EQ(trampoline(), std::static_pointer_cast<ModelFactory>(LLMModelFactory::shared()));
  EXPECT_EQ(&LLMModelFactory::shared()->typeRegistry(), &LLMTypeRegistry::shared());
  // The cast to the base class gives both pointers one type, so the comparison is of object
  // identity.
  EXPECT_EQ(&LLMModelFactory::shared()->modelRegistry(), static_cast<AbstractModelRegistry*>(&LLMRegistry::shared()));
}

}  // namespace
}  // namespace lm
