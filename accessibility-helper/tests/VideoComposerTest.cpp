// The video composer on clips made by the ffmpeg command, checked with ffprobe.
#include <sys/stat.h>

#include <cmath>
#include <memory>

#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

// What one run of the composer leaves to check. Standard output is not kept, because compose()
// already expects it to be empty.
struct Result {
  int status;
  std::string standardError;
};

// Runs a program to its end and returns its standard output with a newline after every line. The
// output is read to the end before the wait, so a program that prints a lot cannot block on a full
// pipe while this side waits for it. The exit status is stored only if the caller passes a place
// for it.
std::string runTool(const std::string& program, const std::vector<std::string>& args, int* status = nullptr) {
  Subprocess p(program, args);
  p.closeInput();
  std::string out;
  for (const auto& l : p.readAllLines()) out += l + "\n";
  int s = p.wait();
  if (status) *status = s;
  return out;
}

// The source clips are costly to make, so one static folder holds them for the whole suite. Each
// test gets its own dir_ for outputs. Tests must not write into the clips folder, since the others
// read the same files.
class VideoComposerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new TempDir();
    const std::vector<std::string> common = {"-hide_banner", "-loglevel", "error", "-y"};
    // The output path goes last because ffmpeg applies options to the file named after them. "-y"
    // in the common part keeps it from asking about an existing file, which could not be answered
    // with the input closed.
    auto make = [&](const std::string& name, std::vector<std::string> args) {
      std::vector<std::string> all = common;
      all.insert(all.end(), args.begin(), args.end());
      all.push_back((clips_->path() / name).string());
      int status = 0;
      runTool("/usr/bin/ffmpeg", all, &status);
      ASSERT_EQ(status, 0) << name;
    };
    auto video = [](const std::string& size) {
      return std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10:duration=1"};
    };
    std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1"};
    // The test picture is generated as RGB. Naming yuv420p fixes the common 4:2:0 format for the
    // clips instead of leaving the choice to the encoder.
    std::vector<std::string> h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
      std::vector<std::string> out;
      for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
      return out;
    };
    // The clips are one second long, so the tests can read a duration as a number of segments.
    // They differ in one respect at a time: video.mov lacks sound, audio.mov lacks a picture and
    // large.mov has another frame size.
    make("av.mov", join({video("64x48"), tone, h264, {"-c:a", "aac", "-shortest"}}));
    make("video.mov", join({video("64x48"), h264}));
    make("audio.mov", join({tone, {"-c:a", "aac"}}));
    make("large.mov", join({video("96x64"), tone, h264, {"-c:a", "aac", "-shortest"}}));
    // Copies the streams of av.mov and adds just the rotation tag, so av.mov has to exist by now.
    make("rotated.mov", {"-i", (clips_->path() / "av.mov").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    writeFile(clips_->path() / "text.mov", "not a movie");
  }
  static void TearDownTestSuite() { delete clips_; }

  std::string clip(const std::string& name) const { return (clips_->path() / name).string(); }
  std::string out(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the composer with the output path first and the inputs in playing order, then collects
  // its status and error text.
  Result compose(const std::string& output, const std::vector<std::string>& inputs) {
    std::vector<std::string> args = {"--compose-video", output};
    args.insert(args.end(), inputs.begin(), inputs.end());
    Subprocess p(kAccessibilityHelper, args);
    p.closeInput();
    EXPECT_TRUE(p.readAllLines().empty());  // nothing on standard output
    Result r;
    r.status = p.wait();
    r.standardError = p.standardError();
    return r;
  }

  json probe(const std::string& path) {
    return json::parse(runTool("/usr/bin/ffprobe",
                               {"-v", "error", "-show_streams", "-show_format", "-of", "json", path}));
  }
  // Returns the first stream of the given type, or null if the file has none. A test that expects
  // the stream should check this before reading from it.
  static json stream(const json& probed, const std::string& type) {
    for (const auto& s : probed["streams"])
      if (s["codec_type"] == type) return s;
    return nullptr;
  }
  // ffprobe writes times as JSON strings, such as "2.000000", so they are parsed and not read as
  // numbers.
  static double number(const json& v) { return std::stod(v.get<std::string>()); }

  static TempDir* clips_;
  TempDir dir_;
};

TempDir* VideoComposerTest::clips_ = nullptr;

TEST_F(VideoComposerTest, MiddleSegmentWithoutVideoIsSkipped) {
  auto r = compose(out("m.mov"), {clip("av.mov"), clip("audio.mov"), clip("av.mov")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.standardError, "");
  json p = probe(out("m.mov"));
  // Two clips of one second give 2.0. Had the sound of audio.mov been taken along, the audio below
  // would last about 3 seconds.
  EXPECT_NEAR(number(p["format"]["duration"]), 2.0, 0.05);
  EXPECT_EQ(stream(p, "video")["codec_name"], "h264");
  EXPECT_NEAR(number(stream(p, "audio")["duration"]), 2.0, 0.1);
}

TEST_F(VideoComposerTest, FirstWithoutAudioStartsTheAudioAtTheSecond) {
  auto r = compose(out("a.mov"), {clip("video.mov"), clip("av.mov")});
  EXPECT_EQ(r.status, 0);
  json audio = stream(probe(out("a.mov")), "audio");
  ASSERT_FALSE(audio.is_null());
  // The first clip is one second of silent video, so the sound has to begin at 1.0. A start at 0
  // would play it against the wrong pictures.
  EXPECT_NEAR(number(audio["start_time"]), 1.0, 0.05);
}

TEST_F(VideoComposerTest, FirstSegmentsRotationIsKeptAlsoWhenReencoding) {
  // The second clip decides the path: av.mov matches the first in size, while large.mov does not
  // and needs encoding again. Both runs write r.mov, so the second also replaces the first one's
  // output.
  for (const std::string& second : {std::string("av.mov"), std::string("large.mov")}) {
    auto r = compose(out("r.mov"), {clip("rotated.mov"), clip(second)});
    EXPECT_EQ(r.status, 0) << second;
    json video = stream(probe(out("r.mov")), "video");
    ASSERT_TRUE(video.contains("side_data_list")) << second;
    // The sign of the rotation depends on the direction in which it is counted, so just the
    // quarter turn is compared.
    EXPECT_EQ(std::abs(video["side_data_list"][0]["rotation"].get<int>()), 90) << second;
  }
}

TEST_F(VideoComposerTest, MismatchedSizesAreReencodedAtTheFirstSize) {
  writeFile(dir_ / "x.mov", "old content");  // an existing output is replaced
  auto r = compose(out("x.mov"), {clip("av.mov"), clip("large.mov"), clip("video.mov")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.standardError, "");
  json p = probe(out("x.mov"));
  json video = stream(p, "video");
  EXPECT_EQ(video["codec_name"], "h264");
  // The first input is 64x48 and the second 96x64, so the first decides the size, not the largest.
  // The three seconds include the last clip, which has no sound.
  EXPECT_EQ(video["width"], 64);
  EXPECT_EQ(video["height"], 48);
  EXPECT_NEAR(number(p["format"]["duration"]), 3.0, 0.15);
  EXPECT_EQ(stream(p, "audio")["codec_name"], "aac");
}

TEST_F(VideoComposerTest, NothingUsable) {
  writeFile(dir_ / "keep.mov", "old content");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.mov").c_str(), 0600), 0);  // never opened: it would block
  // Each input fails in its own way. The "concat:" text would be a working ffmpeg address joining
  // two good clips, so its rejection shows that inputs are taken as file names.
  auto r = compose(out("keep.mov"), {out("missing.mov"), clip("audio.mov"), clip("text.mov"),
                                     "concat:" + clip("av.mov") + "|" + clip("av.mov"),
                                     out("fifo.mov"), dir_.path().string()});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.standardError, "No usable recording segments were found.\n");
  // A run that finds nothing to compose must leave an existing output as it was.
  EXPECT_EQ(readFile(dir_ / "keep.mov"), "old content");
}

TEST_F(VideoComposerTest, OutputThatIsAnInputOrAFolderIsRefused) {
  // A private copy serves as the input, because a composer that did overwrite it would spoil the
  // shared clip for the other tests.
  writeFile(dir_ / "in.mov", readFile(clip("av.mov")));
  ::symlink((dir_ / "in.mov").c_str(), (dir_ / "link.mov").c_str());
  // The link has a different path from the input but leads to the same file, so comparing the
  // paths as text would not catch it.
  for (const std::string& output : {out("in.mov"), out("link.mov"), dir_.path().string()}) {
    auto r = compose(output, {out("in.mov"), clip("av.mov")});
    EXPECT_EQ(r.status, 2) << output;
    EXPECT_EQ(r.standardError, "The output must be a file path that is not one of the inputs.\n");
  }
  EXPECT_EQ(readFile(dir_ / "in.mov"), readFile(clip("av.mov")));
  // Only the movie is left beside the inputs: no temporary files.
  auto r = compose(out("ok.mov"), {out("in.mov")});
  EXPECT_EQ(r.status, 0);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++entries;
  // The three entries are in.mov, link.mov and ok.mov. The iterator does not list the folder
  // itself or its parent.
  EXPECT_EQ(entries, 3);
}

}  // namespace
}  // namespace orvek::testing
