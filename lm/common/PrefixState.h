#pragma once
// The key-value state of a prompt's first tokens, kept so that later prompts that begin with
// the same tokens prefill only the rest.
//
//   auto kept = PrefixState::prefill(*model, promptIds, 512, 512, parameters);   // none: too short
//   if (kept && kept->starts(promptIds)) {
//     KVCacheList caches = kept->copyCaches();                 // the kept state itself is unchanged
//     TokenIterator it(LMInput(kept->rest(promptIds)), model, caches, parameters);
//   }
//
// The kept tokens are a whole number of prefill windows, so a prompt that starts from the
// kept state runs exactly the windows (and the arithmetic) of one prefilled from nothing.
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
  // Runs the first whole `windowSize` windows of `prompt[0, prefixLength)` through `model`
  // into fresh caches (logits never computed) and keeps them. At least one token of the
  // prompt is left out, since its last position's logits are still to come. None when that
  // leaves no whole window, or when the model's caches cannot be copied.
  static std::optional<PrefixState> prefill(LanguageModel& model, const std::vector<TokenId>& prompt,
                                            std::size_t prefixLength, int windowSize,
                                            const GenerateParameters& parameters);

  const std::vector<TokenId>& tokens() const { return tokens_; }
  // Whether `prompt` begins with the kept tokens and goes on beyond them.
  bool starts(const std::vector<TokenId>& prompt) const;
  // The prompt's tokens after the kept ones, as a 1-D int32 array.
  mx::Array rest(const std::vector<TokenId>& prompt) const;
  // Caches of their own at the kept state: updating them leaves the kept state as it is.
  KVCacheList copyCaches() const;
  // The bytes the kept state holds.
  std::int64_t bytes() const { return bytes_; }

 private:
  std::vector<TokenId> tokens_;
  KVCacheList caches_;
  std::int64_t bytes_ = 0;
};

// Copies of every cache of the list (KVCache::copy()).
KVCacheList copyCaches(const KVCacheList& caches);

}  // namespace lm
