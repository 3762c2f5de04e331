#pragma once
// A loaded language model: `ModelContext` bundles where it came from, the model with its
// weights, the input processor and the tokenizer; `ModelContainer` owns one context behind a
// first-come-first-served lock, so every user of the model takes turns in the order it asked.
//
//   auto container = factory.loadContainer(folder, tokenizerLoader);
//   auto ids = container->encode("Hello");               // copy-out: lock held for the copy
//   container->perform([](ModelContext& context) { ... });  // the whole action under the lock
//
// Copy-out members hold the lock only to copy the piece they need; the work on it runs after
// the release. Whole-action members (perform, update) hold it for the action. The lock is not
// re-entrant: an action must not call a member of the same container.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/common/LanguageModel.h"
#include "lm/common/ModelConfiguration.h"
#include "lm/common/SerialAccess.h"
#include "lm/common/UserInputProcessor.h"

namespace lm {

class Tokenizer;  // the generation runtime's tokenizer interface

struct ModelContext {
  ModelConfiguration configuration;
  std::shared_ptr<LanguageModel> model;  // shared: copies of a context reach the same model
  std::shared_ptr<UserInputProcessor> processor;
  std::shared_ptr<const Tokenizer> tokenizer;
};

class ModelContainer {
 public:
  explicit ModelContainer(ModelContext context) : context_(std::move(context)) {}
  ModelContainer(const ModelContainer&) = delete;
  ModelContainer& operator=(const ModelContainer&) = delete;

  ModelConfiguration configuration() { return context_.read([](ModelContext& c) { return c.configuration; }); }
  std::shared_ptr<UserInputProcessor> processor() {
    return context_.read([](ModelContext& c) { return c.processor; });
  }
  std::shared_ptr<const Tokenizer> tokenizer() { return context_.read([](ModelContext& c) { return c.tokenizer; }); }

  // The folder of a folder configuration; ModelConfiguration::DirectoryError for a hub id.
  std::filesystem::path modelDirectory() { return configuration().modelDirectory(); }
  std::filesystem::path tokenizerDirectory() { return configuration().tokenizerDirectory(); }

  // Runs `action(contextCopy)` under the lock; changes to the copy are lost, changes made
  // through the model reference stay.
  template <class F>
  auto perform(F&& action) -> std::invoke_result_t<F&, ModelContext&> {
    return context_.read([&](ModelContext& copy) { return action(copy); });
  }

  // Runs `action(model, tokenizer)` under the lock.
  template <class F>
  auto performWithModel(F&& action) -> std::invoke_result_t<F&, LanguageModel&, const Tokenizer&> {
    return context_.read([&](ModelContext& copy) { return action(*copy.model, *copy.tokenizer); });
  }

  // Runs `action(contextCopy, values)` under the lock.
  template <class V, class F>
  auto perform(V values, F&& action) -> std::invoke_result_t<F&, ModelContext&, V&> {
    return context_.read([&](ModelContext& copy) { return action(copy, values); });
  }

  // Runs `action(model, tokenizer, values)` under the lock.
  template <class V, class F>
  auto performWithModel(V values, F&& action) -> std::invoke_result_t<F&, LanguageModel&, const Tokenizer&, V&> {
    return context_.read([&](ModelContext& copy) { return action(*copy.model, *copy.tokenizer, values); });
  }

  // Moves `value` into a one-shot box before waiting, and hands it to the action exactly once
  // inside the locked section.
  template <class V, class F>
  auto performNonSendable(V value, F&& action) -> std::invoke_result_t<F&, ModelContext&, V> {
    SendableBox<V> box(std::move(value));
    return context_.read([&](ModelContext& copy) { return action(copy, box.consume()); });
  }

  // Changes the stored context in place under the lock.
  template <class F>
  void update(F&& action) {
    context_.update([&](ModelContext& stored) { action(stored); });
  }

  // Tokenizer shortcuts: the tokenizer is copied out under the lock and used after it. They
  // are templates so that this header needs only the tokenizer's declaration.
  template <class Tok = Tokenizer>
  std::vector<std::int64_t> encode(const std::string& text) {
    std::shared_ptr<const Tok> t = tokenizer();
    return t->encode(text, true);
  }
  template <class Tok = Tokenizer>
  std::string decode(const std::vector<std::int64_t>& tokens) {
    std::shared_ptr<const Tok> t = tokenizer();
    return t->decode(tokens, false);
  }
  template <class Tok = Tokenizer>
  std::string decodeTokenIds(const std::vector<std::int64_t>& tokenIds) {
    return decode<Tok>(tokenIds);
  }
  // Each message (string keys and values) becomes a JSON object for the template.
  template <class Tok = Tokenizer>
  std::vector<std::int64_t> applyChatTemplate(const std::vector<std::map<std::string, std::string>>& messages) {
    std::shared_ptr<const Tok> t = tokenizer();
    std::vector<nlohmann::ordered_json> converted;
    for (const auto& message : messages) {
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (const auto& [key, value] : message) object[key] = value;
      converted.push_back(std::move(object));
    }
    return t->applyChatTemplate(converted, std::nullopt, std::nullopt);
  }

  // The processor is copied out under the lock and runs after it.
  LMInput prepare(const UserInput& input) { return processor()->prepare(input); }

 private:
  SerialAccessContainer<ModelContext> context_;
};

}  // namespace lm
