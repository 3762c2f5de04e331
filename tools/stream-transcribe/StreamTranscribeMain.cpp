// stream-transcribe [--engine sliding|parakeet-eou-160ms|parakeet-eou-320ms|parakeet-eou-1280ms|
//                             nemotron-560ms|nemotron-1120ms]
//                   [--source microphone|system] [--preset streaming|default]
//                   [--vocabulary FILE] [--buffer-ms N] [--realtime]
//                   [--commit-marks CHARS [--commit-timeout S]] [--models-root DIR] WAV
//
// Feeds a recording, in buffers of N milliseconds (default 100) in the file's own format, to a
// recognizer of a streaming session, as a live source would: the sliding-window recognizer
// (the default) or one of the cache-aware engines. Standard output, one JSON object per line:
//   {"event":"update","text":...,"confirmed":b,"confidence":c,"audioMs":n}   per decoded window (sliding)
//   {"event":"partial","text":...,"audioMs":n}     per engine chunk that added text: the whole transcript
//   {"event":"eou","text":...,"audioMs":n}         once, when an end-of-utterance engine confirms the end
//   {"event":"commit","committed":...,"ghost":...,"reason":...|null}        with --commit-marks
//   {"event":"final","text":...,"audioMs":n,"processingMs":n}                  last
// audioMs is the audio fed so far. With --commit-marks the text goes through a punctuation
// commit layer (each character of CHARS a mark; ghost text committed after S seconds without
// new text when --commit-timeout is given, at an end of utterance and at the end of the
// recording); for the sliding recognizer the layer's partial text is its uncommitted ghost
// text followed by the new window's text, for an engine the transcript after the committed
// text. --realtime waits each buffer's duration before the next.
// The sliding models live in DIR/parakeet-tdt-0.6b-v3, the engines' in
// DIR/parakeet-eou-streaming/<size> and DIR/nemotron-streaming/<size> (default: the model
// cache), fetched when missing. --vocabulary (sliding only) corrects confirmed windows toward
// the terms of FILE (".json": a JSON vocabulary with its token ids; otherwise one
// "term: alias, alias" a line) with the CTC models of DIR/parakeet-ctc-110m-coreml (default:
// the model cache). Logs go to standard error; any failure exits 1 (2 for a usage error).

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
#include "speech/streaming/StreamingModelVariant.h"
#include "speech/vocabulary/VocabularyText.h"
#include "speech/vocabulary/CtcTokenizer.h"

namespace {

namespace fs = std::filesystem;
using namespace kelmora;

struct Options {
  std::optional<StreamingModelVariant> engine;  // none: the sliding-window recognizer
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
               "stream-transcribe: %s\nusage: stream-transcribe [--engine sliding|parakeet-eou-160ms|parakeet-eou-320ms|\n"
               "  parakeet-eou-1280ms|nemotron-560ms|nemotron-1120ms] [--source microphone|system]\n"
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
      const auto v = value();
      if (v == "sliding") o.engine.reset();
      else if (auto variant = StreamingModelVariants::fromRawValue(v)) o.engine = variant;
      else usage("unknown engine " + v);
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
  if (o.engine && o.vocabulary) usage("--vocabulary needs the sliding engine");
  return o;
}

void emit(const nlohmann::json& line) {
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  std::cout << line.dump() << '\n' << std::flush;
}


// The punctuation commit layer of --commit-marks, with its latest ghost text.
struct Commits {
  std::unique_ptr<PunctuationCommitLayer> layer;
  std::mutex mutex;
  std::string ghost, committed;

  explicit Commits(const Options& o) {
    if (!o.commitMarks) return;
    std::set<std::string> marks;
    for (const auto& c : vocabtext::graphemes(*o.commitMarks)) marks.insert(c);
    layer = std::make_unique<PunctuationCommitLayer>(o.commitTimeout.value_or(0), marks, o.commitTimeout.has_value());
    layer->setUpdateCallback([this](const CommitLayerUpdate& u) {
      {
        std::lock_guard guard(mutex);
        ghost = u.ghostText;
        committed = u.committedText;
      }
      emit(nlohmann::json{{"event", "commit"},
                          {"committed", u.committedText},
                          {"ghost", u.ghostText},
                          {"reason", u.lastCommitReason ? nlohmann::json(u.lastCommitReason->name()) : nlohmann::json()}});
    });
  }
  // A sliding window's text: the uncommitted ghost text followed by the window's text.
  void window(const std::string& text) {
    if (!layer) return;
    std::string partial;
    {
      std::lock_guard guard(mutex);
      partial = ghost.empty() ? text : text.empty() ? ghost : ghost + " " + text;
    }
    layer->processPartialText(partial);
  }
  // An engine's whole transcript: what follows the committed text.
  void transcript(const std::string& text) {
    if (!layer) return;
    std::string done;
    {
      std::lock_guard guard(mutex);
      done = committed;
    }
    while (!done.empty() && done.back() == ' ') done.pop_back();
    std::string rest = text.rfind(done, 0) == 0 ? text.substr(done.size()) : text;
    const auto first = rest.find_first_not_of(' ');
    layer->processPartialText(first == std::string::npos ? "" : rest.substr(first));
  }
  void endOfUtterance() {
    if (layer) layer->processEOU();
  }
};

struct Feed {
  AudioFile& file;
  AudioFormat format;
  std::uint32_t frames;
  bool realtime;
  std::atomic<std::int64_t> fed{0};
  std::int64_t audioMs() const { return std::llround(double(fed.load()) * 1000.0 / format.sampleRate); }
  // Calls `take` with each buffer of the recording in turn.
  template <class F>
  void run(F take) {
    for (;;) {
      AudioPcmBuffer buffer(format, frames);
      if (file.read(buffer, frames) == 0) break;
      take(buffer);
      fed += buffer.frameLength();
      if (realtime) std::this_thread::sleep_for(std::chrono::duration<double>(double(buffer.frameLength()) / format.sampleRate));
    }
  }
};

std::string runSliding(const Options& o, SlidingWindowAsrSession& session, Feed& feed, Commits& commits) {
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
  std::thread reader([&] {
    while (auto update = updates->next()) {
      emit(nlohmann::json{{"event", "update"},
                          {"text", update->text},
                          {"confirmed", update->isConfirmed},
                          {"confidence", update->confidence},
                          {"audioMs", feed.audioMs()}});
      commits.window(update->text);
    }
  });
  try {
    feed.run([&](const AudioPcmBuffer& buffer) { stream->streamAudio(buffer); });
  } catch (...) {
    stream->cancel();
    updates->finish();
    reader.join();
    throw;
  }
  const auto text = stream->finish();
  updates->finish();
  reader.join();
  return text;
}

std::string runEngine(const Options& o, SlidingWindowAsrSession& session, Feed& feed, Commits& commits) {
  auto engine = session.createEngine(*o.engine, o.source);
  engine->setPartialTranscriptCallback([&](const std::string& text) {
    emit(nlohmann::json{{"event", "partial"}, {"text", text}, {"audioMs", feed.audioMs()}});
    commits.transcript(text);
  });
  if (auto* eou = dynamic_cast<StreamingEouAsrManager*>(engine.get()))
    eou->setEouCallback([&](const std::string& text) {
      emit(nlohmann::json{{"event", "eou"}, {"text", text}, {"audioMs", feed.audioMs()}});
      commits.endOfUtterance();
    });
  feed.run([&](const AudioPcmBuffer& buffer) {
    engine->appendAudio(buffer);
    engine->processBufferedAudio();
  });
  return engine->finish();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    const auto started = std::chrono::steady_clock::now();
    AudioFile file(*o.audio);
    const auto format = file.processingFormat();
    Feed feed{file, format, static_cast<std::uint32_t>(std::max(1.0, std::round(format.sampleRate * o.bufferMs / 1000.0))),
              o.realtime};
    std::optional<fs::path> folder;
    if (o.modelsRoot) folder = *o.modelsRoot / "parakeet-tdt-0.6b-v3";
    SlidingWindowAsrSession session(folder, o.modelsRoot);
    Commits commits(o);
    const auto text = o.engine ? runEngine(o, session, feed, commits) : runSliding(o, session, feed, commits);
    commits.endOfUtterance();
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    emit(nlohmann::json{{"event", "final"}, {"text", text}, {"audioMs", feed.audioMs()}, {"processingMs", std::llround(elapsed)}});
    session.cleanup();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "stream-transcribe: %s\n", error.what());
    return 1;
  }
  return 0;
}
