/*
 * Admits memory tickets, derives the wired limit from those active, and measures what a prefill
 * needs. Constructing a Scope calls the shared Coordinator, which blocks until the ticket's policy
 * agrees, records its size under the policy's identity and applies the new limit; destroying the
 * Scope takes the size out again and wakes the waiters. The tune overloads are separate from this:
 * they end in the one taking an LMInput, which runs a prefill and splits the peak memory into
 * weights, cache and workspace.
 */
#include "lm/common/WiredMemory.h"

#include <algorithm>
#include <numeric>
#include <random>

#include "lm/common/UserInput.h"
#include "platform/mlx/Memory.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"

namespace lm {

namespace {

// The device's recommended working-set size; this CPU backend has none (0: no clamp).
constexpr std::int64_t kRecommendedBytes = 0;

std::int64_t sum(const std::vector<std::int64_t>& sizes) {
  return std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0});
}

// An explicit cap replaces the device recommendation, and a negative cap counts as 0. A sum of 150
// under cap 100 gives 100; without a cap it stays 150 here, since the recommendation is 0.
std::int64_t clampSum(std::int64_t s, const std::optional<std::int64_t>& cap) {
  if (cap) return std::min(std::max(*cap, std::int64_t{0}), s);
  return kRecommendedBytes > 0 ? std::min(kRecommendedBytes, s) : s;
}

// Uses the same bounds as clampSum, with equality allowed: under cap 100 with 60 active, a ticket
// of 40 enters and one of 50 waits.
bool admits(std::int64_t t, const std::optional<std::int64_t>& cap) {
  if (cap) return t <= std::max(*cap, std::int64_t{0});
  return kRecommendedBytes <= 0 || t <= kRecommendedBytes;
}

// Tracks the active tickets, admits newcomers by their policy and applies the limit.
class Coordinator {
 public:
  static Coordinator& shared() {
    static Coordinator c;
    return c;
  }

  void begin(const WiredMemoryTicket& ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string key = ticket.policy().identity();
    // The first ticket of a policy enters without asking canAdmit. Otherwise a ticket larger than
    // the cap would wait forever, because no release could make room for it. The lookup is
    // repeated on each wake-up, as the sizes change while the lock is released.
    changed_.wait(lock, [&] {
      auto& sizes = active_[key];
      return sizes.empty() || ticket.policy().canAdmit(0, sizes, ticket.size());
    });
    active_[key].push_back(ticket.size());
    apply(ticket.policy(), key);
  }

  void end(const WiredMemoryTicket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = ticket.policy().identity();
    auto& sizes = active_[key];
    // Tickets are stored as bare sizes, so equal ones are interchangeable; erasing one match
    // leaves the others active.
    if (auto it = std::find(sizes.begin(), sizes.end(), ticket.size()); it != sizes.end()) sizes.erase(it);
    apply(ticket.policy(), key);
    // Waiters of all policies share this condition variable, so waking a single one could pick a
    // thread whose policy gained no room.
    changed_.notify_all();
  }

  std::int64_t limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
  }

 private:
  void apply(const WiredMemoryPolicy& policy, const std::string& key) {
    // The caller must hold mutex_. The limit covers this policy's tickets and replaces the one
    // applied before; the baseline passed to policies is 0.
    limit_ = active_[key].empty() ? 0 : policy.limit(0, active_[key]);
    mx::setWiredLimit(static_cast<std::size_t>(std::max(limit_, std::int64_t{0})));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::int64_t>> active_;
  std::int64_t limit_ = 0;
};

std::string freshIdentifier() {
  std::random_device device;
  std::mt19937_64 rng((static_cast<std::uint64_t>(device()) << 32) ^ device());
  const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    // Dashes before digits 8, 12, 16 and 20 give groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += hex[rng() % 16];
  }
  return id;
}

}  // namespace

std::int64_t WiredSumPolicy::limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes) const {
  return clampSum(baseline + sum(activeSizes), cap_);
}
bool WiredSumPolicy::canAdmit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes,
                              std::int64_t newSize) const {
  return admits(baseline + sum(activeSizes) + std::max(newSize, std::int64_t{0}), cap_);
}
// The cap is part of the key, so separate policy objects with equal caps share one list of active
// sizes, while "sum" and "sum:100" are admitted independently.
std::string WiredSumPolicy::identity() const { return cap_ ? "sum:" + std::to_string(*cap_) : "sum"; }

std::int64_t WiredMaxPolicy::limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes) const {
  std::int64_t largest = activeSizes.empty() ? 0 : *std::max_element(activeSizes.begin(), activeSizes.end());
  return std::max(baseline, largest);
}

WiredBudgetPolicy::WiredBudgetPolicy(std::int64_t baseBytes, std::optional<std::int64_t> cap,
                                     std::optional<std::string> id)
    : identifier_(id ? *id : freshIdentifier()), baseBytes_(std::max(baseBytes, std::int64_t{0})), cap_(cap) {}

std::int64_t WiredBudgetPolicy::limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes) const {
  return clampSum(baseline + baseBytes_ + sum(activeSizes), cap_);
}
bool WiredBudgetPolicy::canAdmit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes,
                                 std::int64_t newSize) const {
  return admits(baseline + baseBytes_ + sum(activeSizes) + std::max(newSize, std::int64_t{0}), cap_);
}

// The scope keeps a reference, so the ticket must outlive it. If begin throws, the destructor does
// not run and no release is attempted.
WiredMemoryTicket::Scope::Scope(const WiredMemoryTicket& ticket) : ticket_(ticket) { Coordinator::shared().begin(ticket_); }
WiredMemoryTicket::Scope::~Scope() { Coordinator::shared().end(ticket_); }

std::int64_t currentWiredLimit() { return Coordinator::shared().limit(); }

std::int64_t WiredMemoryMeasurement::totalBytes() const {
  return std::max(weightBytes, std::int64_t{0}) + std::max(kvBytes, std::int64_t{0}) +
         std::max(workspaceBytes, std::int64_t{0});
}

namespace WiredMemoryUtils {

namespace {
KVCacheList prefillOnly(const LMInput& input, LanguageModel& model, const GenerateParameters& parameters) {
  KVCacheList caches = model.newCache(parameters);
  PrepareResult result = model.prepare(input, caches, parameters.prefillStepSize);
  // prepare either finishes the prompt and returns logits, or hands back the remaining tokens.
  // Those still need a batch axis, [n] becoming [1, n], and one forward pass. Evaluating the
  // logits makes the lazy computation happen before memory is read.
  if (auto* output = std::get_if<LMOutput>(&result)) {
    mx::eval(output->logits);
  } else {
    const auto& rest = std::get<LMInput::Text>(result);
    LMInput::Text batched{mx::expandDims(rest.tokens, 0), rest.mask};
    mx::eval(model.forward(batched, caches.empty() ? nullptr : &caches, std::nullopt).logits);
  }
  return caches;
}
}  // namespace

WiredMemoryMeasurement tune(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                            bool resetPeakMemory) {
  WiredMemoryMeasurement m;
  for (const auto& [name, array] : context.model->parameters()) m.weightBytes += static_cast<std::int64_t>(array.nbytes());
  const auto startLevel = static_cast<std::int64_t>(mx::getActiveMemory());
  if (resetPeakMemory) mx::resetPeakMemory();
  KVCacheList caches = prefillOnly(input, *context.model, parameters);
  std::vector<mx::Array> arrays;
  for (const auto& cache : caches) {
    for (auto& a : cache->innerState()) arrays.push_back(a);
  }
  // The cache state is evaluated as well, so that its memory is in the peak read below.
  if (!arrays.empty()) mx::eval(arrays);
  for (const auto& a : arrays) m.kvBytes += static_cast<std::int64_t>(a.nbytes());
  const std::int64_t peak = std::max(static_cast<std::int64_t>(mx::getPeakMemory()), startLevel);
  // Workspace is what the peak leaves after weights and caches: a peak of 1000 with 600 of weights
  // and 150 of cache gives 250. It is held at 0 when the peak is smaller than the two together.
  m.workspaceBytes = std::max(peak - m.weightBytes - m.kvBytes, std::int64_t{0});
  m.peakActiveBytes = peak;
  m.tokenCount = static_cast<std::int64_t>(input.text.tokens.size());
  m.prefillStepSize = parameters.prefillStepSize;
  return m;
}

std::vector<TokenId> makeTokenIds(std::int64_t count, const Tokenizer& tokenizer, const std::string& seedText) {
  if (count < 1) return {};
  const TokenId filler = tokenizer.eosTokenId().value_or(tokenizer.unknownTokenId().value_or(0));
  std::string text = seedText;
  std::vector<TokenId> ids;
  // Each round encodes a text one seed longer and appends the whole result: if a seed yields 10
  // ids, two rounds give about 10 + 20. An empty encoding adds one filler id, so the loop still
  // ends.
  while (static_cast<std::int64_t>(ids.size()) < count) {
    auto encoded = tokenizer.encode(text);
    if (encoded.empty()) {
      ids.push_back(filler);
    } else {
      ids.insert(ids.end(), encoded.begin(), encoded.end());
    }
    if (static_cast<std::int64_t>(ids.size()) < count) text += seedText;
  }
  // At least count ids exist by now, so this cuts off the surplus.
  ids.resize(static_cast<std::size_t>(count), filler);
  return ids;
}

WiredMemoryMeasurement tune(const ModelContext& context, std::int64_t tokenCount, const GenerateParameters& parameters,
                            const std::string& seedText, bool resetPeakMemory) {
  auto ids = makeTokenIds(tokenCount, *context.tokenizer, seedText);
  std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  LMInput input(mx::Array(narrow.data(), narrow.size(), {static_cast<int>(narrow.size())}, mx::int32));
  auto m = tune(input, context, parameters, resetPeakMemory);
  m.tokenCount = tokenCount;
  return m;
}

WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                            const GenerateParameters& parameters, bool resetPeakMemory) {
  LMInput input = context.processor->prepare(userInput);
  return tune(input, context, parameters, resetPeakMemory);
}

}  // namespace WiredMemoryUtils

}  // namespace lm
