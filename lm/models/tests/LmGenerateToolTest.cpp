// lm-generate run as a program on a tiny folder: the ids it prints and the logits it dumps
// match the model run in process.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/mlx/Ops.h"
#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

std::vector<float> readNpyFloats(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 6), "\x93NUMPY");
  const std::size_t headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  EXPECT_NE(bytes.find("'descr': '<f4'"), std::string::npos);
  EXPECT_EQ((10 + headerLength) % 64, 0u);
  std::vector<float> out((bytes.size() - 10 - headerLength) / 4);
  std::memcpy(out.data(), bytes.data() + 10 + headerLength, out.size() * 4);
  return out;
}

TEST(LmGenerateToolTest, PrintsGreedyIdsAndWritesTheLastPromptLogits) {
  orvek::testing::TempDir dir;
  auto spec = fixtures::TinyModelSpec::llama();
  spec.quantizationBits = 4;
  fixtures::writeModelFolder(dir / "model", spec);

  orvek::testing::Subprocess tool(LM_GENERATE_PATH, {(dir / "model").string(), "--prompt-ids", "3,14,15,92,65",
                                                     "--max-tokens", "4", "--logits", (dir / "logits.npy").string(),
                                                     "--prefill-step", "2"});
  auto line = tool.readLine();
  EXPECT_EQ(tool.wait(), 0);
  ASSERT_TRUE(line.has_value());
  auto printed = nlohmann::json::parse(*line).get<std::vector<int>>();
  ASSERT_EQ(printed.size(), 4u);

  // Greedy decoding in process, cache-free, token by token over the growing sequence.
  auto model = fixtures::loadModelFolder(dir / "model");
  std::vector<std::int32_t> sequence = {3, 14, 15, 92, 65};
  std::vector<float> lastPromptLogits;
  for (int step = 0; step < 4; ++step) {
    auto logits = (*model)(mx::Array(sequence.data(), sequence.size(), {1, static_cast<int>(sequence.size())},
                                     mx::int32), nullptr);
    auto last = mx::take(logits, static_cast<int>(sequence.size()) - 1, 1);
    if (step == 0) lastPromptLogits = last.toVector<float>();
    const auto next = mx::argmax(last, -1).item<std::int32_t>();
    EXPECT_EQ(next, printed[static_cast<std::size_t>(step)]) << "step " << step;
    sequence.push_back(next);
  }
  auto dumped = readNpyFloats(dir / "logits.npy");
  ASSERT_EQ(dumped.size(), lastPromptLogits.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) EXPECT_NEAR(dumped[i], lastPromptLogits[i], 1e-4) << i;
}

TEST(LmGenerateToolTest, BadArgumentsFailWithAMessageOnStandardError) {
  orvek::testing::Subprocess tool(LM_GENERATE_PATH, {"/nonexistent", "--prompt-ids", "1,x", "--max-tokens", "2"});
  EXPECT_FALSE(tool.readLine().has_value());
  EXPECT_EQ(tool.wait(), 1);
  EXPECT_NE(tool.standardError().find("lm-generate: bad token id 'x'"), std::string::npos);
}

}  // namespace
}  // namespace lm
