// Text recognition of a 1920x1080 screen image of text: the helper's recogniser (decode, white
// margin, Tesseract with its engine kept between calls) against the `tesseract` command on the
// same padded image, in the same run. The command's time includes its start and model load,
// which the helper pays once per language set.
//
//   desktop_ocr_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <leptonica/allheaders.h>

#include "accessibility-helper/TextRecognition.h"

extern char** environ;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

struct Images {
  std::string png;           // the screen image
  std::filesystem::path padded;  // the same with its white 24-pixel margin, as a file
};

const Images& images() {
  static Images im = [] {
    static const char* words[] = {"screen", "text", "recognition", "window", "settings", "open",
                                  "file", "report", "meeting", "notes", "project", "update"};
    std::mt19937 random(7);
    L_BMF* font = bmfCreate(nullptr, 8);
    PIX* pix = pixCreate(kWidth, kHeight, 32);
    pixSetAllArbitrary(pix, 0xFFFFFF00);
    for (int y = 40; y < kHeight - 10; y += 40) {
      for (int column = 0; column < 2; ++column) {
        std::string line;
        for (int w = 0; w < 6; ++w) line += std::string(w ? " " : "") + words[random() % 12];
        l_int32 width = 0, overflow = 0;
        pixSetTextline(pix, font, line.c_str(), 0x00000000, 40 + column * 960, y, &width, &overflow);
      }
    }
    Images out;
    l_uint8* data = nullptr;
    size_t size = 0;
    pixWriteMem(&data, &size, pix, IFF_PNG);
    out.png.assign(reinterpret_cast<char*>(data), size);
    lept_free(data);
    char dir[] = "/tmp/orvek-ocr-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    out.padded = std::filesystem::path(dir) / "padded.png";
    static char folder[sizeof dir];
    std::copy(dir, dir + sizeof dir, folder);
    std::atexit([] { std::filesystem::remove_all(folder); });
    PIX* padded = pixAddBlackOrWhiteBorder(pix, 24, 24, 24, 24, L_GET_WHITE_VAL);
    pixWrite(out.padded.c_str(), padded, IFF_PNG);
    pixDestroy(&padded);
    pixDestroy(&pix);
    bmfDestroy(&font);
    return out;
  }();
  return im;
}

void BM_Ocr_Helper(benchmark::State& state) {
  const auto& im = images();
  orvek::recogniseText(im.png, {"en"}, false);  // the engine is made once
  std::size_t lines = 0;
  for (auto _ : state) lines = orvek::recogniseText(im.png, {"en"}, false).size();
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Ocr_Helper)->Name("BM_Ocr/helper/1920x1080")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ocr_TesseractCommand(benchmark::State& state) {
  const auto& im = images();
  std::string input = im.padded.string(), output = (im.padded.parent_path() / "out").string();
  for (auto _ : state) {
    const char* argv[] = {"tesseract", input.c_str(), output.c_str(), "-l", "eng", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "tesseract", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("the tesseract command is not installed");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_Ocr_TesseractCommand)->Name("BM_Ocr/tesseractCommand/1920x1080")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
