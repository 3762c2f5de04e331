/*
 * Computes logits for a whole prompt with double-precision loops, without a cache, so that library
 * results can be held against an independent calculation. The constructor flattens the weights to
 * double vectors and reads the sizes; logits() then carries one vector per position from the
 * embedding through the layers to the head, and its helpers look weights up by full name. After
 * construction nothing is modified, so one instance can score several prompts. A missing weight or
 * required configuration key throws from `at`.
 */
#pragma once
// A plain double-precision forward pass of the Gemma 2 and Gemma 3 text models, written from
// the checkpoint layout with loops only, as the oracle the array-library models are compared
// with: norms scaling by 1 + weight, four norms per block, explicit soft-capped attention
// (Gemma 2), per-head q/k norms, sliding layers and their own rotary base (Gemma 3), exact or
// tanh GELU, and soft-capped logits (Gemma 2).

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mlx/Array.h"
#include "platform/mlx/Ops.h"

namespace lm::testing {

class GemmaReference {
 public:
  // `config` is the text configuration; `weights` float tensors under the text model's names.
  GemmaReference(const nlohmann::json& config, const std::map<std::string, mx::Array>& weights)
      : c_(config), gemma3_(config.at("model_type") != "gemma2") {
    // The cast to float32 lets 16-bit tensors be read too, and widening to double is exact. Shapes
    // are dropped: later code treats the values as row-major and recovers the number of rows by
    // division.
    for (const auto& [name, a] : weights) {
      auto f = mx::astype(a, mx::float32).toVector<float>();
      w_[name] = std::vector<double>(f.begin(), f.end());
    }
    hidden_ = c_.at("hidden_size").get<int>();
    layers_ = c_.at("num_hidden_layers").get<int>();
    heads_ = c_.at("num_attention_heads").get<int>();
    kvHeads_ = c_.at("num_key_value_heads").get<int>();
    hd_ = c_.at("head_dim").get<int>();
    eps_ = c_.at("rms_norm_eps").get<double>();
    // The divisor comes from query_pre_attn_scalar, not from head_dim, and the two may differ. A
    // scalar of 256 gives 1/16.
    scale_ = 1.0 / std::sqrt(c_.at("query_pre_attn_scalar").get<double>());
  }

  std::vector<std::vector<double>> logits(const std::vector<int>& tokens) const {
    const int n = static_cast<int>(tokens.size());
    // Gemma 3 rounds sqrt(hidden) to bfloat16 (8 significant bits); Gemma 2 keeps it.
    double embedScale = std::sqrt(static_cast<double>(hidden_));
    // frexp gives a mantissa in [0.5, 1), so times 256 it has 8 bits before the rounding. For a
    // hidden size of 1152, 33.94 is 0.5303 * 2^6; 135.76 rounds to 136, and the scale becomes 34.
    if (gemma3_) {
      int exponent = 0;
      const double mantissa = std::frexp(static_cast<float>(embedScale), &exponent);
      embedScale = std::ldexp(std::nearbyint(mantissa * 256.0) / 256.0, exponent);
    }
    std::vector<std::vector<double>> x(n);
    for (int t = 0; t < n; ++t) {
      x[t] = row("model.embed_tokens.weight", tokens[t]);
      for (auto& e : x[t]) e *= embedScale;
    }
    for (int layer = 0; layer < layers_; ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".";
      bool sliding = false;
      double base = c_.value("rope_theta", 10000.0);
      if (gemma3_) {
        const int pattern = c_.at("sliding_window_pattern").get<int>();
        // The last layer of each group of `pattern` layers is global. A pattern of 2 makes layer 0
        // slide and layer 1 global; a pattern of 1 leaves no sliding layer.
        sliding = layer % pattern != pattern - 1;
        if (sliding) base = c_.at("rope_local_base_freq").get<double>();
      }
      const int window = sliding ? c_.at("sliding_window").get<int>() : 1 << 30;
      // Queries, keys and values of the whole prompt come first, because position t below reads
      // the keys and values of earlier positions.
      std::vector<std::vector<double>> q(n), k(n), v(n);
      for (int t = 0; t < n; ++t) {
        auto h = norm(x[t], p + "input_layernorm.weight");
        q[t] = linear(h, p + "self_attn.q_proj.weight");
        k[t] = linear(h, p + "self_attn.k_proj.weight");
        v[t] = linear(h, p + "self_attn.v_proj.weight");
        // The per-head norms must precede the rotation and leave the values alone. Rotation keeps
        // lengths, but the norm's weights differ by entry, so swapping the two steps would change
        // the result.
        if (gemma3_) {
          perHead(q[t], p + "self_attn.q_norm.weight");
          perHead(k[t], p + "self_attn.k_norm.weight");
        }
        rotate(q[t], t, base);
        rotate(k[t], t, base);
      }
      // Neighbouring query heads share a key-value head: with 4 and 2 heads, heads 0 and 1 read 0,
      // heads 2 and 3 read 1. kvHeads_ must divide heads_ for the index to stay in range.
      const int group = heads_ / kvHeads_;
      std::vector<std::vector<double>> next = x;
      for (int t = 0; t < n; ++t) {
        std::vector<double> attended(static_cast<std::size_t>(heads_ * hd_), 0.0);
        // The window counts the position itself: t = 10 with a window of 4 attends to 7 through
        // 10. The 1 << 30 of global layers gives 0 here.
        const int first = std::max(0, t - window + 1);
        for (int head = 0; head < heads_; ++head) {
          const int kv = head / group;
          std::vector<double> s(static_cast<std::size_t>(t + 1), 0.0);
          double top = -1e300;
          for (int j = first; j <= t; ++j) {
            double dot = 0;
            for (int e = 0; e < hd_; ++e) dot += q[t][head * hd_ + e] * scale_ * k[j][kv * hd_ + e];
            if (!gemma3_) {
              const double cap = c_.at("attn_logit_softcapping").get<double>();
              dot = std::tanh(dot / cap) * cap;
            }
            s[j] = dot;
            top = std::max(top, dot);
          }
          double total = 0;
          // Subtracting the highest score makes the largest exponential 1, so exp cannot overflow
          // and `total` is at least 1.
          for (int j = first; j <= t; ++j) total += (s[j] = std::exp(s[j] - top));
          for (int j = first; j <= t; ++j) {
            for (int e = 0; e < hd_; ++e) attended[head * hd_ + e] += s[j] / total * v[j][kv * hd_ + e];
          }
        }
        auto o = norm(linear(attended, p + "self_attn.o_proj.weight"), p + "post_attention_layernorm.weight");
        for (int e = 0; e < hidden_; ++e) next[t][e] += o[e];
        // The feed-forward reads the sum that already holds the attention output. It works on one
        // position alone, so it can share the loop with attention.
        auto h = norm(next[t], p + "pre_feedforward_layernorm.weight");
        auto gate = linear(h, p + "mlp.gate_proj.weight");
        auto up = linear(h, p + "mlp.up_proj.weight");
        for (std::size_t e = 0; e < gate.size(); ++e) gate[e] = gelu(gate[e]) * up[e];
        auto down = norm(linear(gate, p + "mlp.down_proj.weight"), p + "post_feedforward_layernorm.weight");
        for (int e = 0; e < hidden_; ++e) next[t][e] += down[e];
      }
      x = next;
    }
    // Without a head of its own the model projects with the embedding table: linear() takes each
    // vocabulary row as an output and gives one logit per token id.
    const std::string head = w_.count("lm_head.weight") ? "lm_head.weight" : "model.embed_tokens.weight";
    std::vector<std::vector<double>> out(n);
    for (int t = 0; t < n; ++t) {
      out[t] = linear(norm(x[t], "model.norm.weight"), head);
      if (!gemma3_) {
        const double cap = c_.at("final_logit_softcapping").get<double>();
        for (auto& e : out[t]) e = std::tanh(e / cap) * cap;
      }
    }
    return out;
  }

 private:
  std::vector<double> row(const std::string& name, int r) const {
    const auto& m = w_.at(name);
    return std::vector<double>(m.begin() + static_cast<long>(r) * hidden_, m.begin() + static_cast<long>(r + 1) * hidden_);
  }
  std::vector<double> linear(const std::vector<double>& x, const std::string& name) const {
    const auto& m = w_.at(name);
    // The output width follows from the weight's size: 8192 values applied to 64 inputs give 128
    // outputs. No bias is added.
    const std::size_t in = x.size(), out = m.size() / in;
    std::vector<double> y(out, 0.0);
    for (std::size_t o = 0; o < out; ++o) {
      for (std::size_t i = 0; i < in; ++i) y[o] += m[o * in + i] * x[i];
    }
    return y;
  }
  // x / rms(x) * (1 + w) over `n` entries.
  void normInPlace(double* x, std::size_t n, const std::vector<double>& w) const {
    double ms = 0;
    for (std::size_t i = 0; i < n; ++i) ms += x[i] * x[i];
    // eps_ is added to the mean square inside the root, so an all-zero vector stays zero instead
    // of dividing by zero.
    const double r = 1.0 / std::sqrt(ms / static_cast<double>(n) + eps_);
    for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * r * (1.0 + w[i]);
  }
  std::vector<double> norm(std::vector<double> x, const std::string& name) const {
    normInPlace(x.data(), x.size(), w_.at(name));
    return x;
  }
  void perHead(std::vector<double>& x, const std::string& name) const {
    // Each head gets its own rms but the same hd_ weights. The head count comes from x, so queries
    // and the fewer keys both fit.
    for (std::size_t h = 0; h < x.size() / hd_; ++h) normInPlace(x.data() + h * hd_, hd_, w_.at(name));
  }
  void rotate(std::vector<double>& x, int position, double base) const {
    const int half = hd_ / 2;
    for (std::size_t h = 0; h < x.size() / hd_; ++h) {
      double* v = x.data() + h * hd_;
      // Entry i pairs with entry i + half, not with its neighbour. Pair 0 turns by `position`
      // radians, later pairs more slowly, and position 0 leaves the vector unchanged.
      for (int i = 0; i < half; ++i) {
        const double angle = position * std::pow(base, -2.0 * i / hd_);
        const double a = v[i], b = v[i + half];
        v[i] = a * std::cos(angle) - b * std::sin(angle);
        v[i + half] = a * std::sin(angle) + b * std::cos(angle);
      }
    }
  }
  double gelu(double e) const {
    if (gemma3_) return 0.5 * e * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (e + 0.044715 * e * e * e)));
    return 0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0)));
  }

  nlohmann::json c_;
  // Any model_type other than "gemma2" takes the Gemma 3 branches.
  bool gemma3_;
  int hidden_ = 0, layers_ = 0, heads_ = 0, kvHeads_ = 0, hd_ = 0;
  double eps_ = 0, scale_ = 0;
  std::map<std::string, std::vector<double>> w_;
};

}  // namespace lm::testing
