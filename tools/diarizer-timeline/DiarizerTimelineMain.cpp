// diarizer-timeline PROBS.npy [--frame-seconds F] [--onset X] [--offset Y] [--onset-pad N]
//                   [--offset-pad N] [--min-on N] [--min-off N] [--activity sigmoids|logits]
//                   [--chunk FIN:TENT | --rebuild] [--finalize]
//
// Feeds float32 probabilities [frames, speakers] to a DiarizerTimeline: per chunk FIN rows as
// finalized and the next TENT rows as tentative (default: one chunk of every row), or all of
// them at once with --rebuild. Standard output, one JSON object per line:
//   {"update":k,"finalized":[segment...],"tentative":[segment...]}       per chunk
//   {"speaker":s,"finalized":[segment...]}                               per slot, last
// with segments {"speaker":s,"start":f,"end":f,"activity":a} (frames; end exclusive).
// Failures exit 1 (2 for a usage error), with the reason on standard error.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "speech/diarization/DiarizerTimeline.h"
#include "tools/coreml/Npy.h"
#include "tools/diarizer-timeline/TimelineFlags.h"

namespace {

using namespace kelmora;

// Prints the problem with the option summary and ends the process with status 2 from wherever it
// is called, without passing through main's catch. Callers rely on its not returning: run(), for
// instance, goes on to cut the --chunk value at a colon that must exist.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "diarizer-timeline: %s\nusage: diarizer-timeline PROBS.npy [--frame-seconds F] [--onset X] [--offset Y]\n"
               "  [--onset-pad N] [--offset-pad N] [--min-on N] [--min-off N] [--activity sigmoids|logits]\n"
               "  [--chunk FIN:TENT | --rebuild] [--finalize]\n",
               problem.c_str());
  std::exit(2);
}

template <class T>
T number(const std::string& option, const std::string& text) {
  return tools::parseNumber<T>(option, text, usage);
}

// Goes through the shortest decimal text that reads back as the same float, so that 0.1f prints as
// 0.1 and not as 0.10000000149011612, which plain widening to double would give.
double shortest(float v) {
  char text[48];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

std::string line(const nlohmann::ordered_json& j) {
  // Segment objects keep their key order when printed.
  return j.dump();
}

nlohmann::ordered_json orderedSegments(const std::vector<DiarizerSegment>& list) {
  // Starting as an array makes an empty list print as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    nlohmann::ordered_json j;
    j["speaker"] = s.speakerIndex;
    j["start"] = s.startFrame;
    j["end"] = s.endFrame;
    j["activity"] = shortest(s.activity);
    out.push_back(j);
  }
  return out;
}

int run(int argc, char** argv) {
  std::optional<std::string> path;
  // The speaker count of 1 only holds the place until the file's second dimension is known.
  DiarizerTimelineConfig config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
  std::optional<std::pair<std::int64_t, std::int64_t>> chunk;
  bool rebuild = false, finalize = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i, so the loop doesn't meet the value again as an argument. It takes whatever comes
    // next: "--chunk --rebuild" reads "--rebuild" as the chunk and fails for want of a colon.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--frame-seconds") config.frameDurationSeconds = number<float>(a, value());
    else if (tools::parseTimelineFlag(a, value, config, usage)) continue;
    else if (a == "--chunk") {
      const auto v = value();
      const auto colon = v.find(':');
      if (colon == std::string::npos) usage("--chunk takes FIN:TENT");
      chunk = {number<std::int64_t>(a, v.substr(0, colon)), number<std::int64_t>(a, v.substr(colon + 1))};
      // The chunk loop advances by FIN rows and stops at a chunk that finalizes none, so a FIN of
      // 0 would leave the rest of the file unread.
      if (chunk->first < 1 || chunk->second < 0) usage("--chunk needs FIN of at least 1 and TENT of at least 0");
    } else if (a == "--rebuild") rebuild = true;
    else if (a == "--finalize") finalize = true;
    else if (a.rfind("--", 0) == 0) usage("unknown option " + a);
    else if (!path) path = a;
    else usage("more than one probability file");
  }
  if (!path) usage("no probability file given");
  if (rebuild && chunk) usage("--chunk and --rebuild exclude each other");
  const auto npy = coreml::tools::readNpy(*path);
  if (npy.descr != "<f4" || npy.shape.size() != 2 || npy.shape[1] < 1)
    throw std::runtime_error("PROBS.npy must hold float32 values of shape [frames, speakers]");
  const std::int64_t frames = npy.shape[0], n = npy.shape[1];
  config.numSpeakers = n;
  // Dividing the byte count avoids the overflow that multiplying an untested shape could cause:
  // [3, 2] needs 24 bytes, and 24 / 4 / 2 = 3 rows. Once this holds, frames * n is bounded by the
  // data really present and the copy below stays inside it.
  if (frames < 0 || npy.data.size() / sizeof(float) / static_cast<std::size_t>(n) < static_cast<std::size_t>(frames))
    throw std::runtime_error("PROBS.npy holds fewer values than its shape");
  std::vector<float> all(static_cast<std::size_t>(frames * n));
  std::memcpy(all.data(), npy.data.data(), all.size() * sizeof(float));

  DiarizerTimeline timeline(config);
  if (rebuild) {
    timeline.rebuild(all, {}, false, finalize);
  } else {
    const std::int64_t fin = chunk ? chunk->first : std::max<std::int64_t>(frames, 1);
    const std::int64_t tent = chunk ? chunk->second : 0;
    std::int64_t k = 0;
    // Only finalized rows move `at`, so tentative rows come again in the next chunk as finalized
    // ones. With 23 frames and --chunk 10:5 the chunks hold 10+5, 10+3 and 3+0 rows. The second
    // half of the condition gives an empty file one empty update, so there is still an "update"
    // line.
    for (std::int64_t at = 0; at < frames || (k == 0 && frames == 0); ++k) {
      const std::int64_t f = std::min(fin, frames - at), t = std::min(tent, frames - at - f);
      DiarizerChunkResult c;
      c.startFrame = at;
      c.finalizedFrameCount = f;
      c.tentativeFrameCount = t;
      c.finalizedPredictions.assign(all.begin() + at * n, all.begin() + (at + f) * n);
      c.tentativePredictions.assign(all.begin() + (at + f) * n, all.begin() + (at + f + t) * n);
      const auto update = timeline.addChunk(c);
      nlohmann::ordered_json j;
      j["update"] = k;
      j["finalized"] = orderedSegments(update.finalizedSegments);
      j["tentative"] = orderedSegments(update.tentativeSegments);
      std::cout << line(j) << "\n";
      at += f;
      if (f == 0) break;
    }
    // Comes after the last chunk and before the speaker table is read; the rebuild branch hands
    // the same flag to rebuild() instead.
    if (finalize) timeline.finalize();
  }
  const auto table = timeline.speakers();
  // Goes by slot number and not by the table's entries, so a speaker without an entry still gets a
  // line, with an empty list.
  for (std::int64_t s = 0; s < n; ++s) {
    nlohmann::ordered_json j;
    j["speaker"] = s;
    auto it = table.find(s);
    j["finalized"] = orderedSegments(it == table.end() ? std::vector<DiarizerSegment>{} : it->second->finalizedSegments());
    std::cout << line(j) << "\n";
  }
  // Flushing first lets a failed write of buffered output show in the stream state, and so in the
  // exit status.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "diarizer-timeline: %s\n", error.what());
    return 1;
  }
}
