#pragma once
// Wired-memory tickets and the policies that size the wired limit while generations run, and
// a measurement of what a model needs for weights, caches and temporary work.
//
//   auto ticket = std::make_shared<WiredMemoryTicket>(bytes, std::make_shared<WiredSumPolicy>(cap));
//   { WiredMemoryTicket::Scope scope(*ticket); ... }          // active for the generation
//   auto m = WiredMemoryUtils::tune(input, context, parameters, true);
//
// On this CPU backend the wired limit is only recorded (mx::setWiredLimit); the coordinator
// still admits tickets by their policy and applies the limit the policy computes. Policies are
// immutable values; the coordinator is thread-safe.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/GenerateParameters.h"
#include "lm/common/LanguageModel.h"
#include "lm/common/ModelContainer.h"
#include "lm/common/Tokenizer.h"

namespace lm {

struct UserInput;

class WiredMemoryPolicy {
 public:
  virtual ~WiredMemoryPolicy() = default;
  virtual std::int64_t limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes) const = 0;
  virtual bool canAdmit(std::int64_t, const std::vector<std::int64_t>&, std::int64_t) const { return true; }
  // The policy's identity: equal keys are one policy to the coordinator.
  virtual std::string identity() const = 0;
};

// The total of the active tickets, up to the cap (or the device's recommendation).
class WiredSumPolicy : public WiredMemoryPolicy {
 public:
  explicit WiredSumPolicy(std::optional<std::int64_t> cap = std::nullopt) : cap_(cap) {}
  std::int64_t limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes) const override;
  bool canAdmit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes, std::int64_t newSize) const override;
  std::string identity() const override;
  std::optional<std::int64_t> cap() const { return cap_; }
  bool operator==(const WiredSumPolicy& other) const { return cap_ == other.cap_; }

 private:
  std::optional<std::int64_t> cap_;
};

// The largest active ticket (or the baseline).
class WiredMaxPolicy : public WiredMemoryPolicy {
 public:
  std::int64_t limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes) const override;
  std::string identity() const override { return "max"; }
  bool operator==(const WiredMaxPolicy&) const { return true; }
};

// Always the same number of bytes.
class WiredFixedPolicy : public WiredMemoryPolicy {
 public:
  explicit WiredFixedPolicy(std::int64_t bytes) : bytes_(bytes) {}
  std::int64_t limit(std::int64_t, const std::vector<std::int64_t>&) const override { return bytes_; }
  std::string identity() const override { return "fixed:" + std::to_string(bytes_); }
  std::int64_t bytes() const { return bytes_; }
  bool operator==(const WiredFixedPolicy& other) const { return bytes_ == other.bytes_; }

 private:
  std::int64_t bytes_;
};

// A fixed base plus the active tickets, capped like the sum; identified by its id alone.
class WiredBudgetPolicy : public WiredMemoryPolicy {
 public:
  // A fresh random identifier when none is given; a negative base is stored as 0.
  WiredBudgetPolicy(std::int64_t baseBytes, std::optional<std::int64_t> cap = std::nullopt,
                    std::optional<std::string> id = std::nullopt);
  std::int64_t limit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes) const override;
  bool canAdmit(std::int64_t baseline, const std::vector<std::int64_t>& activeSizes, std::int64_t newSize) const override;
  std::string identity() const override { return "budget:" + identifier_; }
  std::int64_t baseBytes() const { return baseBytes_; }
  std::optional<std::int64_t> cap() const { return cap_; }
  const std::string& identifier() const { return identifier_; }
  bool operator==(const WiredBudgetPolicy& other) const { return identifier_ == other.identifier_; }

 private:
  std::string identifier_;
  std::int64_t baseBytes_;
  std::optional<std::int64_t> cap_;
};

// One generation's reservation: a byte size under a policy.
class WiredMemoryTicket {
 public:
  WiredMemoryTicket(std::int64_t size, std::shared_ptr<const WiredMemoryPolicy> policy)
      : size_(size), policy_(std::move(policy)) {}
  std::int64_t size() const { return size_; }
  const WiredMemoryPolicy& policy() const { return *policy_; }

  // Active from construction to destruction; waits until the policy admits the ticket.
  class Scope {
   public:
    explicit Scope(const WiredMemoryTicket& ticket);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const WiredMemoryTicket& ticket_;
  };

 private:
  std::int64_t size_;
  std::shared_ptr<const WiredMemoryPolicy> policy_;
};

// Sizes of the active tickets of each policy; the limit applied last.
std::int64_t currentWiredLimit();

struct WiredMemoryMeasurement {
  std::int64_t weightBytes = 0;
  std::int64_t kvBytes = 0;
  std::int64_t workspaceBytes = 0;
  std::int64_t peakActiveBytes = 0;
  std::int64_t tokenCount = 0;
  std::int64_t prefillStepSize = 0;
  std::int64_t totalBytes() const;
};

namespace WiredMemoryUtils {
// Prefills `input` into fresh caches (no token sampled) and measures memory.
WiredMemoryMeasurement tune(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                            bool resetPeakMemory = true);
// The same for `tokenCount` synthetic tokens made from `seedText`.
WiredMemoryMeasurement tune(const ModelContext& context, std::int64_t tokenCount, const GenerateParameters& parameters,
                            const std::string& seedText = "The quick brown fox jumps over the lazy dog. ",
                            bool resetPeakMemory = true);
// The context's input processor prepares the input first; its error passes through.
WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                            const GenerateParameters& parameters, bool resetPeakMemory = true);
// `count` ids from repeated encodings of the seed; padded with the end, unknown or 0 id.
std::vector<TokenId> makeTokenIds(std::int64_t count, const Tokenizer& tokenizer, const std::string& seedText);
}  // namespace WiredMemoryUtils

}  // namespace lm
