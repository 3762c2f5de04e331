/*
 * Lets a model be written as nested calls: each helper appends its statement to the builder and
 * returns the name that later operations take as an argument. Arguments are evaluated before the
 * call, so a constant is declared ahead of the operation that uses it. One counter and one
 * generator state serve the whole program, so the order of calls decides both the names and the
 * weight bytes.
 */
#pragma once
// The program builder of the full-size pipeline benchmarks.

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/coreml/BundleWriter.h"

namespace kelmora::bench {

using Shape = std::vector<std::int64_t>;

// A program under construction: numbered names, seeded random fp16 weights made straight as
// bytes (a table of 256 values in [-scale, scale]), and a count of the weight bytes stored.
class Graph {
 public:
  // The stateful decoder needs this operator set for its states and slice_update.
  Graph() : b_(coreml::tools::Dialect::program13, "ios18") {}
  coreml::tools::MilBuilder& b() { return b_; }
  std::int64_t weightBytes() const { return weightBytes_; }

  // The counter is shared by all bases: w_0 may be followed by i_1.
  std::string name(const std::string& base) { return base + "_" + std::to_string(next_++); }

  // Encodes only 256 doubles and then copies byte pairs, since the 151,936 x 1024 vocabulary head
  // would take over 1.2 GB as doubles. Dimensions must be positive; a -1 would become a huge size.
  std::string weight(const std::string& base, const Shape& shape, double scale) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    std::vector<double> table(256);
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = (double(i) / 127.5 - 1.0) * scale;
    const auto halves = coreml::tools::MilBuilder::encode("fp16", table);
    std::vector<std::uint8_t> bytes(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
      state_ = state_ * 1664525u + 1013904223u;
      // The top byte picks one of 256 entries, doubled because each fp16 value takes two bytes.
      const std::size_t k = (state_ >> 24) * 2;
      bytes[2 * i] = halves[k];
      bytes[2 * i + 1] = halves[k + 1];
    }
    weightBytes_ += static_cast<std::int64_t>(bytes.size());
    const std::string v = name(base);
    b_.rawStatement(b_.type("fp16", shape) + " " + v + " = const()[name = " + b_.stringLiteral(v) +
                    ", val = " + b_.blobLiteral("fp16", shape, bytes) + "];");
    return v;
  }
  std::string filled(const std::string& base, std::int64_t n, double value) {
    return b_.constant(name(base), "fp16", {n}, std::vector<double>(static_cast<std::size_t>(n), value));
  }
  std::string op(const std::string& type, const Shape& shape, const std::vector<std::pair<std::string, std::string>>& args,
                 const std::vector<std::pair<std::string, std::string>>& attributes = {}, const std::string& dtype = "fp16") {
    const std::string out = name(type);
    b_.op(type, {{dtype, shape, out}}, args, attributes);
    return out;
  }
  // Here width is the output size, and out must end with it. The scale shrinks with the input
  // size, 1/32 for 1024 inputs, to keep sums moderate.
  std::string linear(const std::string& x, const Shape& out, std::int64_t in, std::int64_t width) {
    return op("linear", out, {{"weight", weight("w", {width, in}, 1.0 / std::sqrt(double(in)))}, {"x", x}});
  }
  std::string ints(const std::vector<std::int64_t>& v) { return b_.constInts(name("i"), v); }
  std::string integer(std::int64_t v) { return b_.constInt(name("n"), v); }
  std::string flag(bool v) { return b_.constBool(name("f"), v); }
  std::string number(double v) { return b_.constFloat(name("c"), v, "fp16"); }

 private:
  coreml::tools::MilBuilder b_;
  std::uint32_t state_ = 2024;
  std::int64_t weightBytes_ = 0;
  int next_ = 0;
};

}  // namespace kelmora::bench
