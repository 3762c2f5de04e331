// "ocr" through the built helper on images the test draws (Leptonica's built-in bitmap font),
// and the arrangement of fragments into lines.
#include <leptonica/allheaders.h>
#include <sys/stat.h>

#include "accessibility-helper/TextRecognition.h"
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

// One text to draw. The tests fill it by position, so {"Hello world", 40, 60} starts 40 pixels
// from the left with its letters standing on row 60, and reordering the fields would change what
// they draw.
struct Line {
  std::string text;
  int x, baseline;  // pixels, origin top left
};

// A white W x H PNG with each line drawn in black.
std::string drawPng(int width, int height, const std::vector<Line>& lines) {
  // The font is made on the first call and kept for the whole run, so later images share it. The
  // null directory selects the built-in font, and no font files need to be installed.
  static L_BMF* font = bmfCreate(nullptr, 14);
  PIX* pix = pixCreate(width, height, 32);
  // A 32-bit Leptonica pixel holds red, green and blue above a lowest byte for alpha. 0xFFFFFF00
  // is therefore white, and the 0x00000000 used for the text is black.
  pixSetAllArbitrary(pix, 0xFFFFFF00);
  for (const auto& l : lines) {
    l_int32 w = 0, overflow = 0;
    // The drawn width and the overflow flag are received but not looked at. A line too long for
    // the image would be cut without an error, so the caller must choose a width that fits.
    pixSetTextline(pix, font, l.text.c_str(), 0x00000000, l.x, l.baseline, &w, &overflow);
  }
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMem(&data, &size, pix, IFF_PNG);
  pixDestroy(&pix);
  // PNG data contains zero bytes, so the string is built with an explicit size. It copies the
  // buffer, which must happen before lept_free releases it.
  std::string bytes(reinterpret_cast<char*>(data), size);
  lept_free(data);
  return bytes;
}

class TextRecognitionTest : public HelperTest {
 protected:
  // Sends one "ocr" request. The given keys are laid over the fixed id and command, so a test
  // names just the keys it is about and can also replace those two.
  json ocr(const json& keys) {
    json r = {{"id", "1"}, {"command", "ocr"}};
    for (const auto& [k, v] : keys.items()) r[k] = v;
    return ask(r);
  }
  // Draws an image into the test's folder and returns its path under dir_. A bare file name would
  // not do as an imagePath: the failures table expects "blank.png" to be refused as a relative
  // path.
  std::string png(const std::string& name, int w, int h, const std::vector<Line>& lines) {
    auto p = dir_ / name;
    writeFile(p, drawPng(w, h, lines));
    return p.string();
  }
};

TEST_F(TextRecognitionTest, TwoLinesWithTheirBoxes) {
  noDesktop();  // needs no accessibility permission
  auto a = ocr({{"imagePath", png("two.png", 600, 200, {{"Hello world", 40, 60}, {"Second line", 200, 150}})}});
  ASSERT_TRUE(a["ok"]) << a.dump();
  EXPECT_EQ(a["data"]["text"], "Hello world\nSecond line");
  EXPECT_EQ(a["data"]["observationCount"], 2);
  EXPECT_TRUE(a["timings"].contains("recognitionMs"));
  const auto& obs = a["data"]["observations"];
  ASSERT_EQ(obs.size(), 2u);
  struct Drawn {
    double x, baseline;
  };
  // Bounds come back as fractions of the image with the origin at the top left, so the drawn
  // pixels are divided by 600 and 200. The first line starts at x 0.067 with its baseline at 0.3,
  // the second at 0.333 and 0.75.
  std::vector<Drawn> drawn = {{40 / 600.0, 60 / 200.0}, {200 / 600.0, 150 / 200.0}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& b = obs[i]["bounds"];
    EXPECT_NEAR(b["x"].get<double>(), drawn[i].x, 0.02) << i;
    // The box holds the baseline, and its glyphs stand above it.
    EXPECT_LT(b["y"].get<double>(), drawn[i].baseline) << i;
    // The bottom edge may end up to 0.02 above the baseline, which is 4 of the 200 pixels, because
    // a recogniser's box need not touch it exactly.
    EXPECT_GT(b["y"].get<double>() + b["height"].get<double>(), drawn[i].baseline - 0.02) << i;
    // The two baselines are 0.45 apart, so a box that had swallowed both lines would exceed this
    // height.
    EXPECT_LT(b["height"].get<double>(), 0.3) << i;
    EXPECT_GT(obs[i]["confidence"].get<double>(), 0.5) << i;
  }
}

TEST_F(TextRecognitionTest, ColumnsAreReadRowByRowAndTheLeftEdgeStaysAtZero) {
  noDesktop();
  std::string encoded;
  {
    // The baselines within a row differ by two pixels, and in the second row the right text stands
    // higher (168 against 170). Sorting by height alone would put "Right two" before "Left two",
    // so this passes only if close heights count as one row.
    auto bytes = drawPng(900, 220, {{"Left one", 20, 60}, {"Right one", 560, 62}, {"Left two", 20, 170}, {"Right two", 560, 168}});
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Base64 turns three bytes into four characters of six bits. A last group of one byte gives
    // two characters and "==", one of two bytes gives three characters and "=".
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      // The cast matters because char may be signed: a byte such as 0x89 would otherwise extend
      // its sign over the higher bits of n.
      std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
      encoded += alphabet[(n >> 18) & 63];
      encoded += alphabet[(n >> 12) & 63];
      encoded += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
      encoded += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
  }
  auto a = ocr({{"imageBase64", encoded}, {"languages", "en-US"}});
  ASSERT_TRUE(a["ok"]) << a.dump();
  EXPECT_EQ(a["data"]["text"], "Left one Right one\nLeft two Right two");

  // Text drawn at x 0 may be given a box that starts slightly outside the image. The answer must
  // not go below zero, and 0.01 allows 5 of the 500 pixels on the other side.
  auto edge = ocr({{"imagePath", png("edge.png", 500, 100, {{"Edge text", 0, 60}})}});
  ASSERT_TRUE(edge["ok"]) << edge.dump();
  EXPECT_EQ(edge["data"]["text"], "Edge text");
  EXPECT_GE(edge["data"]["observations"][0]["bounds"]["x"].get<double>(), 0.0);
  EXPECT_LT(edge["data"]["observations"][0]["bounds"]["x"].get<double>(), 0.01);
}

TEST_F(TextRecognitionTest, FailuresTable) {
  noDesktop();
  std::string blank = png("blank.png", 300, 100, {});
  std::filesystem::create_directories(dir_ / "folder");
  // Opening a pipe for reading waits until somebody writes to it. Nobody does here, so the helper
  // has to turn it down without such an open, or the request would hang.
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writeFile(dir_ / "text.png", "not an image");
  // A PNG header announcing 20000 x 6000 pixels (120 megapixels), with no image data after it.
  writeFile(dir_ / "huge.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x17\x70\x08\x02\0\0\0\0\0\0\0", 33));
  // Three answers cover the bad inputs: no usable key at all, a path that does not lead to a
  // readable image, and base64 that does not give one.
  json invalid = {{"code", "invalid_request"}, {"message", "ocr requires imageBase64 or an absolute imagePath."}};
  json unread = {{"code", "image_unavailable"}, {"message", "The selected screen image could not be read."}};
  json undecoded = {{"code", "image_unavailable"}, {"message", "The in-memory screen image could not be decoded."}};
  struct Case {
    std::string what;
    json keys;
    json error;
  };
  // "aGVsbG8=" is valid base64 for "hello", so that row fails for not being an image, while the
  // same text with a line break is refused too. The long row has 1000004 characters, a multiple of
  // four, so its length is well formed and merely large.
  std::vector<Case> cases = {
      {"blank", {{"imagePath", blank}}, {{"code", "no_text_found"}, {"message", "No readable text was found in that selection. Try a tighter or larger area."}}},
      {"no keys", json::object(), invalid},
      {"relative path", {{"imagePath", "blank.png"}}, invalid},
      {"missing file", {{"imagePath", (dir_ / "missing.png").string()}}, unread},
      {"folder", {{"imagePath", (dir_ / "folder").string()}}, unread},
      {"fifo", {{"imagePath", fifo}}, unread},
      {"not an image", {{"imagePath", (dir_ / "text.png").string()}}, unread},
      {"over 100 megapixels", {{"imagePath", (dir_ / "huge.png").string()}}, unread},
      {"base64 with a line break", {{"imageBase64", "aGVs\nbG8="}}, undecoded},
      {"base64 of text", {{"imageBase64", "aGVsbG8="}}, undecoded},
      {"base64 too long", {{"imageBase64", std::string(1000004, 'A')}}, undecoded},
  };
  for (const auto& c : cases) EXPECT_EQ(ocr(c.keys)["error"], c.error) << c.what;

  // The image is blank, yet the answer is not no_text_found: an unknown language is reported ahead
  // of the missing text.
  auto lang = ocr({{"imagePath", blank}, {"languages", {"xx-YY"}}})["error"];
  EXPECT_EQ(lang["code"], "recognition_failed");
  EXPECT_EQ(lang["message"], "macOS could not recognise text in that selection.");
  EXPECT_EQ(lang["details"]["userInfo"]["language"], "xx-YY");
  for (const char* key : {"visionError", "domain", "code", "userInfo"}) EXPECT_TRUE(lang["details"].contains(key)) << key;
}

TEST(RecognitionAnswerTest, DropsBlankFragmentsRoundsAndClassifies) {
  // Boxes are x, y, width and height with y measured from the bottom. "hello" and "world" have
  // centres at 0.87 and 0.85 and so share a line, where the left edge puts "hello" first although
  // it comes later in the list.
  std::vector<RecognisedText> fragments = {
      {"world", 0.5, {0.5, 0.8, 0.2, 0.1}},
      {"", 0.9, {0.0, 0.5, 0.2, 0.1}},
      {"hello", 0.99996, {0.1, 0.82, 0.2, 0.1}},
      {"jo@example.com", 0.7, {0.1, 0.1, 0.5, 0.1}},
  };
  json d = recognitionAnswer(fragments);
  EXPECT_EQ(d["text"], "hello world\njo@example.com");
  EXPECT_EQ(d["observationCount"], 3);
  // The blank fragment's 0.9 is left out: (0.5 + 0.99996 + 0.7) / 3 is 0.73332, cut to four
  // places. Counting it would give about 0.775.
  EXPECT_EQ(d["averageConfidence"], 0.7333);
  ASSERT_EQ(d["observations"].size(), 3u);
  // The observations keep the order of the input, unlike the text, so index 1 is "hello". Its
  // 0.99996 is answered as 0.9999, where rounding to the nearest would claim a full 1.
  EXPECT_EQ(d["observations"][1]["confidence"], 0.9999);
  EXPECT_EQ(d["observations"][2]["sensitiveKind"], "email");
  EXPECT_EQ(d["observations"][2]["text"], "jo@example.com");
  EXPECT_FALSE(d["observations"][0].contains("sensitiveKind"));
  EXPECT_NEAR(d["observations"][0]["bounds"]["y"].get<double>(), 0.1, 1e-9);  // 1 - (0.8 + 0.1)
  // When no fragment is left after the blank ones are dropped, the function throws instead of
  // answering with empty text.
  EXPECT_THROW(recognitionAnswer({{"", 0.5, {}}}), std::exception);
}

TEST(ArrangeRecognisedTextTest, LinesByCentreThenLeftEdge) {
  // Each fragment is within 0.85 heights of the one before, but the third is not within that of
  // the line's first: it opens a line of its own.
  std::vector<RecognisedText> f = {
      {"b", 1, {0.5, 0.50, 0.1, 0.1}}, {"a", 1, {0.1, 0.45, 0.1, 0.1}}, {"c", 1, {0.3, 0.40, 0.1, 0.1}}};
  // The centres of b, a and c are 0.55, 0.50 and 0.45, and the limit is 0.85 x 0.1 = 0.085. From
  // b, a is 0.05 away and joins; c is 0.10 away and does not.
  EXPECT_EQ(arrangeRecognisedText(f), "a b\nc");
  EXPECT_EQ(arrangeRecognisedText({}), "");
}

}  // namespace
}  // namespace orvek::testing
