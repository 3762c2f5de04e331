#pragma once
// A plain double-precision forward pass of the decoder family, written from the checkpoint
// layout with loops only, as the oracle the array-library models are compared with.

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "platform/mlx/Array.h"
#include "platform/mlx/Ops.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm::testing {

class ReferenceDecoder {
 public:
  // `weights` are float tensors (dequantize first); `ropeScale` multiplies positions.
  ReferenceDecoder(const fixtures::TinyModelSpec& spec, const std::map<std::string, mx::Array>& weights,
                   double ropeScale = 1.0)
      : s_(spec), ropeScale_(ropeScale) {
    for (const auto& [name, a] : weights) {
      auto f = mx::astype(a, mx::float32).toVector<float>();
      w_[name] = std::vector<double>(f.begin(), f.end());
    }
    const bool explicitHead = s_.modelType == "qwen3" || s_.modelType == "llama" || s_.modelType == "mistral";
    hd_ = explicitHead ? s_.headDim : s_.hiddenSize / s_.attentionHeads;
  }

  // Logits [tokens][vocab] of a whole sequence from position 0, causal.
  std::vector<std::vector<double>> logits(const std::vector<int>& tokens) const {
    const int n = static_cast<int>(tokens.size()), d = s_.hiddenSize;
    std::vector<std::vector<double>> x(n);
    for (int t = 0; t < n; ++t) x[t] = row("model.embed_tokens.weight", tokens[t], d);
    for (int layer = 0; layer < s_.hiddenLayers; ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".";
      std::vector<std::vector<double>> q(n), k(n), v(n);
      for (int t = 0; t < n; ++t) {
        auto h = rmsNorm(x[t], p + "input_layernorm.weight");
        q[t] = linear(h, p + "self_attn.q_proj");
        k[t] = linear(h, p + "self_attn.k_proj");
        v[t] = linear(h, p + "self_attn.v_proj");
        if (s_.modelType == "qwen3") {
          perHeadNorm(q[t], p + "self_attn.q_norm.weight");
          perHeadNorm(k[t], p + "self_attn.k_norm.weight");
        }
        rotate(q[t], t);
        rotate(k[t], t);
      }
      const int group = s_.attentionHeads / s_.kvHeads;
      const double scale = 1.0 / std::sqrt(static_cast<double>(hd_));
      for (int t = 0; t < n; ++t) {
        std::vector<double> attended(static_cast<std::size_t>(s_.attentionHeads * hd_), 0.0);
        for (int head = 0; head < s_.attentionHeads; ++head) {
          const int kvHead = head / group;
          std::vector<double> scores(t + 1);
          double top = -1e300;
          for (int j = 0; j <= t; ++j) {
            double dot = 0;
            for (int e = 0; e < hd_; ++e) dot += q[t][head * hd_ + e] * k[j][kvHead * hd_ + e];
            scores[j] = dot * scale;
            top = std::max(top, scores[j]);
          }
          double total = 0;
          for (auto& sc : scores) total += (sc = std::exp(sc - top));
          for (int j = 0; j <= t; ++j) {
            for (int e = 0; e < hd_; ++e) attended[head * hd_ + e] += scores[j] / total * v[j][kvHead * hd_ + e];
          }
        }
        auto o = linear(attended, p + "self_attn.o_proj");
        for (int e = 0; e < d; ++e) x[t][e] += o[e];
        auto h = rmsNorm(x[t], p + "post_attention_layernorm.weight");
        auto gate = linear(h, p + "mlp.gate_proj");
        auto up = linear(h, p + "mlp.up_proj");
        for (std::size_t e = 0; e < gate.size(); ++e) gate[e] = gate[e] / (1.0 + std::exp(-gate[e])) * up[e];
        auto down = linear(gate, p + "mlp.down_proj");
        for (int e = 0; e < d; ++e) x[t][e] += down[e];
      }
    }
    std::vector<std::vector<double>> out(n);
    const std::string head = s_.tieWordEmbeddings ? "model.embed_tokens" : "lm_head";
    for (int t = 0; t < n; ++t) out[t] = linear(rmsNorm(x[t], "model.norm.weight"), head);
    return out;
  }

 private:
  std::vector<double> row(const std::string& name, int r, int width) const {
    const auto& m = w_.at(name);
    return std::vector<double>(m.begin() + static_cast<long>(r) * width, m.begin() + static_cast<long>(r + 1) * width);
  }
  // y = W x + b with W [out, in] row-major.
  std::vector<double> linear(const std::vector<double>& x, const std::string& path) const {
    const auto& m = w_.at(path + ".weight");
    const std::size_t in = x.size(), out = m.size() / in;
    std::vector<double> y(out, 0.0);
    for (std::size_t o = 0; o < out; ++o) {
      double acc = 0;
      for (std::size_t i = 0; i < in; ++i) acc += m[o * in + i] * x[i];
      y[o] = acc;
    }
    auto bias = w_.find(path + ".bias");
    if (bias != w_.end()) {
      for (std::size_t o = 0; o < out; ++o) y[o] += bias->second[o];
    }
    return y;
  }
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
  void perHeadNorm(std::vector<double>& x, const std::string& name) const {
    for (std::size_t h = 0; h < x.size() / hd_; ++h) {
      auto y = rmsNormOver(x.data() + h * hd_, hd_, w_.at(name));
      std::copy(y.begin(), y.end(), x.begin() + static_cast<long>(h * hd_));
    }
  }
  // Non-interleaved rotation of every head: pairs (i, i + hd/2).
  void rotate(std::vector<double>& x, int position) const {
    const int half = hd_ / 2;
    for (std::size_t h = 0; h < x.size() / hd_; ++h) {
      double* v = x.data() + h * hd_;
      for (int i = 0; i < half; ++i) {
        const double angle = position * ropeScale_ * std::pow(static_cast<double>(s_.ropeTheta), -2.0 * i / hd_);
        const double a = v[i], b = v[i + half];
        v[i] = a * std::cos(angle) - b * std::sin(angle);
        v[i + half] = a * std::sin(angle) + b * std::cos(angle);
      }
    }
  }

  fixtures::TinyModelSpec s_;
  double ropeScale_;
  int hd_;
  std::map<std::string, std::vector<double>> w_;
};

}  // namespace lm::testing
