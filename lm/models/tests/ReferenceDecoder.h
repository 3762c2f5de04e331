/*
 * Computes the logits of a small decoder from its weight tensors in nested loops, without a cache.
 * The constructor does the preparation once: it flattens the tensors, rewrites packed or fused
 * ones into ordinary matrices, and settles the head width, the rotated width and each layer's
 * window. logits() then only reads that state and takes all positions through one layer before the
 * next, branching on the family for the order of norms and residuals. The private helpers look
 * tensors up by name, so a tensor's presence sometimes selects the path, as with routed experts,
 * shared experts and biases.
 */
#pragma once
// A plain double-precision forward pass of the decoder families, written from the checkpoint
// layout with loops only, as the oracle the array-library models are compared with: the
// pre-norm decoders (Qwen2, Llama, Qwen3), Olmo2 and Olmo3 (whole-projection q/k norms,
// post-norms, Olmo3's sliding layers) and Phi (parallel block, layer norms, partial rotation,
// biased head), Phi3 (fused projections, split here), Mistral3 (sliding layers, position
// factors on the queries) and Bitnet (ternary codes decoded here from the packed bytes,
// sub-norms, squared ReLU), and the routed-expert Qwen3MoE and GLM4MoE (router,
// experts and shared experts in loops).

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/mlx/Array.h"
#include "platform/mlx/Ops.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm::testing {

// Holds its own copies of the spec and the weights, so the caller's objects may go away after
// construction. Nothing changes afterwards, and logits() can be called repeatedly with different
// sequences.
class ReferenceDecoder {
 public:
  // `weights` are float tensors (dequantize first); `ropeScale` multiplies positions.
  ReferenceDecoder(const fixtures::TinyModelSpec& spec, const std::map<std::string, mx::Array>& weights,
                   double ropeScale = 1.0)
      : s_(spec), ropeScale_(ropeScale) {
    for (const auto& [name, a] : weights) {
      auto f = mx::astype(a, mx::float32).toVector<float>();
      w_[name] = std::vector<double>(f.begin(), f.end());
      // The flat vector no longer tells rows from columns, so the column count of packed byte
      // matrices is noted here for unpackTernary(). Converting bytes to float32 is exact.
      if (a.dtype() == mx::uint8 && a.ndim() == 2) packedColumns_[name] = a.shape(1);
      shapes_[name] = a.shape();
    }
    // These families take the head width from the spec, where it may differ from hidden size /
    // heads. The others use the quotient.
    const bool explicitHead = s_.modelType == "qwen3" || s_.modelType == "llama" || s_.modelType == "mistral" ||
                              s_.modelType == "olmo2" || s_.modelType == "olmo3" || s_.modelType == "mistral3" ||
                              s_.modelType == "qwen3_moe" || s_.modelType == "glm4_moe";
    hd_ = explicitHead ? s_.headDim : s_.hiddenSize / s_.attentionHeads;
    const auto config = s_.textConfig();
    bitnet_ = s_.modelType == "bitnet";
    // Has to follow the loop above, which fills w_ and packedColumns_. Afterwards linear() treats
    // the matrices like any others.
    if (bitnet_) unpackTernary();
    if (s_.modelType == "phi3") splitFused();
    if (s_.modelType == "mistral3" && config.contains("rope_parameters")) {
      const auto& r = config.at("rope_parameters");
      if (r.contains("llama_4_scaling_beta")) {
        queryBeta_ = r.at("llama_4_scaling_beta").get<double>();
        queryPeriod_ = r.at("original_max_position_embeddings").get<int>();
      }
    }
    olmo_ = s_.modelType == "olmo2" || s_.modelType == "olmo3";
    phi_ = s_.modelType == "phi";
    const bool partial = phi_ || s_.modelType == "glm4_moe";
    // The product is truncated: a factor of 0.5 on a head of 16 rotates 8 features. The other
    // families rotate the whole head.
    ropeDims_ = partial ? static_cast<int>(config.at("partial_rotary_factor").get<double>() * hd_) : hd_;
    config_ = config;
    for (int layer = 0; layer < s_.hiddenLayers; ++layer) {
      bool sliding = false;
      // Without "layer_types" every fourth layer sees everything: layers 0 to 2 slide and layer 3
      // does not.
      if (s_.modelType == "olmo3") {
        sliding = config.contains("layer_types") ? config.at("layer_types").at(layer) != "full_attention"
                                                 : (layer + 1) % 4 != 0;
      }
      if (s_.modelType == "mistral3") {
        sliding = config.contains("sliding_window") && config.contains("layer_types") &&
                  config.at("layer_types").at(layer) == "sliding_attention";
      }
      // 1 << 30 stands for no limit: it exceeds the sequence lengths used, so the first visible
      // position is clamped to 0.
      window_.push_back(sliding ? config.at("sliding_window").get<int>() : 1 << 30);
    }
  }

  // Logits [tokens][vocab] of a whole sequence from position 0, causal.
  std::vector<std::vector<double>> logits(const std::vector<int>& tokens) const {
    const int n = static_cast<int>(tokens.size()), d = s_.hiddenSize;
    std::vector<std::vector<double>> x(n);
    for (int t = 0; t < n; ++t) x[t] = row("model.embed_tokens.weight", tokens[t], d);
    for (int layer = 0; layer < s_.hiddenLayers; ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".";
      // Filled for all positions before any attention runs, because position t reads the keys and
      // values of the positions before it.
      std::vector<std::vector<double>> q(n), k(n), v(n), normed(n);
      for (int t = 0; t < n; ++t) {
        if (phi_) {
          normed[t] = layerNorm(x[t], p + "input_layernorm");
        } else {
          // Olmo2 and Olmo3 feed the raw residual stream in and norm the sublayer's output
          // instead, further down.
          normed[t] = olmo_ ? x[t] : rmsNorm(x[t], p + "input_layernorm.weight");
        }
        const auto& h = normed[t];
        q[t] = linear(h, p + "self_attn.q_proj");
        k[t] = linear(h, p + "self_attn.k_proj");
        v[t] = linear(h, p + "self_attn.v_proj");
        // Besides Qwen3, any family outside Olmo gets per-head norms when its weights hold a
        // q_norm tensor, so the check follows the weights and not a list of names.
        if (s_.modelType == "qwen3" || (!olmo_ && w_.count(p + "self_attn.q_norm.weight"))) {
          perHeadNorm(q[t], p + "self_attn.q_norm.weight");
          perHeadNorm(k[t], p + "self_attn.k_norm.weight");
        } else if (olmo_) {  // one norm over every head
          q[t] = rmsNorm(q[t], p + "self_attn.q_norm.weight");
          k[t] = rmsNorm(k[t], p + "self_attn.k_norm.weight");
        }
        // The rotation comes after the norms and touches queries and keys only. The values carry
        // no position.
        rotate(q[t], t);
        rotate(k[t], t);
        if (queryBeta_) {
          // The factor grows in steps and is 1 throughout the first period. With a beta of 0.1 and
          // a period of 4, position 5 gives 1 + 0.1 * ln 2, about 1.069.
          const double factor = 1.0 + *queryBeta_ * std::log(1.0 + std::floor(static_cast<double>(t) / queryPeriod_));
          for (auto& e : q[t]) e *= factor;
        }
      }
      const int group = s_.attentionHeads / s_.kvHeads;
      const double scale = 1.0 / std::sqrt(static_cast<double>(hd_));
      const int window = window_[static_cast<std::size_t>(layer)];
      // Starting from a copy of x makes the += below the residual addition, and leaves x[t] as the
      // layer's input for Phi's parallel block.
      std::vector<std::vector<double>> next = x;
      for (int t = 0; t < n; ++t) {
        std::vector<double> attended(static_cast<std::size_t>(s_.attentionHeads * hd_), 0.0);
        // A window of 3 at t = 5 starts at position 3, so the query sees 3, 4 and 5, itself
        // included.
        const int first = std::max(0, t - window + 1);
        for (int head = 0; head < s_.attentionHeads; ++head) {
          const int kvHead = head / group;
          // Scores before `first` stay 0 and are not read; the loops below start at `first`, so
          // hidden positions add nothing to the softmax.
          std::vector<double> scores(t + 1, 0.0);
          double top = -1e300;
          for (int j = first; j <= t; ++j) {
            double dot = 0;
            for (int e = 0; e < hd_; ++e) dot += q[t][head * hd_ + e] * k[j][kvHead * hd_ + e];
            scores[j] = dot * scale;
            top = std::max(top, scores[j]);
          }
          double total = 0;
          // Shifting by the largest score prevents overflow in exp and does not change the
          // quotient scores[j] / total.
          for (int j = first; j <= t; ++j) total += (scores[j] = std::exp(scores[j] - top));
          for (int j = first; j <= t; ++j) {
            for (int e = 0; e < hd_; ++e) attended[head * hd_ + e] += scores[j] / total * v[j][kvHead * hd_ + e];
          }
        }
        // Bitnet norms the joined heads as one vector before the output projection.
        if (bitnet_) attended = rmsNorm(attended, p + "self_attn.attn_sub_norm.weight");
        auto o = linear(attended, p + (phi_ ? "self_attn.dense" : "self_attn.o_proj"));
        if (phi_) {  // attention and MLP on the same normed input, then the residual
          auto up = linear(normed[t], p + "mlp.fc1");
          // The tanh form of GELU, applied in place.
          for (auto& e : up) e = 0.5 * e * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (e + 0.044715 * e * e * e)));
          auto m = linear(up, p + "mlp.fc2");
          // Assigned from x[t] and not accumulated, and the continue below skips the sequential
          // MLP path, so the residual is added once.
          for (int e = 0; e < d; ++e) next[t][e] = o[e] + m[e] + x[t][e];
          continue;
        }
        if (olmo_) o = rmsNorm(o, p + "post_attention_layernorm.weight");
        for (int e = 0; e < d; ++e) next[t][e] += o[e];
        // Reads next[t], which already contains the attention output, unlike Phi's MLP above.
        auto h = olmo_ ? next[t] : rmsNorm(next[t], p + "post_attention_layernorm.weight");
        // The tensors decide for each layer whether it is routed, so a stack may mix dense and
        // sparse layers.
        auto down = w_.count(p + "mlp.switch_mlp.gate_proj.weight") ? experts(h, p + "mlp.") : gatedMlp(h, p + "mlp.");
        if (olmo_) down = rmsNorm(down, p + "post_feedforward_layernorm.weight");
        for (int e = 0; e < d; ++e) next[t][e] += down[e];
      }
      // x changes only once every position is done with this layer.
      x = next;
    }
    std::vector<std::vector<double>> out(n);
    // The embedding matrix [vocabulary, hidden] already has the shape of a head, so tying needs no
    // transpose. Phi reads its own head whatever the spec says; linear() adds the bias when there
    // is one.
    const std::string head = s_.tieWordEmbeddings && !phi_ ? "model.embed_tokens" : "lm_head";
    for (int t = 0; t < n; ++t) {
      out[t] = linear(phi_ ? layerNorm(x[t], "model.final_layernorm") : rmsNorm(x[t], "model.norm.weight"), head);
    }
    return out;
  }

 private:
  // Each packed projection [Q, in] of codes as its [4Q, in] matrix of (code − 1) · scale.
  void unpackTernary() {
    for (auto& [name, packed] : w_) {
      // Seven characters is the length of ".weight". Tensors without a matching ".weight_scale"
      // are skipped and keep their values, and so are the scales themselves.
      const std::string base = name.size() > 7 ? name.substr(0, name.size() - 7) : name;
      auto scale = w_.find(base + ".weight_scale");
      if (name.size() <= 7 || name.compare(name.size() - 7, 7, ".weight") != 0 || scale == w_.end()) continue;
      const std::size_t in = static_cast<std::size_t>(packedColumns_.at(name)), quarter = packed.size() / in;
      std::vector<double> full(4 * quarter * in);
      for (std::size_t r = 0; r < quarter; ++r) {
        for (std::size_t c = 0; c < in; ++c) {
          const auto byte = static_cast<unsigned>(packed[r * in + c]);
          // A byte holds four codes, lowest bits first, for four rows that lie `quarter` apart.
          // The byte 145 has the codes 1, 0, 1, 2, giving 0, -1, 0 and +1 times the scale. With
          // quarter = 2, packed row 1 fills rows 1, 3, 5 and 7.
          for (std::size_t k = 0; k < 4; ++k) {
            full[(r + k * quarter) * in + c] = (static_cast<double>((byte >> (2 * k)) & 3u) - 1.0) * scale->second[0];
          }
        }
      }
      // Replaces the value under the same key, which keeps the map iteration valid. shapes_ still
      // holds the packed shape; linear() does not consult it for plain matrices.
      packed = std::move(full);
    }
  }
  // qkv_proj into q, k and v rows, gate_up_proj into gate and up halves.
  void splitFused() {
    // Row counts, not element counts. With 4 heads, 2 key-value heads and a width of 8, q takes
    // rows 0 to 31, k 32 to 47 and v 48 to 63.
    const int q = s_.attentionHeads * hd(), kv = s_.kvHeads * hd(), d = s_.hiddenSize, ffn = s_.intermediateSize;
    for (int layer = 0; layer < s_.hiddenLayers; ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".";
      // Copies `count` rows of `width` entries. Inserting w_[to] leaves the reference m valid,
      // because std::map does not move its elements.
      auto take = [&](const std::string& from, const std::string& to, int first, int count, int width) {
        const auto& m = w_.at(from);
        w_[to].assign(m.begin() + static_cast<long>(first) * width, m.begin() + static_cast<long>(first + count) * width);
      };
      take(p + "self_attn.qkv_proj.weight", p + "self_attn.q_proj.weight", 0, q, d);
      take(p + "self_attn.qkv_proj.weight", p + "self_attn.k_proj.weight", q, kv, d);
      take(p + "self_attn.qkv_proj.weight", p + "self_attn.v_proj.weight", q + kv, kv, d);
      take(p + "mlp.gate_up_proj.weight", p + "mlp.gate_proj.weight", 0, ffn, d);
      take(p + "mlp.gate_up_proj.weight", p + "mlp.up_proj.weight", ffn, ffn, d);
    }
  }
  int hd() const { return s_.hiddenSize / s_.attentionHeads; }

  // down_proj(silu(gate_proj(x)) * up_proj(x)) (Bitnet: relu² and a sub-norm) with the matrices at `p`; `expert` picks one
  // matrix of stacked banks.
  std::vector<double> gatedMlp(const std::vector<double>& x, const std::string& p, int expert = -1) const {
    auto gate = linear(x, p + "gate_proj", expert);
    auto up = linear(x, p + "up_proj", expert);
    for (std::size_t e = 0; e < gate.size(); ++e) {
      const double relu = std::max(gate[e], 0.0);
      // Without Bitnet the gate is silu(g) * up, with silu written out as g / (1 + exp(-g)).
      gate[e] = bitnet_ ? relu * relu * up[e] : gate[e] / (1.0 + std::exp(-gate[e])) * up[e];
    }
    // The sub-norm acts on the gated product, so its weight has the MLP's inner width and not the
    // hidden size.
    if (bitnet_) gate = rmsNorm(gate, p + "ffn_sub_norm.weight");
    return linear(gate, p + "down_proj", expert);
  }
  // A sparse layer: Qwen3MoE's softmax router (the top k logits, weights from the softmax
  // over all experts) or GLM4MoE's sigmoid router (correction bias and group masking for the
  // choice only), the chosen experts weighted, then the shared experts.
  std::vector<double> experts(const std::vector<double>& x, const std::string& p) const {
    const bool glm = s_.modelType == "glm4_moe";
    const auto logits = linear(x, p + "gate");
    const int e = static_cast<int>(logits.size());
    const int k = config_.at("num_experts_per_tok").get<int>();
    std::vector<double> scores(e), choice(e);
    if (glm) {
      const auto& bias = w_.at(p + "gate.e_score_correction_bias");
      // The bias enters `choice` only. `scores` keeps the plain sigmoid, from which the mixing
      // weights are later taken.
      for (int i = 0; i < e; ++i) choice[i] = (scores[i] = 1.0 / (1.0 + std::exp(-logits[i]))) + bias[i];
      const int groups = config_.at("n_group").get<int>(), keep = config_.at("topk_group").get<int>(), size = e / groups;
      std::vector<std::pair<double, int>> ranked;
      for (int g = 0; g < groups; ++g) {
        std::vector<double> members(choice.begin() + g * size, choice.begin() + (g + 1) * size);
        std::sort(members.rbegin(), members.rend());
        // A group is ranked by the sum of its two best members, so it needs at least two. Members
        // 0.9, 0.2, 0.6 and 0.1 give 1.5.
        ranked.push_back({members[0] + members[1], g});
      }
      std::sort(ranked.begin(), ranked.end());
      // The ranking is ascending, so the first groups - keep entries are the weakest. Their
      // members are set to 0 and not to minus infinity, so the selection relies on the kept
      // choices lying above 0.
      for (int dropped = 0; dropped < groups - keep; ++dropped) {
        for (int i = 0; i < size; ++i) choice[ranked[dropped].second * size + i] = 0.0;
      }
    } else {
      double top = *std::max_element(logits.begin(), logits.end()), total = 0;
      for (int i = 0; i < e; ++i) total += (scores[i] = std::exp(logits[i] - top));
      for (int i = 0; i < e; ++i) scores[i] /= total;
      // The softmax preserves order, so ranking the logits picks the same experts as ranking the
      // probabilities.
      choice = logits;
    }
    std::vector<int> order(e);
    for (int i = 0; i < e; ++i) order[i] = i;
    // Sorts indices by descending choice. std::sort is not stable, so a tie at the k-th place
    // leaves open which expert is taken.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return choice[a] > choice[b]; });
    double sum = 0;
    for (int j = 0; j < k; ++j) sum += scores[order[j]];
    // GLM4MoE with a single chosen expert keeps the raw sigmoid as its weight; dividing it by
    // itself would turn it into 1.
    const bool normalize = config_.value("norm_topk_prob", false) && (!glm || k > 1);
    const double scale = glm ? config_.at("routed_scaling_factor").get<double>() : 1.0;
    std::vector<double> y(x.size(), 0.0);
    for (int j = 0; j < k; ++j) {
      // Chosen scores of 0.5 and 0.3 become 0.625 and 0.375 when normalised. The routed scaling
      // factor is applied after that.
      const double weight = (normalize ? scores[order[j]] / sum : scores[order[j]]) * scale;
      auto out = gatedMlp(x, p + "switch_mlp.", order[j]);
      for (std::size_t i = 0; i < y.size(); ++i) y[i] += weight * out[i];
    }
    // Shared experts see every token and are added with weight 1, outside the routed scaling.
    if (w_.count(p + "shared_experts.gate_proj.weight")) {
      auto shared = gatedMlp(x, p + "shared_experts.");
      for (std::size_t i = 0; i < y.size(); ++i) y[i] += shared[i];
    }
    return y;
  }
  std::vector<double> row(const std::string& name, int r, int width) const {
    const auto& m = w_.at(name);
    return std::vector<double>(m.begin() + static_cast<long>(r) * width, m.begin() + static_cast<long>(r + 1) * width);
  }
  // y = W x + b with W [out, in] row-major; with `expert`, W is that entry of a stacked bank
  // [experts, out, in] (and b of [experts, out]).
  std::vector<double> linear(const std::vector<double>& x, const std::string& path, int expert = -1) const {
    const auto& m = w_.at(path + ".weight");
    const std::size_t in = x.size();
    // A stacked bank's element count includes all its experts, so the output width has to come
    // from the stored shape. In a bank [4, 6, 3], expert 2 starts at 2 * 6 * 3 = 36.
    const std::size_t out = expert < 0 ? m.size() / in : shapes_.at(path + ".weight")[1];
    const std::size_t at = expert < 0 ? 0 : static_cast<std::size_t>(expert) * out * in;
    std::vector<double> y(out, 0.0);
    for (std::size_t o = 0; o < out; ++o) {
      double acc = 0;
      for (std::size_t i = 0; i < in; ++i) acc += m[at + o * in + i] * x[i];
      y[o] = acc;
    }
    // A bias is optional: it is added when the weights hold one under the same path.
    auto bias = w_.find(path + ".bias");
    if (bias != w_.end()) {
      for (std::size_t o = 0; o < out; ++o) y[o] += bias->second[(expert < 0 ? 0 : expert * out) + o];
    }
    return y;
  }
  // Takes a pointer and a length so that one head inside a longer vector can be normed without
  // copying it out. `weight` needs at least n entries. A positive epsilon under the root turns an
  // all-zero input into zeros instead of a division by zero.
  std::vector<double> rmsNormOver(const double* x, std::size_t n, const std::vector<double>& weight) const {
    double ms = 0;
    for (std::size_t i = 0; i < n; ++i) ms += x[i] * x[i];
    const double r = 1.0 / std::sqrt(ms / static_cast<double>(n) + s_.rmsNormEps);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * r * weight[i];
    return y;
  }
  std::vector<double> rmsNorm(const std::vector<double>& x, const std::string& name) const {
    return rmsNormOver(x.data(), x.size(), w_.at(name));
  }
  // (x - mean) / sqrt(variance + eps) * weight + bias.
  std::vector<double> layerNorm(const std::vector<double>& x, const std::string& path) const {
    double mean = 0, variance = 0;
    for (double e : x) mean += e;
    mean /= static_cast<double>(x.size());
    for (double e : x) variance += (e - mean) * (e - mean);
    // Divides by n, not n - 1. The epsilon is the spec's rmsNormEps, used for both kinds of norm.
    variance /= static_cast<double>(x.size());
    const auto& w = w_.at(path + ".weight");
    const auto& b = w_.at(path + ".bias");
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(variance + s_.rmsNormEps) * w[i] + b[i];
    return y;
  }
  void perHeadNorm(std::vector<double>& x, const std::string& name) const {
    // The head count follows from the vector's length, so the same code serves the queries and the
    // fewer key heads. Every head uses the same hd_ weights.
    for (std::size_t h = 0; h < x.size() / hd_; ++h) {
      auto y = rmsNormOver(x.data() + h * hd_, hd_, w_.at(name));
      std::copy(y.begin(), y.end(), x.begin() + static_cast<long>(h * hd_));
    }
  }
  // Non-interleaved rotation of the first ropeDims features of every head: pairs
  // (i, i + ropeDims/2); the rest pass through.
  void rotate(std::vector<double>& x, int position) const {
    const int half = ropeDims_ / 2;
    for (std::size_t h = 0; h < x.size() / hd_; ++h) {
      double* v = x.data() + h * hd_;
      for (int i = 0; i < half; ++i) {
        // With 4 rotated features, theta 10000 and position 3, pair 0 turns by 3 and pair 1 by 3 *
        // 10000^-0.5 = 0.03. A ropeScale of 0.5 makes position 8 turn like position 4.
        const double angle = position * ropeScale_ * std::pow(static_cast<double>(s_.ropeTheta), -2.0 * i / ropeDims_);
        // Both inputs are saved first, since the first assignment overwrites v[i] while the second
        // still needs it.
        const double a = v[i], b = v[i + half];
        v[i] = a * std::cos(angle) - b * std::sin(angle);
        v[i + half] = a * std::sin(angle) + b * std::cos(angle);
      }
    }
  }

  fixtures::TinyModelSpec s_;
  double ropeScale_;
  int hd_;
  int ropeDims_;
  bool olmo_ = false, phi_ = false, bitnet_ = false;
  std::optional<double> queryBeta_;  // Mistral3's position factors
  int queryPeriod_ = 1;
  // Filled for two-dimensional byte tensors only and read by unpackTernary().
  std::map<std::string, int> packedColumns_;
  std::vector<int> window_;  // per layer: how many positions a query sees
  std::map<std::string, std::vector<double>> w_;
  // Shapes as loaded; unpacking and splitting do not update them, and linear() uses them for
  // stacked expert banks alone.
  std::map<std::string, mx::Shape> shapes_;
  nlohmann::json config_;
};

}  // namespace lm::testing
