// stream-transcribe [--engine sliding] [--source microphone|system] [--preset streaming|default]
//                   [--vocabulary FILE] [--buffer-ms N] [--realtime]
//                   [--commit-marks CHARS [--commit-timeout S]] [--models-root DIR] WAV
//
// Feeds a recording, in buffers of N milliseconds (default 100) in the file's own format, to a
// sliding-window recognizer of a streaming session, as a live source would. Standard output,
// one JSON object per line:
//   {"event":"update","text":...,"confirmed":b,"confidence":c,"audioMs":n}   per decoded window
//   {"event":"final","text":...,"audioMs":n,"processingMs":n}                  last
//   {"event":"commit","committed":...,"ghost":...,"reason":...|null}        with --commit-marks
// audioMs is the audio fed so far. With --commit-marks each window's text goes through a
// punctuation commit layer (each character of CHARS a mark; ghost text committed after S
// seconds without a new window when --commit-timeout is given, and at the end of the recording);
// the layer's partial text is its uncommitted ghost text followed by the new window's text. --realtime waits each buffer's duration before the next.
// The models live in DIR/parakeet-tdt-0.6b-v3 (default: the model cache) and are fetched when
// missing. --vocabulary corrects confirmed windows toward the terms of FILE (".json": a JSON
// vocabulary with its token ids; otherwise one "term: alias, alias" a line) with the CTC models
// of DIR/parakeet-ctc-110m-coreml (default: the model cache). Logs go to standard error; any failure exits 1 (2 for a usage error).

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <atomic>
#include <mutex>

#include "speech/infrastructure/AudioFile.h"
#include "speech/streaming/PunctuationCommitLayer.h"
#include "speech/streaming/SlidingWindowAsrSession.h"
#include "speech/vocabulary/VocabularyText.h"
#include "speech/vocabulary/CtcTokenizer.h"

namespace {

namespace fs = std::filesystem;
using namespace kelmora;

struct Options {
  AudioSource source = AudioSource::microphone;
  SlidingWindowAsrConfig config = SlidingWindowAsrConfig::streaming();
  double bufferMs = 100;
  bool realtime = false;
  std::optional<fs::path> modelsRoot;
  std::optional<fs::path> vocabulary;
  std::optional<std::string> commitMarks;
  std::optional<double> commitTimeout;
  std::optional<fs::path> audio;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "stream-transcribe: %s\nusage: stream-transcribe [--engine sliding] [--source microphone|system]\n"
               "  [--preset streaming|default] [--vocabulary FILE] [--buffer-ms N] [--realtime]\n"
               "  [--commit-marks CHARS [--commit-timeout S]] [--models-root DIR] WAV\n",
               problem.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--engine") {
      if (value() != "sliding") usage("this build's engine is 'sliding'");
    } else if (a == "--source") {
      const auto v = value();
      if (v == "microphone") o.source = AudioSource::microphone;
      else if (v == "system") o.source = AudioSource::system;
      else usage("--source is microphone or system");
    } else if (a == "--preset") {
      const auto v = value();
      if (v == "streaming") o.config = SlidingWindowAsrConfig::streaming();
      else if (v == "default") o.config = SlidingWindowAsrConfig::defaultConfig();
      else usage("--preset is streaming or default");
    } else if (a == "--buffer-ms") {
      const auto v = value();
      double ms = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      if (ec != std::errc() || end != v.data() + v.size() || !(ms >= 1 && ms <= 60000))
        usage("--buffer-ms needs a number of milliseconds, 1 to 60000");
      o.bufferMs = ms;
    } else if (a == "--vocabulary") {
      o.vocabulary = value();
    } else if (a == "--commit-marks") {
      o.commitMarks = value();
    } else if (a == "--commit-timeout") {
      const auto v = value();
      double seconds = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (ec != std::errc() || end != v.data() + v.size() || !(seconds >= 0 && seconds <= 3600))
        usage("--commit-timeout needs a number of seconds, 0 to 3600");
      o.commitTimeout = seconds;
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--models-root") {
      o.modelsRoot = value();
    } else if (!a.empty() && a[0] == '-') {
      usage("unknown option " + a);
    } else if (o.audio) {
      usage("give one recording");
    } else {
      o.audio = a;
    }
  }
  if (!o.audio) usage("give a recording");
  if (o.commitTimeout && !o.commitMarks) usage("--commit-timeout needs --commit-marks");
  return o;
}

void emit(const nlohmann::json& line) {
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  std::cout << line.dump() << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    const auto started = std::chrono::steady_clock::now();
    AudioFile file(*o.audio);
    const auto format = file.processingFormat();
    const auto frames = static_cast<std::uint32_t>(std::max(1.0, std::round(format.sampleRate * o.bufferMs / 1000.0)));

    std::optional<fs::path> folder;
    if (o.modelsRoot) folder = *o.modelsRoot / "parakeet-tdt-0.6b-v3";
    SlidingWindowAsrSession session(folder);
    auto stream = session.createStream(o.source, o.config);
    if (o.vocabulary) {
      const auto variant = CtcModelVariant::ctc110m;
      const fs::path ctcFolder =
          o.modelsRoot ? *o.modelsRoot / CtcModelVariantInfo::folderName(variant) : CtcModels::defaultCacheDirectory(variant);
      const auto ctcModels = CtcModels::downloadAndLoad(ctcFolder, variant);
      const auto vocabulary = o.vocabulary->extension() == ".json"
                                  ? CustomVocabularyContext::load(*o.vocabulary)
                                  : CustomVocabularyContext::withCtcTokens(
                                        CustomVocabularyContext::loadFromSimpleFormat(*o.vocabulary),
                                        *CtcTokenizer::load(ctcFolder));
      stream->configureVocabularyBoosting(vocabulary, ctcModels, std::nullopt, ctcFolder);
    }
    auto updates = stream->transcriptionUpdates();
    std::atomic<std::int64_t> fedFrames{0};
    auto audioMs = [&] { return std::llround(double(fedFrames.load()) * 1000.0 / format.sampleRate); };
    std::unique_ptr<PunctuationCommitLayer> commits;
    std::mutex ghostMutex;
    std::string ghost;
    if (o.commitMarks) {
      std::set<std::string> marks;
      for (const auto& c : vocabtext::graphemes(*o.commitMarks)) marks.insert(c);
      commits = std::make_unique<PunctuationCommitLayer>(o.commitTimeout.value_or(0), marks, o.commitTimeout.has_value());
      commits->setUpdateCallback([&ghostMutex, &ghost](const CommitLayerUpdate& u) {
        {
          std::lock_guard guard(ghostMutex);
          ghost = u.ghostText;
        }
        emit(nlohmann::json{{"event", "commit"},
                            {"committed", u.committedText},
                            {"ghost", u.ghostText},
                            {"reason", u.lastCommitReason ? nlohmann::json(u.lastCommitReason->name()) : nlohmann::json()}});
      });
    }
    std::thread reader([&] {
      while (auto update = updates->next()) {
        emit(nlohmann::json{{"event", "update"},
                            {"text", update->text},
                            {"confirmed", update->isConfirmed},
                            {"confidence", update->confidence},
                            {"audioMs", audioMs()}});
        if (commits) {
          std::string partial;
          {
            std::lock_guard guard(ghostMutex);
            partial = ghost.empty() ? update->text : update->text.empty() ? ghost : ghost + " " + update->text;
          }
          commits->processPartialText(partial);
        }
      }
    });
    try {
      for (;;) {
        AudioPcmBuffer buffer(format, frames);
        if (file.read(buffer, frames) == 0) break;
        stream->streamAudio(buffer);
        fedFrames += buffer.frameLength();
        if (o.realtime)
          std::this_thread::sleep_for(std::chrono::duration<double>(double(buffer.frameLength()) / format.sampleRate));
      }
    } catch (...) {
      stream->cancel();
      updates->finish();
      reader.join();
      throw;
    }
    const auto text = stream->finish();
    updates->finish();
    reader.join();
    if (commits) commits->processEOU();
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    emit(nlohmann::json{{"event", "final"}, {"text", text}, {"audioMs", audioMs()}, {"processingMs", std::llround(elapsed)}});
    session.cleanup();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stream-transcribe: %s\n", error.what());
    return 1;
  }
  return 0;
}
