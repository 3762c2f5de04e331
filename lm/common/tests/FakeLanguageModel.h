/*
 * Lets a test run the generation path with a known outcome: text becomes ids by longest match, ids
 * become a prompt array, and the model answers each pass with logits that peak at one chosen id.
 * The model's running position count links its two entry points, since prepare and the call
 * operator both advance it, so a fresh instance is needed for each generation. What the fakes see
 * is recorded in public vectors for checking after a run. forwardCalls and renderedPrompts read
 * their records under a lock, for use while generation may still be going on.
 */
#pragma once
// A scripted language model and a word tokenizer for the generation tests. The model keeps
// a count of the positions it has seen; after n positions its logits favour script[n - prompt]
// (the last entry once the script runs out), so the generated ids are known in advance.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <functional>

#include "lm/common/LanguageModel.h"
#include "lm/common/MessageGenerator.h"
#include "lm/common/UserInputProcessor.h"
#include "lm/common/Tokenizer.h"
#include "platform/mlx/Ops.h"

namespace lm::testing {

// The result has a single axis, so {2, 3, 2} gives shape [3]. The batch axis that the model's call
// operator expects is added later.
inline mx::Array promptArray(const std::vector<TokenId>& ids) {
  std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  return mx::Array(narrow.data(), narrow.size(), {static_cast<int>(narrow.size())}, mx::int32);
}

class ScriptedModel : public LanguageModel {
 public:
  ScriptedModel(int vocabulary, int promptLength, std::vector<TokenId> script)
      : vocabulary_(vocabulary), promptLength_(promptLength), script_(std::move(script)) {}

  // Runs all but the last window, like the text models' default.
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override {
    // This path counts the whole prompt at once and leaves callLengths empty. With promptLength 3
    // and a prompt of 3 tokens the index is 0, so the logits already favour the first script
    // entry.
    if (logitsFromPrepare) {
      seen_ += static_cast<int>(input.text.tokens.size());
      return LMOutput{logitsAt(seen_, 1), std::nullopt};
    }
    const int window = windowSize.value_or(512);
    mx::Array tokens = input.text.tokens;
    // The comparison is strict, so a non-empty prompt leaves at least one token for the caller to
    // run. Ten tokens with a window of 4 give passes of 4 and 4 and a returned rest of 2.
    while (static_cast<int>(tokens.size()) > window) {
      (*this)(mx::expandDims(mx::slice(tokens, {0}, {window}), 0), cache.empty() ? nullptr : &cache);
      tokens = mx::slice(tokens, {window}, {static_cast<int>(tokens.size())});
    }
    return LMInput::Text{tokens, std::nullopt};
  }

  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int length = tokens.shape(1);
    callLengths.push_back(length);
    sawCache.push_back(cache != nullptr);
    seen_ += length;
    // decide runs while mutex_ is held, so it must not call forwardCalls, which takes the same
    // non-recursive lock. It replaces the script for this pass, and tokens enter the history only
    // while it is set.
    if (decide) {
      for (auto id : tokens.toVector<TokenId>()) history.push_back(id);
      return logitsFor(decide(history), length);
    }
    return logitsAt(seen_, length);
  }

  KVCacheList newCache(const std::optional<GenerateParameters>&) override {
    KVCacheList caches;
    for (int i = 0; i < cacheLayers; ++i) caches.push_back(std::make_shared<KVCacheSimple>());
    return caches;
  }

  std::size_t forwardCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return callLengths.size();
  }

  bool logitsFromPrepare = false;
  // Zero layers give an empty cache list, which prepare passes to the model as null.
  int cacheLayers = 0;
  // When set, the next token is chosen from every token the model has seen so far.
  std::function<TokenId(const std::vector<TokenId>&)> decide;
  std::vector<TokenId> history;
  std::vector<int> callLengths;
  std::vector<bool> sawCache;

 private:
  // [1, length, vocab]: every position favours the script's token for `seen` positions.
  mx::Array logitsAt(int seen, int length) const {
    // The index stays at zero while the prompt is being read. With promptLength 10 and script {2,
    // 3, 8, 3}, 10 seen positions give id 2, 11 give id 3, and from 13 on the last entry repeats.
    // An empty script favours id 0.
    const int index = std::max(0, seen - promptLength_);
    return logitsFor(script_.empty() ? 0 : script_[std::min<std::size_t>(index, script_.size() - 1)], length);
  }

  mx::Array logitsFor(TokenId target, int length) const {
    // Position p starts at p * vocabulary_ in the flat buffer. With 10 ids, length 2 and target 3,
    // elements 3 and 13 hold 10 and the rest 0. The target must be below vocabulary_, or the peak
    // lands outside its own row.
    std::vector<double> values(static_cast<std::size_t>(length) * vocabulary_, 0.0);
    for (int p = 0; p < length; ++p) values[p * vocabulary_ + target] = 10.0;
    return mx::Array(values, {1, length, vocabulary_});
  }

  int vocabulary_;
  int promptLength_;
  std::vector<TokenId> script_;
  int seen_ = 0;
  mutable std::mutex mutex_;
};

// Each id is one vocabulary entry; decoding concatenates them.
class WordTokenizer : public Tokenizer {
 public:
  explicit WordTokenizer(std::vector<std::string> vocabulary, std::optional<TokenId> eos = std::nullopt,
                         std::optional<TokenId> unknown = std::nullopt)
      : vocabulary_(std::move(vocabulary)), eos_(eos), unknown_(unknown) {}

  // Takes the longest entry that matches at each position. A byte that starts no entry is skipped
  // and yields no id, not even the unknown one.
  std::vector<TokenId> encode(const std::string& text, bool) const override {
    std::vector<TokenId> ids;
    std::size_t pos = 0;
    while (pos < text.size()) {
      TokenId best = -1;
      std::size_t bestLength = 0;
      for (std::size_t i = 0; i < vocabulary_.size(); ++i) {
        const auto& v = vocabulary_[i];
        // The strict length test means that the lowest id wins when two entries have the same
        // text.
        if (!v.empty() && v.size() > bestLength && text.compare(pos, v.size(), v) == 0) {
          best = static_cast<TokenId>(i);
          bestLength = v.size();
        }
      }
      if (best < 0) {
        ++pos;
        continue;
      }
      ids.push_back(best);
      pos += bestLength;
    }
    return ids;
  }
  std::string decode(const std::vector<TokenId>& ids, bool) const override {
    std::string out;
    // An id outside the vocabulary throws std::out_of_range here, while convertIdToToken returns
    // nullopt for it.
    for (auto id : ids) out += vocabulary_.at(static_cast<std::size_t>(id));
    return out;
  }
  std::optional<TokenId> convertTokenToId(const std::string& token) const override {
    for (std::size_t i = 0; i < vocabulary_.size(); ++i) {
      if (vocabulary_[i] == token) return static_cast<TokenId>(i);
    }
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(TokenId id) const override {
    if (id < 0 || id >= static_cast<TokenId>(vocabulary_.size())) return std::nullopt;
    return vocabulary_[static_cast<std::size_t>(id)];
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override {
    return eos_ ? convertIdToToken(*eos_) : std::nullopt;
  }
  std::optional<std::string> unknownToken() const override {
    return unknown_ ? convertIdToToken(*unknown_) : std::nullopt;
  }
  std::vector<TokenId> applyChatTemplate(const std::vector<Message>& messages, const std::optional<std::vector<ToolSpec>>&,
                                         const std::optional<TemplateContext>&) const override {
    std::string text;
    // A user message "Hello" renders as "user:Hello|", and a missing key renders as empty text.
    // The rendered text is recorded in full, although encode then drops whatever the vocabulary
    // can't match.
    for (const auto& m : messages) text += m.value("role", "") + ":" + m.value("content", "") + "|";
    std::lock_guard<std::mutex> lock(renderMutex_);
    rendered.push_back(text);
    return encode(text, true);
  }

  std::vector<std::string> renderedPrompts() const {
    std::lock_guard<std::mutex> lock(renderMutex_);
    return rendered;
  }
  mutable std::vector<std::string> rendered;

 private:
  std::vector<std::string> vocabulary_;
  std::optional<TokenId> eos_;
  std::optional<TokenId> unknown_;
  mutable std::mutex renderMutex_;
};

// The text models' input processor in miniature: default messages through the chat template.
class TemplateProcessor : public UserInputProcessor {
 public:
  explicit TemplateProcessor(std::shared_ptr<const Tokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}
  LMInput prepare(const UserInput& input) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the number of images is kept; the returned input is built from the token ids alone.
      imageCounts.push_back(input.images.size());
    }
    auto messages = DefaultMessageGenerator().generate(input);
    std::vector<Message> raw(messages.begin(), messages.end());
    return LMInput(promptArray(tokenizer_->applyChatTemplate(raw, input.tools, input.additionalContext)));
  }
  mutable std::vector<std::size_t> imageCounts;

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  mutable std::mutex mutex_;
};


}  // namespace lm::testing
