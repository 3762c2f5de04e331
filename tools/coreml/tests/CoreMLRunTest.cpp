// Runs the built coreml-run binary as a developer would: on a generated bundle and .npy files.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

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

// Runs the tool through the shell and merges stderr into the captured output, so tests can compare
// error messages as well. The environment text goes in front of the command as NAME=value.
// Arguments are not quoted, so paths must not contain spaces or shell characters.
Result run(const std::string& args, const std::string& environment = "") {
  const std::string command = (environment.empty() ? "" : environment + " ") + CORE_ML_RUN_PATH + " " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 512> buf{};
  while (p && std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  // If popen fails, -1 yields exit status 255, which matches neither the 0 nor the 1 the tests
  // expect.
  const int rc = p ? pclose(p) : -1;
  return {WEXITSTATUS(rc), out};
}

// Packs the values as raw 4-byte floats. The shape's product must equal the number of values;
// nothing here checks it.
NpyArray floats(const std::vector<std::int64_t>& shape, const std::vector<float>& v) {
  NpyArray a{"<f4", shape, {}};
  a.data.resize(v.size() * 4);
  std::memcpy(a.data.data(), v.data(), a.data.size());
  return a;
}

}  // namespace

// Covers the tool's three uses on one bundle: describing it without inputs, predicting with files
// written to a folder, and rejecting an input of the wrong shape.
TEST(CoreMLRunTest, DescribesRunsAndWritesOutputs) {
  TempDir dir;
  MilBuilder b;
  b.input("x", "fp32", {1, -1});
  b.input("k", "int32", {1});
  // Gives the flexible dimension of x a default of 3 and an inclusive range of 1 to 8, which the
  // description, the accepted length 4 and the rejected length 9 below all depend on.
  b.functionAttribute("FlexibleShapeInformation",
                      "tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>("
                      "((\"DefaultShapes\", {{\"x\", [1, 3]}}), (\"RangeDims\", {{\"x\", [[1, 1], [1, 8]]}})))");
  b.op("mul", {{"fp32", {1, -1}, "y"}}, {{"x", "x"}, {"y", b.constFloat("two", 2.0)}});
  b.op("add", {{"int32", {1}, "k1"}}, {{"x", "k"}, {"y", b.constInt("one", 1)}});
  b.output("y");
  b.output("k1");
  b.save(dir / "M.mlmodelc");
  coreml::tools::writeNpy(dir / "x.npy", floats({1, 4}, {1, 2, 3, 4.5f}));
  // The int32 value 41 as little-endian bytes, lowest first.
  NpyArray k{"<i4", {1}, {41, 0, 0, 0}};
  coreml::tools::writeNpy(dir / "k.npy", k);

  auto described = run((dir / "M.mlmodelc").string());
  EXPECT_EQ(described.status, 0);
  // Features are expected in name order, so k precedes x although x was declared first. y has no
  // declared range, and its flexible dimension is shown as 1.
  EXPECT_EQ(described.output,
            "input k Int32 [1]\ninput x Float32 [1, 3] range 1...1 1...8\noutput k1 Int32 [1]\noutput y Float32 [1, 1]\n");

  // Length 4 differs from the default 3 but lies within the range, so the output must take its
  // shape from the actual input.
  auto ran = run((dir / "M.mlmodelc").string() + " x=" + (dir / "x.npy").string() + " k=" + (dir / "k.npy").string() +
                 " --out " + (dir / "out").string());
  EXPECT_EQ(ran.status, 0) << ran.output;
  const auto y = coreml::tools::readNpy(dir / "out" / "y.npy");
  EXPECT_EQ(y.shape, (std::vector<std::int64_t>{1, 4}));
  std::vector<float> yv(4);
  std::memcpy(yv.data(), y.data.data(), 16);
  // Doubling these values is exact in fp32, so comparing without a tolerance is sound.
  EXPECT_EQ(yv, (std::vector<float>{2, 4, 6, 9}));
  const auto k1 = coreml::tools::readNpy(dir / "out" / "k1.npy");
  EXPECT_EQ(k1.descr, "<i4");
  // The lowest byte is enough to see 41 + 1 = 42.
  EXPECT_EQ(k1.data[0], 42);

  // Outside the declared range: the prediction fails and the tool says why.
  coreml::tools::writeNpy(dir / "big.npy", floats({1, 9}, std::vector<float>(9, 1)));
  auto bad = run((dir / "M.mlmodelc").string() + " x=" + (dir / "big.npy").string() + " k=" + (dir / "k.npy").string());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("coreml-run: Input feature x has an unsupported shape: [1, 9] is outside the allowed range of dimension 1"),
            std::string::npos) << bad.output;
}

// The whole output is compared, so a failed load must print this one line and nothing else.
TEST(CoreMLRunTest, ABundleThatDoesNotLoadExitsNonZero) {
  TempDir dir;
  auto r = run((dir / "Missing.mlmodelc").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "coreml-run: Model bundle not found: " + (dir / "Missing.mlmodelc").string() + "\n");
}

// Saves one builder's program both as a bundle and as a package, runs both on the same input, and
// compares the printed text and the output files byte by byte.
TEST(CoreMLRunTest, APackagePredictsBitForBitAsTheSameProgramCompiled) {
  TempDir dir;
  MilBuilder b;
  b.input("x", "fp32", {2, 8});
  b.constString("to16", "fp16");
  b.op("cast", {{"fp16", {2, 8}, "x16"}}, {{"dtype", "to16"}, {"x", "x"}});
  // Five output rows by eight input columns, matching the {5, 8} weight that takes x16 from {2, 8}
  // to {2, 5}.
  std::vector<double> w(8 * 5);
  // Sine values mostly have no exact fp16 form, so a difference in how the two writers round or
  // store weights would show in p.
  for (std::size_t k = 0; k < w.size(); ++k) w[k] = std::sin(0.37 * double(k)) * 0.5;
  b.constant("w", "fp16", {5, 8}, w);
  b.op("linear", {{"fp16", {2, 5}, "h"}}, {{"weight", "w"}, {"x", "x16"}});
  b.op("softmax", {{"fp16", {2, 5}, "p"}}, {{"axis", b.constInt("ax", -1)}, {"x", "h"}});
  b.op("tanh", {{"fp16", {2, 8}, "t"}}, {{"x", "x16"}});
  b.output("p");
  b.output("t");
  b.save(dir / "M.mlmodelc");
  b.savePackage(dir / "M.mlpackage");
  std::vector<float> x(16);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::cos(1.3 * double(k)) * 3.0f;
  coreml::tools::writeNpy(dir / "x.npy", floats({2, 8}, x));

  auto compiled = run((dir / "M.mlmodelc").string() + " x=" + (dir / "x.npy").string() + " --out " + (dir / "a").string());
  // The folder must exist before the run that gets it as TMPDIR; being used for nothing else, it
  // can be checked for leftovers at the end.
  std::filesystem::create_directories(dir / "tmp");
  auto package = run((dir / "M.mlpackage").string() + " x=" + (dir / "x.npy").string() + " --out " + (dir / "b").string(),
                     "TMPDIR=" + (dir / "tmp").string());
  EXPECT_EQ(compiled.status, 0) << compiled.output;
  EXPECT_EQ(package.status, 0) << package.output;
  EXPECT_EQ(package.output, compiled.output);
  for (const char* out : {"p.npy", "t.npy"}) {
    const auto a = orvek::testing::readFile(dir / "a" / out), p = orvek::testing::readFile(dir / "b" / out);
    // Two empty results would compare equal, so rule that out first.
    EXPECT_FALSE(a.empty()) << out;
    EXPECT_EQ(a, p) << out;
  }
  // The compiled package's private folder is gone once the tool ends.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

// Breaks a valid package in three ways, one after another at the same path, and checks that each
// run exits with 1 and names its own reason.
TEST(CoreMLRunTest, HostilePackagesFailWithTheirReason) {
  TempDir dir;
  MilBuilder b;
  b.input("x", "fp32", {1, 4});
  b.op("relu", {{"fp32", {1, 4}, "y"}}, {{"x", "x"}});
  b.output("y");
  const auto p = dir / "H.mlpackage";
  const auto modelFile = p / "Data" / "com.apple.CoreML" / "model.mlmodel";
  const std::string prefix = "coreml-run: Malformed model package " + p.string() + ": ";

  b.savePackage(p);
  auto m = nlohmann::json::parse(orvek::testing::readFile(p / "Manifest.json"));
  // The manifest's root identifier is the key of the entry that locates the model file, so this
  // redirects the model itself.
  m["itemInfoEntries"][m["rootModelIdentifier"].get<std::string>()]["path"] = "../../../etc/passwd";
  orvek::testing::writeFile(p / "Manifest.json", m.dump());
  auto leaving = run(p.string());
  EXPECT_EQ(leaving.status, 1);
  EXPECT_EQ(leaving.output, prefix + "Manifest.json item path '../../../etc/passwd' leaves the package\n");

  // Start again from a fresh package, or the altered manifest would fail the next run before the
  // model file mattered.
  std::filesystem::remove_all(p);
  b.savePackage(p);
  const std::string good = orvek::testing::readFile(modelFile);
  // Dropping the last 7 bytes leaves a field whose stated length exceeds what remains.
  orvek::testing::writeFile(modelFile, good.substr(0, good.size() - 7));
  auto truncated = run(p.string());
  EXPECT_EQ(truncated.status, 1);
  // rfind with position 0 tests for a prefix; the rest of the message is matched loosely below.
  EXPECT_EQ(truncated.output.rfind(prefix + "model.mlmodel: ", 0), 0u) << truncated.output;
  EXPECT_NE(truncated.output.find("runs past the end"), std::string::npos) << truncated.output;

  // The explicit length 5 keeps the final zero byte, which a plain C string would lose. The key a2
  // 1f is the varint 0x22 + (0x1f << 7) = 4002, that is field 500 with wire type 2, and the zero
  // is its length.
  orvek::testing::writeFile(modelFile, std::string("\x08\x04\xa2\x1f\x00", 5));  // specificationVersion 4, neuralNetwork {}
  auto network = run(p.string());
  EXPECT_EQ(network.status, 1);
  EXPECT_EQ(network.output, "coreml-run: Model package " + p.string() +
                                " holds a neural network model ('neuralNetwork'), which this runtime does not support: it runs ML "
                                "programs only\n");
}
