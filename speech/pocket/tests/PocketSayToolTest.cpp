// pocket-say run as a user runs it, on the synthetic repository.

#include <gtest/gtest.h>

#include "platform/testing/TempDir.h"
#include "platform/testing/ToolRun.h"
#include "tools/tts-models/pocket/PocketModels.h"

namespace kelmora {
namespace {

using orvek::testing::runTool;

class PocketSayToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orvek::testing::TempDir;
    coreml::tools::writePocketConstants(dir_->path() / "Models" / "pocket-tts", {});
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string modelsDir() { return dir_->path().string(); }
  static orvek::testing::TempDir* dir_;
};
orvek::testing::TempDir* PocketSayToolTest::dir_ = nullptr;

TEST_F(PocketSayToolTest, PlansChunksWithoutModels) {
  const std::string text =
      "Dr. Smith met Mr. J. R. Jones at 3.5 St. today, and we paid 1,000,000 dollars, then left. Hello there.";
  const auto plan = runTool(POCKET_SAY_PATH, {text, "--plan", "--models-dir", modelsDir()});
  ASSERT_EQ(plan.status, 0) << plan.errors;
  const struct {
    const char *text, *normalized;
    int framesAfterEos, maxFrames;
  } expected[] = {
      // The abbreviations, the initials and the decimal point end no sentence; the long
      // sentence is cut after its clauses, never inside the thousands.
      {"Dr. Smith met Mr. J. R. Jones at 3.5 St. today,", "Dr. Smith met Mr. J. R. Jones at 3.5 St. today.", 1, 162},
      {"and we paid 1,000,000 dollars, then left. Hello there.", "And we paid 1,000,000 dollars, then left. Hello there.", 1,
       137},
  };
  ASSERT_EQ(plan.lines.size(), std::size(expected));
  for (std::size_t i = 0; i < plan.lines.size(); ++i) {
    const auto& line = plan.lines[i];
    EXPECT_EQ(line["chunk"], i);
    EXPECT_EQ(line["text"], expected[i].text);
    EXPECT_EQ(line["normalized"], expected[i].normalized);
    EXPECT_EQ(line["framesAfterEos"], expected[i].framesAfterEos);
    EXPECT_EQ(line["maxFrames"], expected[i].maxFrames);
    EXPECT_LE(line["ids"].size(), 50u);
    const auto ids = runTool(POCKET_SAY_PATH, {expected[i].normalized, "--tokenize", "--models-dir", modelsDir()});
    ASSERT_EQ(ids.lines.size(), 1u);
    EXPECT_EQ(line["ids"], ids.lines[0]["ids"]);
  }

  const auto shortPlan = runTool(POCKET_SAY_PATH, {"  hello\n world,  ", "--plan", "--models-dir", modelsDir()});
  ASSERT_EQ(shortPlan.lines.size(), 1u);
  EXPECT_EQ(shortPlan.lines[0]["text"], "hello\n world,");
  EXPECT_EQ(shortPlan.lines[0]["normalized"], "        Hello world.");  // padded: fewer than five words
  EXPECT_EQ(shortPlan.lines[0]["framesAfterEos"], 3);
  EXPECT_EQ(shortPlan.lines[0]["maxFrames"], 50);
}

TEST_F(PocketSayToolTest, TokenizesAndReportsErrors) {
  const auto ids = runTool(POCKET_SAY_PATH, {"hello world", "--tokenize", "--models-dir", modelsDir()});
  ASSERT_EQ(ids.status, 0) << ids.errors;
  ASSERT_EQ(ids.lines.size(), 1u);
  EXPECT_EQ(ids.lines[0], nlohmann::json::parse(R"({"ids": [108, 109]})"));  // "▁hello", "▁world"

  orvek::testing::TempDir empty;
  const auto missing = runTool(POCKET_SAY_PATH, {"hello", "--plan", "--models-dir", empty.path().string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.lines.empty());
  EXPECT_NE(missing.errors.find("tokenizer.model"), std::string::npos) << missing.errors;
  EXPECT_EQ(runTool(POCKET_SAY_PATH, {"hello", "--bogus"}).status, 2);
}

}  // namespace
}  // namespace kelmora
