// Runs the built coreml-run binary as a developer would: on a generated bundle and .npy files.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/testing/TempDir.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/coreml/Npy.h"

using coreml::tools::MilBuilder;
using coreml::tools::NpyArray;
using orvek::testing::TempDir;

namespace {

struct Result {
  int status;
  std::string output;
};

Result run(const std::string& args) {
  const std::string command = std::string(CORE_ML_RUN_PATH) + " " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 512> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  const int rc = p ? pclose(p) : -1;
  return {WEXITSTATUS(rc), out};
}

NpyArray floats(const std::vector<std::int64_t>& shape, const std::vector<float>& v) {
  NpyArray a{"<f4", shape, {}};
  a.data.resize(v.size() * 4);
  std::memcpy(a.data.data(), v.data(), a.data.size());
  return a;
}

}  // namespace

TEST(CoreMLRunTest, DescribesRunsAndWritesOutputs) {
  TempDir dir;
  MilBuilder b;
  b.input("x", "fp32", {1, -1});
  b.input("k", "int32", {1});
  b.functionAttribute("FlexibleShapeInformation",
                      "tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>("
                      "((\"DefaultShapes\", {{\"x\", [1, 3]}}), (\"RangeDims\", {{\"x\", [[1, 1], [1, 8]]}})))");
  b.op("mul", {{"fp32", {1, -1}, "y"}}, {{"x", "x"}, {"y", b.constFloat("two", 2.0)}});
  b.op("add", {{"int32", {1}, "k1"}}, {{"x", "k"}, {"y", b.constInt("one", 1)}});
  b.output("y");
  b.output("k1");
  b.save(dir / "M.mlmodelc");
  coreml::tools::writeNpy(dir / "x.npy", floats({1, 4}, {1, 2, 3, 4.5f}));
  NpyArray k{"<i4", {1}, {41, 0, 0, 0}};
  coreml::tools::writeNpy(dir / "k.npy", k);

  auto described = run((dir / "M.mlmodelc").string());
  EXPECT_EQ(described.status, 0);
  EXPECT_EQ(described.output,
            "input k Int32 [1]\ninput x Float32 [1, 3] range 1...1 1...8\noutput k1 Int32 [1]\noutput y Float32 [1, 1]\n");

  auto ran = run((dir / "M.mlmodelc").string() + " x=" + (dir / "x.npy").string() + " k=" + (dir / "k.npy").string() +
                 " --out " + (dir / "out").string());
  EXPECT_EQ(ran.status, 0) << ran.output;
  const auto y = coreml::tools::readNpy(dir / "out" / "y.npy");
  EXPECT_EQ(y.shape, (std::vector<std::int64_t>{1, 4}));
  std::vector<float> yv(4);
  std::memcpy(yv.data(), y.data.data(), 16);
  EXPECT_EQ(yv, (std::vector<float>{2, 4, 6, 9}));
  const auto k1 = coreml::tools::readNpy(dir / "out" / "k1.npy");
  EXPECT_EQ(k1.descr, "<i4");
  EXPECT_EQ(k1.data[0], 42);

  // Outside the declared range: the prediction fails and the tool says why.
  coreml::tools::writeNpy(dir / "big.npy", floats({1, 9}, std::vector<float>(9, 1)));
  auto bad = run((dir / "M.mlmodelc").string() + " x=" + (dir / "big.npy").string() + " k=" + (dir / "k.npy").string());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("coreml-run: Input feature x has an unsupported shape: [1, 9] is outside the allowed range of dimension 1"),
            std::string::npos) << bad.output;
}

TEST(CoreMLRunTest, ABundleThatDoesNotLoadExitsNonZero) {
  TempDir dir;
  auto r = run((dir / "Missing.mlmodelc").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "coreml-run: Model bundle not found: " + (dir / "Missing.mlmodelc").string() + "\n");
}
