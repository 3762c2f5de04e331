// stream-diarize AUDIO --model lseend|sortformer [--variant NAME] [--models DIR] [--model-path PATH]
//                [--step-seconds S | --complete] [--finalize] [--enroll NAME=CLIP ...]
//                [--overwrite-names] [--onset X] [--offset Y] [--onset-pad N] [--offset-pad N]
//                [--min-on N] [--min-off N] [--activity sigmoids|logits] [--debug] [--probs OUT.npy]
//
// Enrols the clips in order, then feeds AUDIO at its own rate in pieces of S seconds (default
// 1) through process(samples:sourceSampleRate:), or in one complete run. Standard output, one
// JSON object per line:
//   {"enrolled":NAME,"speaker":i|null}                                       per clip
//   {"update":k,"startFrame":f,"finalizedFrames":n,"tentativeFrames":m,
//    "finalized":[segment...],"tentative":[segment...]}                      per update
//   {"speaker":i,"name":..,"finalized":[segment...]}                         per slot
//   {"numFramesProcessed":n}                                                 last
// with segments {"speaker":i,"name":..,"start":s,"end":s} in seconds. Models come from the hub
// into DIR (--models), or from a package or bundle at PATH (for LS-EEND with its metadata
// file beside it: PATH's stem + ".json"). Failures exit 1 (2 for usage).

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "speech/diarization-streaming/LSEENDDiarizer.h"
#include "speech/diarization-streaming/SortformerDiarizer.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioFile.h"
#include "speech/infrastructure/AudioPcmBuffer.h"
#include "speech/infrastructure/ModelNames.h"
#include "tools/coreml/Npy.h"
#include "tools/diarizer-timeline/TimelineFlags.h"

namespace {

using namespace kelmora;
namespace fs = std::filesystem;

// Exits at once with status 2 and never returns. run() relies on this: the code after a failed
// check may assume that the check held.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "stream-diarize: %s\nusage: stream-diarize AUDIO --model lseend|sortformer [--variant NAME] [--models DIR]\n"
               "  [--model-path PATH] [--step-seconds S | --complete] [--finalize] [--enroll NAME=CLIP ...]\n"
               "  [--overwrite-names] [--onset X] [--offset Y] [--onset-pad N] [--offset-pad N] [--min-on N]\n"
               "  [--min-off N] [--activity sigmoids|logits] [--debug] [--probs OUT.npy]\n",
               problem.c_str());
  std::exit(2);
}

template <class T>
T number(const std::string& option, const std::string& text) {
  return tools::parseNumber<T>(option, text, usage);
}

// Mono samples with the rate they were recorded at. The two travel together because the diarizer
// is told the rate with each call and no resampling is done here.
struct Audio {
  std::vector<float> samples;
  double sampleRate = 0;
};

// The file at its own rate, channels mixed to mono.
Audio readAudio(const fs::path& path) {
  AudioFile file(path);
  const AudioFormat format = file.processingFormat();
  AudioPcmBuffer buffer(format, 65536);
  Audio audio;
  audio.sampleRate = format.sampleRate;
  // A read of 0 frames marks the end. The buffer is reused, so only the first n frames of each
  // round belong to it.
  while (const std::uint32_t n = file.read(buffer, 65536)) {
    for (std::uint32_t i = 0; i < n; ++i) {
      float sum = 0;
      for (int c = 0; c < int(format.channelCount); ++c) sum += buffer.floatChannelData(c)[i];
      // Dividing by the channel count gives the mean, which keeps the mix within the range of the
      // inputs: 0.4 and 0.2 become 0.3. Mono passes through unchanged.
      audio.samples.push_back(sum / float(format.channelCount));
    }
  }
  return audio;
}

// Keeps float noise out of the JSON: 0.1f becomes the double 0.1 instead of 0.10000000149011612.
double shortest(float v) {
  char text[48];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

// Names come from the timeline's speaker table at the time of printing, not from the segments. A
// slot without a table entry, or with one that has no name, gets null. The input order is kept,
// and an empty list gives an empty array.
nlohmann::ordered_json segments(const std::vector<DiarizerSegment>& list, const DiarizerTimeline& timeline) {
  const auto table = timeline.speakers();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    nlohmann::ordered_json j;
    j["speaker"] = s.speakerIndex;
    const auto it = table.find(s.speakerIndex);
    const auto name = it == table.end() ? std::nullopt : it->second->name();
    j["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    j["start"] = shortest(s.startTime());
    j["end"] = shortest(s.endTime());
    out.push_back(j);
  }
  return out;
}

// Accepts either the library's name for a variant or the short case name, and returns nothing if
// neither matches.
std::optional<ModelNames::Sortformer::Variant> sortformerVariant(const std::string& text) {
  // Indexed by the enum's integer value, so the order must follow the enum and each case needs an
  // entry. The variant with value 1, for example, answers to "fastV2_1". Adding a case means
  // extending this table.
  static const char* cases[] = {"fastV2", "fastV2_1", "balancedV2", "balancedV2_1", "highContextV2", "highContextV2_1"};
  for (auto v : ModelNames::Sortformer::allCases())
    if (text == ModelNames::Sortformer::name(v) || text == cases[int(v)]) return v;
  return std::nullopt;
}

// Checks the arguments, builds one diarizer, enrols the clips, feeds the recording and then prints
// the closing lines. Enrolment and recording go to the same object, so the order of these steps
// matters.
int run(int argc, char** argv) {
  std::optional<std::string> audioPath, model, variant, modelsDir, modelPath, probsPath;
  std::optional<double> stepSeconds;
  bool complete = false, finalize = false, overwrite = false, debug = false;
  std::vector<std::pair<std::string, std::string>> enrolments;
  // The starting values for both model kinds; the timeline flags then change single fields of it.
  DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the loop index past the value it returns. parseTimelineFlag() receives the same
    // function, so its flags consume their values in the same way.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--model") model = value();
    else if (a == "--variant") variant = value();
    else if (a == "--models") modelsDir = value();
    else if (a == "--model-path") modelPath = value();
    else if (a == "--step-seconds") stepSeconds = number<double>(a, value());
    else if (a == "--complete") complete = true;
    else if (a == "--finalize") finalize = true;
    else if (a == "--overwrite-names") overwrite = true;
    else if (a == "--debug") debug = true;
    else if (a == "--probs") probsPath = value();
    else if (a == "--enroll") {
      const auto v = value();
      // Splits at the first "=", so the path may contain more of them but the name may not:
      // "Ann=a=b.wav" gives "Ann" and "a=b.wav". An empty name is refused.
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) usage("--enroll takes NAME=CLIP");
      // A list rather than a map, so the clips keep their order and a name may appear more than
      // once.
      enrolments.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (tools::parseTimelineFlag(a, value, timelineConfig, usage)) continue;
    else if (a.rfind("--", 0) == 0) usage("unknown option " + a);
    else if (!audioPath) audioPath = a;
    else usage("more than one audio file");
  }
  if (!audioPath) usage("no audio file given");
  if (!model) usage("--model is required");
  if (complete && stepSeconds) usage("--step-seconds and --complete exclude each other");
  // Written as a negated condition so that NaN fails too, since NaN > 0 is false. isfinite() rules
  // out infinity, which could not be turned into a sample count.
  if (stepSeconds && !(*stepSeconds > 0 && std::isfinite(*stepSeconds))) usage("--step-seconds must be above 0");
  if (modelsDir && modelPath) usage("--models and --model-path exclude each other");

  std::unique_ptr<Diarizer> diarizer;
  // Non-owning pointers to the object that diarizer owns. They are kept because finalizeSession()
  // is called on the concrete types. Only the one for the chosen model is set.
  SortformerDiarizer* sortformer = nullptr;
  LSEENDDiarizer* lseend = nullptr;
  if (*model == "sortformer") {
    SortformerConfig config = SortformerConfig::defaultConfig();
    if (variant) {
      const auto v = sortformerVariant(*variant);
      if (!v) usage("unknown Sortformer variant " + *variant);
      config = ModelNames::Sortformer::defaultConfiguration(*v);
    }
    // Must follow the choice of variant, which replaces the whole config and would drop this
    // setting.
    config.debugMode = debug;
    auto d = std::make_unique<SortformerDiarizer>(config, timelineConfig);
    if (modelPath) d->initialize(fs::path(*modelPath));
    else
      d->initialize(SortformerModels::loadFromHuggingFace(
          config, modelsDir ? std::optional<fs::path>(*modelsDir) : std::nullopt, coreml::MLComputeUnits::all));
    // Taken before the move, which leaves d empty. The object itself stays where it is, so the
    // pointer remains valid as long as diarizer does.
    sortformer = d.get();
    diarizer = std::move(d);
  } else if (*model == "lseend") {
    auto variantCase = ModelNames::LSEEND::defaultVariant;
    if (variant) {
      // Here the text must be the variant's raw value; unlike the other model there is no table of
      // short names.
      const auto v = ModelNames::LSEEND::variantFromRawValue(*variant);
      if (!v) usage("unknown LS-EEND variant " + *variant);
      variantCase = *v;
    }
    auto d = std::make_unique<LSEENDDiarizer>(coreml::MLComputeUnits::all, timelineConfig);
    if (modelPath) {
      // PATH is the model (bundle or package); its metadata file lies beside it, named like it.
      const fs::path path(*modelPath);
      // For "m/x.mlpackage" the metadata file is "m/x.json". The variant is passed along as well,
      // so with another model than the default one --variant still has to name it.
      d->initialize(LSEENDModelDescriptor(variantCase, path, path.parent_path() / (path.stem().string() + ".json")));
    } else {
      d->initialize(variantCase, modelsDir ? std::optional<fs::path>(*modelsDir) : std::nullopt);
    }
    lseend = d.get();
    diarizer = std::move(d);
  } else {
    // Since this call does not return, diarizer is never null below.
    usage("--model takes lseend or sortformer");
  }

  auto print = [](const nlohmann::ordered_json& j) { std::cout << j.dump() << "\n"; };
  for (const auto& [name, clipPath] : enrolments) {
    const Audio clip = readAudio(clipPath);
    // Each clip is passed at its own rate, which may differ from that of the recording. A clip
    // that yields no speaker is reported as null and the run goes on.
    const auto speaker = diarizer->enrollSpeaker(clip.samples, clip.sampleRate, name, overwrite);
    nlohmann::ordered_json j;
    j["enrolled"] = name;
    j["speaker"] = speaker ? nlohmann::ordered_json(speaker->index()) : nlohmann::ordered_json(nullptr);
    print(j);
  }

  const Audio audio = readAudio(*audioPath);
  // Counts printed updates, not pieces fed. A piece that yields no update leaves no gap in the
  // numbering.
  std::int64_t updates = 0;
  auto printUpdate = [&](const DiarizerTimelineUpdate& u) {
    // Fetched anew for each update, so the names are those known at that moment.
    const auto timeline = diarizer->timeline();
    nlohmann::ordered_json j;
    j["update"] = updates++;
    j["startFrame"] = u.chunkResult.startFrame;
    j["finalizedFrames"] = u.chunkResult.finalizedFrameCount;
    j["tentativeFrames"] = u.chunkResult.tentativeFrameCount;
    j["finalized"] = segments(u.finalizedSegments, *timeline);
    j["tentative"] = segments(u.tentativeSegments, *timeline);
    print(j);
  };
  if (complete) {
    // This path prints no update lines. Its segments appear only in the slot lines further down.
    diarizer->processComplete(audio.samples, audio.sampleRate, std::nullopt, finalize, {});
  } else {
    // Step length in samples, rounded: 1 s at 44100 Hz gives 44100. A tiny step such as 0.00001 s
    // at 16000 Hz rounds to 0, and the minimum of 1 then keeps the loop advancing.
    const auto piece = std::max<std::size_t>(1, std::size_t(std::llround(stepSeconds.value_or(1.0) * audio.sampleRate)));
    // A view without a copy; the pieces below point into audio.samples, which must stay unchanged
    // during the loop.
    const std::span<const float> all(audio.samples);
    // The last piece may be shorter. 100000 samples in steps of 44100 are fed as 44100, 44100 and
    // 11800. An empty recording feeds nothing.
    for (std::size_t at = 0; at < all.size(); at += piece)
      if (auto u = diarizer->process(all.subspan(at, std::min(piece, all.size() - at)), audio.sampleRate)) printUpdate(*u);
    // No update line follows from this. The timeline is read afterwards, so the slot lines show
    // the state after finalizing.
    if (finalize && sortformer) sortformer->finalizeSession();
    if (finalize && lseend) lseend->finalizeSession();
  }

  const auto timeline = diarizer->timeline();
  const auto table = timeline->speakers();
  // With no known speaker count this is 0, and no slot lines are printed.
  const int n = diarizer->numSpeakers().value_or(0);
  // Runs over the slots and not over the table, so a slot without an entry still gets its line,
  // with a null name and an empty list.
  for (int s = 0; s < n; ++s) {
    nlohmann::ordered_json j;
    j["speaker"] = s;
    const auto it = table.find(s);
    const auto name = it == table.end() ? std::nullopt : it->second->name();
    j["name"] = name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr);
    j["finalized"] = segments(it == table.end() ? std::vector<DiarizerSegment>{} : it->second->finalizedSegments(), *timeline);
    print(j);
  }
  nlohmann::ordered_json last;
  last["numFramesProcessed"] = diarizer->numFramesProcessed();
  print(last);
  if (probsPath) {
    const auto probs = timeline->finalizedPredictions();
    coreml::tools::NpyArray npy;
    npy.descr = "<f4";
    // The flat values become one row per frame and one column per speaker: 400 values for 4
    // speakers give the shape 100 by 4. The lower bound of 1 avoids a division by zero when there
    // are no slots.
    npy.shape = {std::int64_t(probs.size()) / std::max(n, 1), n};
    npy.data.resize(probs.size() * sizeof(float));
    // Copies the floats byte for byte, which matches "<f4" on a little-endian machine. The buffer
    // was sized in bytes just before, four for each value.
    std::memcpy(npy.data.data(), probs.data(), npy.data.size());
    coreml::tools::writeNpy(*probsPath, npy);
  }
  // A failed write may only show up at the flush, so the stream is tested after it and decides the
  // exit status.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

// Argument errors also arise inside this try block, but usage() exits directly, so they keep
// status 2. Only exceptions end up as 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stream-diarize: %s\n", error.what());
    return 1;
  }
}
