// Local redaction: the patterns' order, the name tagger, classification and "redactProcessText".
#include "accessibility-helper/LocalRedaction.h"
#include "accessibility-helper/NameTagger.h"
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

TEST(LocalRedactionTest, ReplacementTable) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"Call +1 (555) 123-4567 tomorrow please", "Call [Phone number] tomorrow please"},
      {"Card 4111 1111 1111 1111 on file", "Card [Phone number] on file"},
      // The account pattern takes the space after the digits with it.
      {"Ref ABCD1234567890123 sent", "Ref ABCD[Account number]sent"},
      {"mail sarah.jones@example.com", "mail [Email address]"},
      {"Mail JOHN.DOE@EXAMPLE.COM now", "Mail [Email address] now"},
      {"write to a.b@example.org", "write to [Email address]"},
      {"Meeting with Sarah Johnson today", "Meeting with [Customer name] today"},
      {"Ask Sarah, then Patel", "Ask [Customer name], then [Customer name]"},
      {"Will you send it?", "Will you send it?"},
      {"Will Smith called", "[Customer name] called"},
      {"Mark the box", "Mark the box"},
      {"sarah johnson", "sarah johnson"},
      {"Order 12345 shipped", "Order 12345 shipped"},
      {"", ""},
      {"Caf\u00e9 Chloe", "Caf\u00e9 [Customer name]"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitiseProcessTextLocally(c.in), c.out) << c.in;
}

TEST(LocalRedactionTest, JoinedNameIsOneRange) {
  std::string text = "From Maria Garcia-Lopez:";
  auto ranges = listNameTagger().personalNames(text);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(text.substr(ranges[0].begin, ranges[0].end - ranges[0].begin), "Maria Garcia-Lopez");
}

TEST(LocalRedactionTest, Classification) {
  struct Case {
    std::string in;
    std::optional<std::string> kind;
  };
  std::vector<Case> cases = {
      {"  someone@example.com  ", "email"},
      {"   ", std::nullopt},
      {"12345678901234", "phone"},
      {"INV1234567890123", "account-number"},
      {"Thanks, Emily", "personal-name"},
      {"Save changes", std::nullopt},
      {"Grace", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(processSensitiveKind(c.in), c.kind) << c.in;
}

class RedactProcessTextTest : public HelperTest {};

TEST_F(RedactProcessTextTest, CommandLimitsAndAnswers) {
  noDesktop();  // needs no accessibility permission
  std::string tenThousand(9999, 'a');
  tenThousand += "\u00e9";  // one character of two bytes
  std::vector<std::string> lines = {
      json{{"id", "1"}, {"command", "redactProcessText"}, {"text", "Hi Sarah Johnson at sj@example.com"}}.dump(),
      json{{"id", "2"}, {"command", "redactProcessText"}, {"text", tenThousand}}.dump(),
      json{{"id", "3"}, {"command", "redactProcessText"}, {"text", tenThousand + "a"}}.dump(),
      json{{"id", "4"}, {"command", "redactProcessText"}}.dump(),
      json{{"id", "5"}, {"command", "redactProcessText"}, {"text", 5}}.dump(),
      json{{"id", "6"}, {"command", "redactProcessText"}, {"text", ""}}.dump(),
  };
  auto r = run(lines);
  ASSERT_EQ(r.lines.size(), 6u);
  auto a = json::parse(r.lines[0]);
  EXPECT_EQ(a["data"], json({{"text", "Hi [Customer name] at [Email address]"}}));
  EXPECT_TRUE(a["timings"].contains("redactProcessTextMs"));
  EXPECT_EQ(json::parse(r.lines[1])["data"]["text"], tenThousand);
  json tooLong = {{"code", "invalid_request"}, {"message", "Process text must contain at most 10,000 characters."}};
  for (int i : {2, 3, 4}) EXPECT_EQ(json::parse(r.lines[i])["error"], tooLong) << i;
  EXPECT_EQ(json::parse(r.lines[5])["data"]["text"], "");
}

}  // namespace
}  // namespace orvek::testing
