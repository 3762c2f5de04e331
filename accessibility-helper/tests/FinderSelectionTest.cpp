// "finderSelection" over real files in a private folder: reading order (children, then frames
// with row tolerances), limits, refused items, extensions and the container path.
#include <sys/stat.h>

#include <filesystem>

#include "accessibility-helper/FinderSelection.h"
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

struct Item {
  std::string path;
  std::optional<std::array<double, 4>> frame;  // x, y, width, height
};

class FinderSelectionTest : public HelperTest {
 protected:
  std::string file(const std::string& name, const std::string& bytes = "x") {
    auto p = files_ / name;
    writeFile(p, bytes);
    return p.string();
  }

  // A file manager window whose list "view" has the items selected. `childrenAll`: the view's
  // children are every item (in the given child order), else none. Each item's path sits on a
  // child element one level down, as a file: address.
  json finderScene(const std::vector<Item>& items, bool childrenAll, const std::vector<int>& childOrder = {},
                   const std::string& app = "org.gnome.Nautilus") {
    json elements = json::object(), selected = json::array(), kids = json::array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string id = "i" + std::to_string(i), label = "l" + std::to_string(i);
      json attrs = {{"AXRole", "AXCell"}};
      if (items[i].frame) {
        const auto& f = *items[i].frame;
        attrs["AXPosition"] = {{"point", {f[0], f[1]}}};
        attrs["AXSize"] = {{"size", {f[2], f[3]}}};
      }
      elements[id] = {{"attributes", attrs}, {"children", {label}}};
      elements[label] = {{"attributes", {{"AXRole", "AXStaticText"}, {"AXURL", {{"url", "file://" + items[i].path}}}}}};
      selected.push_back({{"element", id}});
    }
    if (childrenAll) {
      if (childOrder.empty())
        for (std::size_t i = 0; i < items.size(); ++i) kids.push_back("i" + std::to_string(i));
      else
        for (int i : childOrder) kids.push_back("i" + std::to_string(i));
    }
    elements["view"] = {{"attributes", {{"AXRole", "AXList"}, {"AXSelectedChildren", selected}}}, {"children", kids}};
    json s = oneAppScene({"view"}, elements);
    s["applications"][0]["bundleIdentifier"] = app;
    return s;
  }

  json ask() { return HelperTest::ask({{"id", "1"}, {"command", "finderSelection"}}); }

  std::vector<std::string> names(const json& answer) {
    std::vector<std::string> out;
    for (const auto& it : answer["data"]["items"]) out.push_back(it["name"]);
    return out;
  }

  std::filesystem::path files_ = [this] {
    auto p = dir_ / "files";
    std::filesystem::create_directories(p);
    return p;
  }();
};

TEST_F(FinderSelectionTest, ItemMetadata) {
  std::string report = file("report.pdf", "12345"), readme = file("README");
  scene(finderScene({{report, {}}, {readme, {}}}, true));
  auto a = ask();
  ASSERT_TRUE(a["ok"]) << a.dump();
  struct stat st {};
  ASSERT_EQ(::lstat(report.c_str(), &st), 0);
  const auto& first = a["data"]["items"][0];
  EXPECT_EQ(first["path"], report);
  EXPECT_EQ(first["name"], "report.pdf");
  EXPECT_EQ(first["parentPath"], files_.string());
  EXPECT_EQ(first["extension"], ".pdf");
  EXPECT_EQ(first["order"], 0);
  EXPECT_EQ(first["size"], 5);
  EXPECT_EQ(first["device"], std::to_string(st.st_dev));
  EXPECT_EQ(first["fileId"], std::to_string(st.st_ino));
  EXPECT_TRUE(first.contains("modifiedAt"));
  EXPECT_EQ(a["data"]["items"][1]["extension"], "");
  EXPECT_EQ(a["data"]["containerPath"], files_.string());
  EXPECT_EQ(a["data"]["windowTitle"], "Doc");
  EXPECT_EQ(a["data"]["applicationPid"], 101);
  EXPECT_TRUE(a["timings"].contains("finderSelectionMs"));
}

TEST_F(FinderSelectionTest, ReadingOrderTable) {
  std::string a = file("a"), b = file("b"), c = file("c");
  using F = std::array<double, 4>;
  struct Case {
    std::string what;
    std::vector<Item> items;
    bool childrenAll;
    std::vector<int> childOrder;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"children order beats frames", {{a, F{0, 0, 40, 40}}, {b, F{100, 0, 40, 40}}, {c, F{200, 0, 40, 40}}}, true, {2, 0, 1}, {"c", "a", "b"}},
      {"one row left to right", {{c, F{200, 0, 40, 40}}, {a, F{0, 0, 40, 40}}, {b, F{100, 0, 40, 40}}}, false, {}, {"a", "b", "c"}},
      {"5 pt apart at 40 high is one row", {{a, F{100, 0, 40, 40}}, {b, F{0, 5, 40, 40}}}, false, {}, {"b", "a"}},
      {"6 pt apart at 10 high is one row", {{a, F{100, 0, 10, 10}}, {b, F{0, 6, 10, 10}}}, false, {}, {"b", "a"}},
      {"9 pt apart at 10 high is two rows", {{a, F{100, 0, 10, 10}}, {b, F{0, 9, 10, 10}}}, false, {}, {"a", "b"}},
      {"left edges within 1 pt keep selection order", {{b, F{0.5, 0, 10, 10}}, {a, F{0, 0, 10, 10}}}, false, {}, {"b", "a"}},
      {"no frame keeps its place", {{c, F{200, 0, 40, 40}}, {b, {}}, {a, F{0, 0, 40, 40}}}, false, {}, {"a", "b", "c"}},
  };
  for (const auto& k : cases) {
    scene(finderScene(k.items, k.childrenAll, k.childOrder));
    EXPECT_EQ(names(ask()), k.expected) << k.what;
  }
}

TEST(FinderReadingOrderTest, RowsAreFormedAgainstTheRowsFirstItem) {
  using R = desktop::CGRect;
  // Each next item is within 8 points of the one before, but the third is 14 below the first.
  std::vector<std::optional<R>> frames = {R{{50, 0}, {10, 10}}, R{{40, 7}, {10, 10}}, R{{0, 14}, {10, 10}}};
  EXPECT_EQ(readingOrder(frames), (std::vector<std::size_t>{1, 0, 2}));
}

TEST_F(FinderSelectionTest, LimitsAndRefusals) {
  std::vector<Item> many;
  for (int i = 0; i < 201; ++i) many.push_back({file("f" + std::to_string(i)), {}});
  scene(finderScene({many.begin(), many.begin() + 200}, true));
  EXPECT_EQ(ask()["data"]["items"].size(), 200u);
  scene(finderScene(many, true));
  EXPECT_EQ(ask()["error"], json({{"code", "selection_too_large"}, {"message", "Voice Actions support up to 200 selected files at once."}}));

  std::filesystem::create_directories(files_ / "Projects");
  std::filesystem::create_symlink(file("target.txt"), files_ / "link.txt");
  struct Case {
    std::string path;
    json error;
  };
  std::vector<Case> cases = {
      {(files_ / "Projects").string(), {{"code", "unsupported_file"}, {"message", "\u201cProjects\u201d is not a regular local file."}}},
      {(files_ / "link.txt").string(), {{"code", "unsupported_file"}, {"message", "\u201clink.txt\u201d is not a regular local file."}}},
      {(files_ / "gone.txt").string(), {{"code", "file_unavailable"}, {"message", "Finder could not read metadata for \u201cgone.txt\u201d."}}},
  };
  for (const auto& c : cases) {
    scene(finderScene({{file("ok.txt"), {}}, {c.path, {}}}, true));
    EXPECT_EQ(ask()["error"], c.error) << c.path;
  }
  json noUrl = finderScene({{file("ok.txt"), {}}}, true);
  noUrl["elements"]["l0"]["attributes"].erase("AXURL");
  scene(noUrl);
  EXPECT_EQ(ask()["error"], json({{"code", "unsupported_file"}, {"message", "One selected Finder item did not expose a local file URL."}}));
  json nothing = finderScene({{file("ok.txt"), {}}}, true);
  nothing["elements"]["view"]["attributes"].erase("AXSelectedChildren");
  scene(nothing);
  EXPECT_EQ(ask()["error"], json({{"code", "selection_unavailable"}, {"message", "Finder did not expose a selected file. Select the files and try again."}}));
  scene(finderScene({{file("ok.txt"), {}}}, true, {}, "org.example.Editor"));
  EXPECT_EQ(ask()["error"], json({{"code", "finder_not_active"}, {"message", "Select files in Finder before starting this Voice Action."}}));
}

TEST_F(FinderSelectionTest, ContainerPathForSeveralFolders) {
  std::filesystem::create_directories(files_ / "x");
  std::filesystem::create_directories(files_ / "y");
  json s = finderScene({{file("x/one.txt"), {}}, {file("y/two.txt"), {}}}, true);
  scene(s);
  EXPECT_FALSE(ask()["data"].contains("containerPath"));
  s["elements"]["view"]["attributes"]["AXFilename"] = files_.string() + "/./x/..";
  scene(s);
  EXPECT_EQ(ask()["data"]["containerPath"], files_.string());
}

}  // namespace
}  // namespace orvek::testing
