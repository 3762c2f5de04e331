// speaker-diarize AUDIO... [--models DIR] [--threshold T] [--min-speech S] [--chunk-seconds S]
//                 [--overlap-seconds S] [--speakers-in DB.json] [--speakers-out DB.json]
//                 [--embedding] [--debug]
//
// Converts each file to 16 kHz mono and runs them in order on one DiarizerManager, so ids
// carry from file to file. Standard output, one JSON object per line:
//   {"file":i,"speakerId":"1","start":s,"end":s,"quality":q}     per segment
//   {"file":i,"embedding":[...]}                                  with --embedding, instead
//   {"timings":[...],"speakerDatabase":{...}}                     last, with --debug
// --speakers-in seeds the database (known ids skipped); --speakers-out saves every speaker
// record as a JSON array, written to a temporary file and renamed. Models live in
// DIR/speaker-diarization (default: the user's model cache) and are fetched when missing.
// Logs go to standard error; any failure exits 1 (2 for a usage error).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "speech/diarization/DiarizerManager.h"
#include "speech/infrastructure/AudioConverter.h"
#include "tools/common/NumberFlag.h"

namespace {

namespace fs = std::filesystem;
using namespace kelmora;

// What parse() hands to run(). The audio list has at least one entry, because parse() ends the
// program otherwise. The config starts from the defaults, so a flag that is not given leaves its
// field alone. An empty path means the default model folder, no seeding or no saving.
struct Options {
  std::vector<std::string> audio;
  std::optional<fs::path> models;
  std::optional<fs::path> speakersIn, speakersOut;
  bool embedding = false;
  bool debug = false;
  DiarizerConfig config = DiarizerConfig::defaultConfig();
};

// Ends the process instead of returning or throwing, so the catch in main never turns status 2
// into 1, and callers need no return value after it. It also serves as the error handler of
// number().
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "speaker-diarize: %s\nusage: speaker-diarize AUDIO... [--models DIR] [--threshold T] [--min-speech S]\n"
               "  [--chunk-seconds S] [--overlap-seconds S] [--speakers-in DB.json] [--speakers-out DB.json]\n"
               "  [--embedding] [--debug]\n",
               problem.c_str());
  std::exit(2);
}

float number(const std::string& option, const std::string& text) { return tools::parseNumber<float>(option, text, usage); }

// One pass from left to right. A repeated flag overwrites its earlier value. Only a leading "--"
// marks an unknown option, so "-x.wav" counts as an audio file.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own index, so the value is not read again as an argument. With
    // "--threshold 0.6 a.wav", i goes from 1 to 2 here and the loop resumes at 3 with a.wav. The
    // next argument is taken whatever it looks like, even when it starts with "--".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--models") o.models = value();
    else if (a == "--threshold") o.config.clusteringThreshold = number(a, value());
    else if (a == "--min-speech") o.config.minSpeechDuration = number(a, value());
    else if (a == "--chunk-seconds") o.config.chunkDuration = number(a, value());
    else if (a == "--overlap-seconds") o.config.chunkOverlap = number(a, value());
    else if (a == "--speakers-in") o.speakersIn = value();
    else if (a == "--speakers-out") o.speakersOut = value();
    else if (a == "--embedding") o.embedding = true;
    else if (a == "--debug") o.debug = true;
    else if (a.rfind("--", 0) == 0) usage("unknown option " + a);
    else o.audio.push_back(a);
  }
  if (o.audio.empty()) usage("no audio file given");
  o.config.debugMode = o.debug;
  return o;
}

// The 32-bit value as the shortest decimal that reads back as it.
double shortest(float v) {
  // A plain widening to double would print 0.1f as 0.10000000149011612. Going through the shortest
  // text gives the double 0.1, which the JSON writer prints as 0.1.
  char text[48];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

// Reads the whole file as raw bytes and stops with an error once the limit is passed. The size is
// tested after each block, so at most one block beyond the limit is ever held.
std::string readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string text;
  char buffer[1 << 16];
  // The last, partly filled read sets the fail state but still delivers bytes, so gcount() must be
  // tested too or the tail would be lost. A file of 70000 bytes comes in as 65536, then 4464, then
  // 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > SpeakerJsonLimits::maxFileBytes) throw std::runtime_error(path.string() + " is larger than 64 MiB");
  }
  return text;
}

// Writes to a new file and renames it over the target last. If writing fails, the earlier content
// of the target is untouched.
void writeAtomically(const fs::path& path, const std::string& text) {
  // The temporary file has to lie in the target's folder, since a rename does not work across file
  // systems. A bare name such as "db.json" has no parent path, hence ".".
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // mkstemp needs the six X at the end and replaces them in this string. For "out/db.json" the
  // pattern is "out/.db.json.XXXXXX", and afterwards it holds the real name that the unlink and
  // rename calls use.
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot create a temporary file beside " + path.string());
  std::size_t written = 0;
  while (written < text.size()) {
    // write() may take fewer bytes than asked, so each round continues after those already
    // written. Empty text skips the loop and yields an empty file.
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) {
      ::close(fd);
      ::unlink(pattern.c_str());
      throw std::runtime_error("cannot write " + path.string());
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is forced to disk before the rename. Otherwise a crash could leave the final name
  // pointing at content that was never stored.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(pattern.c_str());
    throw std::runtime_error("cannot write " + path.string());
  }
  fs::rename(pattern, path);
}

// Decodes the speaker file before the models are fetched, so an unreadable database fails early.
// The known speakers go in after initialize() and before the first recording, so that its segments
// can already be matched to them.
int run(const Options& o) {
  std::vector<Speaker> seed;
  if (o.speakersIn) seed = decodeSpeakers(readSmallFile(*o.speakersIn));
  const fs::path folder = o.models ? *o.models / "speaker-diarization" : DiarizerModels::defaultModelsDirectory();
  DiarizerManager diarizer(o.config);
  diarizer.initialize(DiarizerModels::download(folder));
  if (o.speakersIn) diarizer.initializeKnownSpeakers(seed);
  const AudioConverter converter;
  nlohmann::json timings = nlohmann::json::array();
  for (std::size_t i = 0; i < o.audio.size(); ++i) {
    const auto samples = converter.resampleAudioFile(o.audio[i]);
    // This mode skips diarization, and with it the timings, so with --debug the last line carries
    // an empty timings array.
    if (o.embedding) {
      nlohmann::json values = nlohmann::json::array();
      for (float v : diarizer.extractSpeakerEmbedding(samples)) values.push_back(shortest(v));
      std::cout << nlohmann::json{{"file", i}, {"embedding", values}}.dump() << "\n";
      continue;
    }
    const auto result = diarizer.performCompleteDiarization(samples, 16000);
    for (const auto& s : result.segments) {
      // The ordered type keeps the keys in the order they are set. The plain json type would sort
      // them by name.
      nlohmann::ordered_json line;
      line["file"] = i;
      line["speakerId"] = s.speakerId;
      line["start"] = shortest(s.startTimeSeconds);
      line["end"] = shortest(s.endTimeSeconds);
      line["quality"] = shortest(s.qualityScore);
      std::cout << line.dump() << "\n";
    }
    // Passing through text makes this independent of the JSON type that toJson() returns.
    if (result.timings) timings.push_back(nlohmann::json::parse(result.timings->toJson().dump()));
  }
  if (o.debug) {
    nlohmann::json snapshot = nlohmann::json::object();
    for (const auto& [id, embedding] : diarizer.speakerManager().speakerDatabase()) {
      nlohmann::json values = nlohmann::json::array();
      for (float v : embedding.currentEmbedding) values.push_back(shortest(v));
      snapshot[id] = values;
    }
    std::cout << nlohmann::json{{"timings", timings}, {"speakerDatabase", snapshot}}.dump() << "\n";
  }
  if (o.speakersOut) {
    auto list = diarizer.speakerManager().getSpeakerList();
    // The sort makes the file's order independent of the order in which the manager lists its
    // speakers.
    std::sort(list.begin(), list.end(), [](const Speaker& a, const Speaker& b) { return a.id() < b.id(); });
    writeAtomically(*o.speakersOut, encodeSpeakers(list));
  }
  // Output is buffered, so a failed write, for example on a full disk, may only show after the
  // flush. It then becomes exit status 1.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

// Parsing stays outside the try block because usage() exits by itself.
int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  try {
    return run(options);
  } catch (const std::exception& error) {
    // Pushes out the lines already produced before the error message, so both appear in the order
    // they arose.
    std::cout.flush();
    std::fprintf(stderr, "speaker-diarize: %s\n", error.what());
    return 1;
  }
}
