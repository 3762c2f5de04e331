#include "lm/common/PrefixState.h"

#include <algorithm>
#include <typeinfo>

#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/Transforms.h"

namespace lm {

namespace {

mx::Array idArray(std::vector<TokenId>::const_iterator begin, std::vector<TokenId>::const_iterator end) {
  std::vector<std::int32_t> ids(begin, end);
  return mx::Array(ids.data(), ids.size(), {static_cast<int>(ids.size())}, mx::int32);
}

std::vector<mx::Array> stateArrays(const KVCacheList& caches) {
  std::vector<mx::Array> out;
  for (const auto& c : caches) {
    for (auto& a : c->innerState()) out.push_back(a);
  }
  return out;
}

// Whether every window a prefill of `count` tokens runs has more than mx::kFewRows tokens:
// `window` each while more than `window` are left, then the rest (whose last logits are used).
bool windowsAreMany(std::size_t count, std::size_t window) {
  if (count == 0) return true;
  const std::size_t last = count - (count - 1) / window * window;
  return last > static_cast<std::size_t>(mx::kFewRows);
}

// Whether a prompt of `count` tokens continued from a state of `kept` tokens (prefilled in
// windows of `window` from the start) runs every position with the arithmetic of a prefill
// from nothing.
bool exactContinuation(std::size_t kept, std::size_t count, std::size_t window) {
  if (kept % window == 0) return true;  // the very same windows
  const std::size_t few = static_cast<std::size_t>(mx::kFewRows);
  return kept % window > few && windowsAreMany(count, window) && windowsAreMany(count - kept, window);
}

}  // namespace

std::optional<PrefixState> PrefixState::prefill(LanguageModel& model, const std::vector<TokenId>& prompt,
                                                std::size_t prefixLength, int windowSize,
                                                const GenerateParameters& parameters) {
  if (windowSize < 1 || prompt.empty()) return std::nullopt;
  const std::size_t window = static_cast<std::size_t>(windowSize);
  std::size_t length = std::min(prefixLength, prompt.size() - 1);
  if (!exactContinuation(length, prompt.size(), window)) length = length / window * window;
  if (length == 0) return std::nullopt;
  KVCacheList caches = model.newCache(parameters);
  // Only caches that grow along the sequence keep a state a copy can continue exactly.
  if (caches.empty()) return std::nullopt;
  for (const auto& c : caches) {
    if (!c || typeid(*c) != typeid(KVCacheSimple)) return std::nullopt;
  }
  // Window by window, as a prompt's prefill runs them: the caches are evaluated after each.
  for (std::size_t at = 0; at < length; at += window) {
    const std::size_t end = std::min(length, at + window);
    mx::Array ids = idArray(prompt.begin() + static_cast<std::ptrdiff_t>(at),
                            prompt.begin() + static_cast<std::ptrdiff_t>(end));
    model.forward(LMInput::Text{mx::expandDims(ids, 0), std::nullopt}, &caches, std::nullopt);
    mx::eval(stateArrays(caches));
  }
  PrefixState kept;
  kept.tokens_.assign(prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(length));
  kept.window_ = window;
  kept.caches_ = std::move(caches);
  for (const auto& a : stateArrays(kept.caches_)) kept.bytes_ += static_cast<std::int64_t>(a.nbytes());
  return kept;
}

bool PrefixState::starts(const std::vector<TokenId>& prompt) const {
  return prompt.size() > tokens_.size() && std::equal(tokens_.begin(), tokens_.end(), prompt.begin());
}

bool PrefixState::continues(const std::vector<TokenId>& prompt) const {
  return starts(prompt) && exactContinuation(tokens_.size(), prompt.size(), window_);
}

mx::Array PrefixState::rest(const std::vector<TokenId>& prompt) const {
  return idArray(prompt.begin() + static_cast<std::ptrdiff_t>(std::min(tokens_.size(), prompt.size())), prompt.end());
}

KVCacheList PrefixState::copyCaches() const { return lm::copyCaches(caches_); }

KVCacheList copyCaches(const KVCacheList& caches) {
  KVCacheList out;
  out.reserve(caches.size());
  for (const auto& c : caches) out.push_back(c->copy());
  return out;
}

}  // namespace lm
