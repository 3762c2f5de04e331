// The pasteboard on a real desktop is CLIPBOARD: another client owns it with several types, one
// of them large enough to come in INCR pieces; desktop-ctl reads them all, and the change count
// of a running process follows each new owner.
#include "platform/desktop/Desktop.h"
#include "platform/desktop/tests/real/RealDesktop.h"
// Last: the X headers define macros (None, Bool) that clash with the test headers.
#include "platform/desktop/tests/real/ClipboardOwner.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

TEST(RealDesktopPasteboard, ReadsEveryTypeOfTheOwnerAlsoInPieces) {
  std::string big(700 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ClipboardOwner owner({{"UTF8_STRING", "hello \u00e9"}, {"text/html", "<b>hello</b>"},
                        {"application/x-orvek-big", big}});
  ASSERT_TRUE(owner.owned());
  auto answer = ctl({"pasteboard"});
  ASSERT_EQ(answer.size(), 1u);
  json items = answer[0]["items"];
  ASSERT_EQ(items.size(), 1u);
  json expected = json::array({json::array({"public.utf8-plain-text", "hello \u00e9"}),
                               json::array({"text/html", "<b>hello</b>"}),
                               json::array({"application/x-orvek-big", big})});
  EXPECT_EQ(items[0], expected);
}

TEST(RealDesktopPasteboard, TheChangeCountFollowsNewOwners) {
  auto pasteboard = desktop::NSPasteboard::general();
  long start = pasteboard.changeCount();
  {
    ClipboardOwner first(ClipboardOwner::Types{{"UTF8_STRING", "one"}});
    ASSERT_TRUE(first.owned());
    EXPECT_EQ(pasteboard.changeCount(), start + 1);
    EXPECT_EQ(pasteboard.stringForType(desktop::NSPasteboardTypeString), "one");
  }
  // The owner went away (one change), and a second one took over (another).
  long afterFirst = pasteboard.changeCount();
  EXPECT_GE(afterFirst, start + 1);
  ClipboardOwner second(ClipboardOwner::Types{{"UTF8_STRING", "two"}});
  ASSERT_TRUE(second.owned());
  EXPECT_EQ(pasteboard.changeCount(), afterFirst + 1);
  EXPECT_EQ(pasteboard.stringForType(desktop::NSPasteboardTypeString), "two");
}

// Another client's reading of the pasteboard (desktop-ctl), while this process serves it.
json readElsewhere() {
  Subprocess reader(DESKTOP_CTL, {"pasteboard"}, desktopEnvironment());
  std::optional<std::string> line;
  desktop::Clock::runUntil([&] { return (line = reader.readLine(std::chrono::milliseconds(5))).has_value(); },
                           std::chrono::seconds(20));
  reader.wait();
  return line ? json::parse(*line) : json();
}

TEST(RealDesktopPasteboard, WrittenContentIsServedToOtherClients) {
  auto pasteboard = desktop::NSPasteboard::general();
  std::string big(300 * 1024, 'b');
  long start = pasteboard.changeCount();
  long cleared = pasteboard.clearContents();
  EXPECT_EQ(cleared, start + 1);
  ASSERT_TRUE(pasteboard.writeObjects({desktop::NSPasteboardItem{
      {{desktop::NSPasteboardTypeString, "round trip \u00e9"}, {"text/html", "<i>x</i>"},
       {"application/x-orvek-big", big}}}}));
  EXPECT_EQ(pasteboard.changeCount(), start + 2);
  EXPECT_EQ(pasteboard.stringForType(desktop::NSPasteboardTypeString), "round trip \u00e9");
  json seen = readElsewhere();
  ASSERT_TRUE(seen.is_object());
  json expected = json::array({json::array({"public.utf8-plain-text", "round trip \u00e9"}),
                               json::array({"text/plain;charset=utf-8", "round trip \u00e9"}),
                               json::array({"text/html", "<i>x</i>"}),
                               json::array({"application/x-orvek-big", big})});
  ASSERT_EQ(seen["items"].size(), 1u);
  EXPECT_EQ(seen["items"][0], expected);

  // Concealed text carries the password managers' hint; ASCII text is a STRING as well.
  pasteboard.clearContents();
  ASSERT_TRUE(pasteboard.writeObjects({desktop::NSPasteboardItem{
      {{"org.nspasteboard.ConcealedType", ""}, {desktop::NSPasteboardTypeString, "secret words"}}}}));
  json concealed = readElsewhere();
  ASSERT_EQ(concealed["items"].size(), 1u);
  EXPECT_EQ(concealed["items"][0],
            json::array({json::array({"org.nspasteboard.ConcealedType", ""}),
                         json::array({"x-kde-passwordManagerHint", "secret"}),
                         json::array({"public.utf8-plain-text", "secret words"}),
                         json::array({"text/plain;charset=utf-8", "secret words"}),
                         json::array({"STRING", "secret words"})}));

  // An empty snapshot written back leaves nobody owning the clipboard.
  pasteboard.clearContents();
  ASSERT_TRUE(pasteboard.writeObjects({}));
  EXPECT_EQ(readElsewhere()["items"], json::array());
}

TEST(RealDesktopPasteboard, NoOwnerIsAnEmptyPasteboard) {
  auto answer = ctl({"pasteboard"});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["items"], json::array());
}

}  // namespace
}  // namespace orvek::testing

int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
