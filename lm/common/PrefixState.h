#pragma once
// The key-value state of a prompt's first tokens, kept so that later prompts that begin with
// the same tokens prefill only the rest.
//
//   auto kept = PrefixState::prefill(*model, promptIds, 512, 512, parameters);   // none: too short
//   if (kept && kept->continues(promptIds)) {
//     KVCacheList caches = kept->copyCaches();                 // the kept state itself is unchanged
//     TokenIterator it(LMInput(kept->rest(promptIds)), model, caches, parameters);
//   }
//
// The kept tokens are prefilled in windows of the prefill window size from the start, as a
// prompt's prefill runs them, the last one ending where the prefix ends. Windows of more than
// mx::kFewRows tokens compute each position the same however many it holds, so a prompt that
// continues from the kept state gets the bits of one prefilled from nothing as long as every
// window of both ways is that large, or the kept tokens are a whole number of windows (the
// very same windows then). continues() says whether a prompt is such a prompt.
// Not thread-safe: one user at a time, like the model it was made with.

#include <cstdint>
#include <optional>
#include <vector>

#include "lm/common/GenerateParameters.h"
#include "lm/common/KVCache.h"
#include "lm/common/LanguageModel.h"
#include "lm/common/Tokenizer.h"

namespace lm {

class PrefixState {
 public:
  // Runs `prompt[0, prefixLength)` through `model` into fresh caches (logits never computed)
  // and keeps them; at least one token of the prompt is left out, since its last position's
  // logits are still to come. Where `prompt` itself could not continue from that exactly, the
  // prefix is cut back to whole `windowSize` windows. None when that leaves no token, or when
  // the model's caches cannot be copied.
  static std::optional<PrefixState> prefill(LanguageModel& model, const std::vector<TokenId>& prompt,
                                            std::size_t prefixLength, int windowSize,
                                            const GenerateParameters& parameters);

  const std::vector<TokenId>& tokens() const { return tokens_; }
  // Whether `prompt` begins with the kept tokens and goes on beyond them.
  bool starts(const std::vector<TokenId>& prompt) const;
  // Whether `prompt` starts with the kept tokens and its rest, prefilled from the kept state,
  // gives the bits of the whole prompt prefilled from nothing in windows of the same size.
  bool continues(const std::vector<TokenId>& prompt) const;
  // The prompt's tokens after the kept ones, as a 1-D int32 array.
  mx::Array rest(const std::vector<TokenId>& prompt) const;
  // Caches of their own at the kept state: updating them leaves the kept state as it is.
  KVCacheList copyCaches() const;
  // The bytes the kept state holds.
  std::int64_t bytes() const { return bytes_; }

 private:
  std::vector<TokenId> tokens_;
  std::size_t window_ = 1;
  KVCacheList caches_;
  std::int64_t bytes_ = 0;
};

// Copies of every cache of the list (KVCache::copy()).
KVCacheList copyCaches(const KVCacheList& caches);

}  // namespace lm
