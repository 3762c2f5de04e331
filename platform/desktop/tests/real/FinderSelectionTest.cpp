// "finderSelection" through the built helper on a real GTK application that calls itself a file
// manager: the probe lists the files of a folder as selected rows of links to them, and the
// helper answers them in row order with their lstat metadata. The same probe under its own
// identifier is not a file manager.
#include <sys/stat.h>

#include "platform/desktop/tests/real/RealDesktop.h"
#include "platform/testing/TempDir.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

TEST(RealDesktopFinderSelection, ListsTheSelectedFilesOfTheFileManager) {
  TempDir dir;
  writeFile(dir / "a report.pdf", "pdf bytes");
  writeFile(dir / "b notes", "no extension");
  writeFile(dir / "c \u00e9t\u00e9.txt", "summer");
  Probe probe({"--files", dir.path().string(), "--app-id", "org.gnome.Nautilus"});
  ASSERT_GT(probe.pid(), 0);
  json answer = ask({{{"id", "f"}, {"command", "finderSelection"}}}).at(0);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const json& data = answer["data"];
  EXPECT_EQ(data["applicationPid"], probe.pid());
  EXPECT_EQ(data["windowTitle"], "Orvek Probe");
  EXPECT_EQ(data["containerPath"], dir.path().string());
  ASSERT_EQ(data["items"].size(), 3u);
  const char* const names[] = {"a report.pdf", "b notes", "c \u00e9t\u00e9.txt"};
  const char* const extensions[] = {".pdf", "", ".txt"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const json& item = data["items"][i];
    std::string path = (dir / names[i]).string();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(item["path"], path);
    EXPECT_EQ(item["name"], names[i]);
    EXPECT_EQ(item["parentPath"], dir.path().string());
    EXPECT_EQ(item["extension"], extensions[i]);
    EXPECT_EQ(item["order"], i);
    EXPECT_EQ(item["size"], st.st_size);
    EXPECT_EQ(item["device"], std::to_string(st.st_dev));
    EXPECT_EQ(item["fileId"], std::to_string(st.st_ino));
    EXPECT_TRUE(item.contains("modifiedAt"));
  }
}

TEST(RealDesktopFinderSelection, AFolderAmongTheSelectionIsRefused) {
  TempDir dir;
  writeFile(dir / "file.txt", "x");
  std::filesystem::create_directory(dir / "Projects");
  Probe probe({"--files", dir.path().string(), "--app-id", "org.gnome.Nautilus"});
  ASSERT_GT(probe.pid(), 0);
  json answer = ask({{{"id", "f"}, {"command", "finderSelection"}}}).at(0);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"]["code"], "unsupported_file");
  EXPECT_EQ(answer["error"]["message"], "\u201cProjects\u201d is not a regular local file.");
}

TEST(RealDesktopFinderSelection, AnotherApplicationIsNotTheFileManager) {
  TempDir dir;
  writeFile(dir / "file.txt", "x");
  Probe probe({"--files", dir.path().string()});
  ASSERT_GT(probe.pid(), 0);
  json answer = ask({{{"id", "f"}, {"command", "finderSelection"}}}).at(0);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"]["code"], "finder_not_active");
}

}  // namespace
}  // namespace orvek::testing

int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
