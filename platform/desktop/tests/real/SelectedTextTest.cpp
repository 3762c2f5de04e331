// "selection" through the built helper on a real GTK application: the copy keystroke brings the
// text view's selected substring, and the earlier clipboard is back afterwards; in a terminal
// the PRIMARY selection is read and the clipboard is never touched.
#include "platform/desktop/Desktop.h"
#include "platform/desktop/tests/real/RealDesktop.h"
// Last: the X headers define macros (None, Bool) that clash with the test headers.
#include "platform/desktop/tests/real/ClipboardOwner.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

const ClipboardOwner::Types kEarlier = {{"UTF8_STRING", "earlier words"},
                                        {"text/html", "<b>earlier</b>"}};

void expectEarlierClipboard() {
  auto items = desktop::NSPasteboard::general().pasteboardItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].dataForType(desktop::NSPasteboardTypeString), "earlier words");
  EXPECT_EQ(items[0].dataForType("text/html"), "<b>earlier</b>");
}

TEST(RealDesktopSelectedText, CopiesTheSelectedSubstringAndPutsTheClipboardBack) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  ClipboardOwner earlier(kEarlier);
  ASSERT_TRUE(earlier.owned());
  ASSERT_TRUE(focusOn(probe, "Notes", "notes"));
  Helper helper;
  json answer = helper.ask({{"command", "selection"}, {"applicationPid", probe.pid()}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["data"], json({{"found", true}, {"text", "quick"}, {"applicationPid", probe.pid()}}));
  expectEarlierClipboard();

  // Nothing selected in the entry: the marker stays, the answer is "found": false.
  ASSERT_TRUE(focusOn(probe, "Entry", "entry"));
  answer = helper.ask({{"command", "selection"}});
  EXPECT_EQ(answer["data"], json({{"found", false}, {"applicationPid", probe.pid()}}));
  expectEarlierClipboard();
}

TEST(RealDesktopSelectedText, ATerminalGivesItsPrimarySelectionWithoutAKeystroke) {
  Probe probe({"--app-id", "org.gnome.Terminal"});
  ASSERT_GT(probe.pid(), 0);
  ClipboardOwner earlier(kEarlier);
  ASSERT_TRUE(earlier.owned());
  ASSERT_TRUE(focusOn(probe, "Notes", "notes"));
  auto pasteboard = desktop::NSPasteboard::general();
  long before = pasteboard.changeCount();
  Helper helper;
  json answer = helper.ask({{"command", "selection"}, {"applicationPid", probe.pid()}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["data"], json({{"found", true}, {"text", "quick"}, {"applicationPid", probe.pid()}}));
  // No copy and no restore: the clipboard never changed owner.
  EXPECT_EQ(pasteboard.changeCount(), before);
  expectEarlierClipboard();
}

}  // namespace
}  // namespace orvek::testing

int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
