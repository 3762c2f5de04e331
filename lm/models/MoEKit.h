#pragma once
// The mixture-of-experts pieces the routed-expert families assemble beside the dense decoder
// kit: a router configured per family, the sparse feed-forward block (router, SwitchGLU
// experts, optional shared experts), the checks of the expert sizes, and the sanitize steps
// that stack per-expert checkpoint tensors and undo 128 x 128 block scaling.
//
//   RouterSpec r;                     // softmax over all experts, top 2, no renormalisation
//   r.experts = 8; r.topK = 2;
//   auto [indices, weights] = route(r, logits, std::nullopt);   // [B, L, 2] each
//
// Shapes: hidden states [B, L, hidden]; router logits [B, L, E]; indices and weights [B, L, K].

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lm/common/LanguageModel.h"
#include "lm/common/SwitchLayers.h"
#include "lm/models/DecoderKit.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

enum class RouterScore { sigmoid, softmax };
// Where the combination weights come from: the scores before the bias, the biased (and
// group-masked) scores the choice was made on, or a softmax over the K chosen logits.
enum class RouterWeights { scores, biasedScores, chosenLogitsSoftmax };

struct RouterSpec {
  int experts = 0;  // E
  int topK = 1;     // K
  RouterScore score = RouterScore::softmax;
  bool preciseSoftmax = false;
  bool float32Logits = false;  // logits cast to float32 before scoring
  bool chooseByLogits = false; // the top K of the raw logits rather than of the scores
  // Group-limited choice: E split into `groups` groups; each group scores the sum of its two
  // best choice values and the groups - topkGroup lowest have every value set to 0.
  int groups = 1;
  int topkGroup = 1;
  RouterWeights weights = RouterWeights::scores;
  bool normalize = false;
  bool normalizeSingle = false;      // also divide a single chosen weight by itself (K = 1)
  float normalizeEpsilon = 0.0f;     // added to the sum before dividing
  float scale = 1.0f;
  bool scaleOnlyWhenNormalized = false;
  bool castToLogitsType = false;     // weights returned in the logits' type
};

// Refuses a router the choice cannot run on, naming the field: K outside 1 ... E, fewer than
// one group, E not a multiple of the groups, and with more than one group, groups of fewer
// than two experts or a kept-group count outside 1 ... groups. Throws ModelArchitectureError.
void checkRouterSpec(const RouterSpec& spec, const std::string& expertsKey, const std::string& topKKey,
                     const std::string& groupsKey = "n_group", const std::string& topkGroupKey = "topk_group");

struct Routing {
  mx::Array indices;  // [..., K] uint32, in no fixed order
  mx::Array weights;  // [..., K]
};

// The expert choice and combination weights from the router logits [..., E]; `bias` [E]
// (the expert or score-correction bias) is added to the scores for the choice.
Routing route(const RouterSpec& spec, const mx::Array& logits, const std::optional<mx::Array>& bias);

// The plain gated SiLU MLP down_proj(silu(gate_proj(x)) * up_proj(x)): dense layers and
// shared experts of the families.
class GatedMLP : public FeedForwardLayer {
 public:
  GatedMLP(int hidden, int inner, bool bias = false);
  mx::Array operator()(const mx::Array& x) const override;
  std::shared_ptr<mx::nn::Linear> gate, down, up;
};

// How a family names its router's parameters under the block ("mlp"):
//   linear         "gate" is a linear layer (weight [E, hidden])
//   nestedLinear   a linear layer at "<gateKey>.<linearKey>" ("router.gate", "gate.gate_proj")
//   rawWeight      "gate" holds the array "weight" [E, hidden], never quantized
// The bias, when the router has one, is the array `biasKey` under the block ("expert_bias")
// or under the gate module ("gate.e_score_correction_bias"); float32 zeros until loaded.
enum class GateForm { linear, nestedLinear, rawWeight };

struct SparseBlockSpec {
  int hidden = 0;
  int expertWidth = 0;            // inner width of each routed expert
  RouterSpec router;
  GateForm gateForm = GateForm::linear;
  std::string gateKey = "gate";
  std::string linearKey;          // nestedLinear only
  bool gateBias = false;          // a bias on the router's linear layer
  std::optional<std::string> biasKey;  // dotted below the block: "expert_bias", "gate.expert_bias"
  std::string expertsKey = "switch_mlp";
  bool expertBias = false;        // biases on the expert banks
  int sharedWidth = 0;            // inner width of "shared_experts"; none when 0
  bool sharedBias = false;
  // The router runs on x cast to float32, and its weights return in x's type.
  bool float32Router = false;
  SwitchGLU::Activation expertActivation;  // of the routed experts; SiLU when unset
};

// router -> SwitchGLU(x, indices) -> sum over K of weight · expert output, cast back to the
// experts' type, plus the shared experts.
class SparseMoEBlock : public FeedForwardLayer {
 public:
  explicit SparseMoEBlock(const SparseBlockSpec& spec);
  mx::Array operator()(const mx::Array& x) const override;
  // The router alone: (indices, weights) for hidden states x.
  Routing routing(const mx::Array& x) const;
  std::string name() const override { return "SparseMoEBlock"; }

  std::shared_ptr<SwitchGLU> experts;
  std::shared_ptr<GatedMLP> sharedExperts;  // null without shared experts

 private:
  class GateHolder;
  RouterSpec router_;
  GateForm gateForm_;
  bool float32Router_;
  std::shared_ptr<mx::nn::Linear> gateLinear_;  // linear forms
  std::shared_ptr<GateHolder> gateModule_;      // nestedLinear, rawWeight, or a bias under the gate
  std::optional<mx::Array> bias_;               // a bias directly under the block
};

// Checked extents of the expert configuration: every layer of experts × widths fits before
// anything is allocated (`count` × `rows` × `columns` elements per bank). Throws
// ModelArchitectureError naming `field`.
void checkExpertBank(const char* field, std::int64_t experts, std::int64_t rows, std::int64_t columns);

// One projection of a family's per-expert checkpoint: the source name under
// "<layer>.<sourceKey>.<e>." and the switch bank's name under "<layer>.<targetKey>.".
struct ExpertProjection {
  std::string source, target;
};

// For the layer prefix ("model.layers.3.mlp."), when any "<prefix><sourceKey>.0.<source>.<s>"
// exists for a projection and suffix s of "weight", "scales", "biases": removes the tensors
// of experts 0 ... experts-1, stacks them in expert order along a new first axis and stores
// the stack at "<prefix><targetKey>.<target>.<s>". Each layer decides for itself. A missing
// expert throws ModelArchitectureError naming the missing key.
void stackLayerExperts(WeightMap& weights, const std::string& prefix, const std::string& sourceKey,
                       const std::string& targetKey, int experts, const std::vector<ExpertProjection>& projections);

// The projections gate_proj, up_proj and down_proj under the same names.
const std::vector<ExpertProjection>& gatedProjections();

// Undoes 128 x 128 block scaling: `weight` [m, n] (already decoded to float) times the block's
// entry of `scaleInv` [ceil(m/128), ceil(n/128)], in float32, returned as `dtype`. A grid of
// another shape, or a weight that is not floating (FP8 codes not decoded yet), throws
// ModelArchitectureError naming `name`.
mx::Array dequantizeBlocks(const mx::Array& weight, const mx::Array& scaleInv, mx::Dtype dtype,
                           const std::string& name);

// Decodes every weight stored as F8_E4M3 codes to the type of its "_scale_inv" grid (bfloat16
// when the grid is missing or not floating), so that the grid can multiply it.
void decodeFp8Weights(WeightMap& weights, const StoredDtypes& storedDtypes);

// Multiplies every weight that has a "<name>_scale_inv" grid by it (dequantizeBlocks) and drops
// the grids; the result is in the weight's own type, or with `promote` in the type promoted
// from the weight's and the grid's. Weights without a grid pass through.
WeightMap applyBlockScales(WeightMap weights, bool promote);

}  // namespace lm
