/*
 * Turns request lines into operations on the speech and cleanup engines and writes their answers.
 * main() reads and parses each line on the calling thread, answers a cancel itself and queues the
 * other requests as text. On the queue, handle() parses the text again and gives it to a
 * Dispatcher, which picks the operation by "type" and returns the answer as key and value pairs.
 * Operations report failure by throwing, and handle() turns the exception into a failed answer.
 * Both engines are shared by reference between requests, so they must live until main() returns.
 */
#include "speech-helper/OrvekLocalSpeech.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/tasks/Cancellation.h"
#include "speech-helper/DownloadProgressReporter.h"
#include "speech-helper/HelperError.h"
#include "speech-helper/OutputWriter.h"
#include "speech-helper/RequestTasks.h"
#include "speech-helper/detail/Text.h"

namespace orvek {

using nlohmann::json;

namespace {

constexpr const char* kSpeechModel = "parakeet-tdt-0.6b-v3";
constexpr const char* kCleanupModel = "orvek/format-v4-mlx";
constexpr std::int64_t kCleanupModelSizeBytes = 349188496;
constexpr const char* kAppleState = "unsupported";

// Byte limits reject the request when exceeded. Character limits shorten the value, and the two
// list limits stop the reading of further elements.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxCleanupTextBytes = 20000;
constexpr std::size_t kMaxCategoryCharacters = 40;
constexpr std::size_t kMaxDictionaryTerms = 100;
constexpr std::size_t kMaxTermCharacters = 100;
constexpr std::size_t kMaxAliases = 10;

// Parses a line; a discarded value when it is not JSON. Never throws.
json parseLine(const std::string& line) {
  return json::parse(line, nullptr, /*allow_exceptions=*/false);
}

// Null for a missing key or a value that is not a string. The pointer aims into `object`, so it is
// valid only while that JSON value lives unchanged.
const std::string* stringAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A JSON number with a whole value that fits a 64-bit integer.
std::optional<std::int64_t> wholeNumber(const json& value) {
  // The library counts unsigned numbers as integers too, so they are excluded here and get their
  // own range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    // A float counts when it has no fraction: 16000.0 gives 16000, 16000.5 gives none. The range
    // is checked before the cast because converting an out-of-range double is undefined.
    double d = value.get<double>();
    // 2^63 is exactly representable; everything in [-2^63, 2^63) converts.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

struct CleanupStatus {
  bool available;
  const char* provider;
  const char* message;
};

// A model that is already loaded counts as available even if its folder no longer passes the
// installed check.
CleanupStatus cleanupStatus(LocalCleanupEngine& cleanupEngine) {
  if (cleanupEngine.isMLXDownloaded() || cleanupEngine.hasContainer())
    return {true, "orvek-mlx", "Orvek On-device Smart Formatting is ready."};
  return {false, "local-rules", "Install the Orvek Smart Formatting model to enable Local dictation."};
}

// Loads the cleanup model when it is installed and not loaded; a failure is swallowed.
void prewarmCleanup(LocalCleanupEngine& cleanupEngine) {
  if (!cleanupEngine.isMLXDownloaded() || cleanupEngine.hasContainer()) return;
  try {
    cleanupEngine.loadMLXFromDisk();
  } catch (...) {
    return;
  }
  // Reached only after a successful load, so a failed load leaves the older downloads in place.
  cleanupEngine.removeLegacyMLXDownloads();
}

JsonObject statusAnswer(const std::string& id, LocalCleanupEngine& cleanupEngine) {
  auto status = cleanupStatus(cleanupEngine);
  return {{"id", id},
          {"ok", true},
          {"available", status.available},
          {"provider", status.provider},
          {"message", status.message},
          {"appleState", kAppleState},
          {"fallbackDownloaded", status.available},
          {"model", kCleanupModel},
          {"modelSizeBytes", kCleanupModelSizeBytes}};
}

// Malformed input gives fewer terms or none, never an error, so a bad dictionary does not fail the
// cleanup.
std::vector<CleanupDictionaryTerm> dictionaryTerms(const json& request) {
  std::vector<CleanupDictionaryTerm> terms;
  auto it = request.find("dictionaryTerms");
  if (it == request.end() || !it->is_array()) return terms;
  // One element that is not an object voids the whole list. This is checked before any term is
  // taken, so the result is not a partial list.
  for (const auto& element : *it)
    if (!element.is_object()) return terms;
  std::size_t taken = 0;
  for (const auto& element : *it) {
    // Counts elements looked at, not terms kept: if 5 of the first 100 are unusable, 95 terms
    // result and the 101st element is not read.
    if (taken++ == kMaxDictionaryTerms) break;
    const std::string* term = stringAt(element, "term");
    if (!term) continue;
    std::string trimmed =
        detail::trimWhitespace(detail::prefixCharacters(*term, kMaxTermCharacters));
    if (trimmed.empty()) continue;
    CleanupDictionaryTerm entry{std::move(trimmed), {}};
    auto aliases = element.find("spokenAliases");
    // Aliases are all or nothing: a single one that is not a string drops them all, but the term
    // itself is kept.
    bool allStrings = aliases != element.end() && aliases->is_array();
    if (allStrings)
      for (const auto& alias : *aliases) allStrings = allStrings && alias.is_string();
    if (allStrings) {
      std::size_t count = 0;
      for (const auto& alias : *aliases) {
        // Blank aliases use up the limit too, since the count rises before the blank test below.
        if (count++ == kMaxAliases) break;
        std::string cut =
            detail::prefixCharacters(alias.get_ref<const std::string&>(), kMaxTermCharacters);
        if (!detail::isBlank(cut)) entry.spokenAliases.push_back(std::move(cut));
      }
    }
    terms.push_back(std::move(entry));
  }
  return terms;
}

// Serves one request. The clock starts at construction, which happens when the queued task runs,
// so the reported duration leaves out the time spent waiting in the queue.
class Dispatcher {
 public:
  Dispatcher(const json& request, std::string id, SpeechEngine& engine,
             LocalCleanupEngine& cleanupEngine)
      : request_(request),
        id_(std::move(id)),
        engine_(engine),
        cleanupEngine_(cleanupEngine),
        start_(std::chrono::steady_clock::now()) {}

  JsonObject run(const std::string& type) {
    if (type == "preload") return preload();
    if (type == "transcribe") return transcribe();
    if (type == "cleanup-status") return status();
    if (type == "prepare-cleanup") return prepareCleanup();
    if (type == "cleanup") return cleanup();
    if (type == "unload") return unload();
    throw HelperError::unknownHelperRequest();
  }

 private:
  // Rounds to the nearest millisecond instead of cutting off: 1,400,000 ns gives 1 and 1,500,000
  // ns gives 2.
  std::int64_t durationMs() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count();
    return static_cast<std::int64_t>(std::llround(static_cast<double>(ns) / 1e6));
  }

  // A failure of the speech engine ends the request, while a failed cleanup load only shows in the
  // status, which is therefore read after the prewarm.
  JsonObject preload() {
    auto reporter = std::make_shared<DownloadProgressReporter>(id_);
    engine_.preload(reporter->handler());
    prewarmCleanup(cleanupEngine_);
    auto status = cleanupStatus(cleanupEngine_);
    return {{"id", id_},
            {"ok", true},
            {"model", kSpeechModel},
            {"cleanupAvailable", status.available},
            {"cleanupProvider", status.provider},
            {"cleanupMessage", status.message},
            {"cleanupAppleState", kAppleState},
            {"cleanupFallbackDownloaded", status.available},
            {"cleanupModel", kCleanupModel},
            {"cleanupModelSizeBytes", kCleanupModelSizeBytes},
            {"durationMs", durationMs()}};
  }

  JsonObject transcribe() {
    const std::string* path = stringAt(request_, "path");
    auto rate = request_.find("sampleRate");
    std::optional<std::int64_t> sampleRate;
    if (rate != request_.end()) sampleRate = wholeNumber(*rate);
    // Only presence, type and path length are checked here; the values themselves go to the engine
    // unchanged.
    if (!path || path->size() > kMaxPathBytes || !sampleRate)
      throw HelperError::invalidTranscriptionRequest();
    std::string text = engine_.transcribe(*path, *sampleRate);
    return {{"id", id_}, {"ok", true}, {"text", text}, {"model", kSpeechModel},
            {"durationMs", durationMs()}};
  }

  JsonObject status() {
    auto prewarm = request_.find("prewarm");
    // The type test must come first, since get<bool>() throws on other types. A 1 or "true" does
    // not prewarm.
    if (prewarm != request_.end() && prewarm->is_boolean() && prewarm->get<bool>())
      prewarmCleanup(cleanupEngine_);
    return statusAnswer(id_, cleanupEngine_);
  }

  // Unlike prewarmCleanup(), this lets a missing model or a failed load reach the caller as an
  // error. Progress is reported only when a load is about to start.
  JsonObject prepareCleanup() {
    CleanupDownloadProgressReporter reporter(id_);
    if (!cleanupEngine_.hasContainer()) {
      if (!cleanupEngine_.isMLXDownloaded()) throw HelperError::cleanupModelMissing();
      reporter.preparing();
      cleanupEngine_.loadMLXFromDisk();
    }
    // The first cleanup then prefills only what follows the fixed instructions.
    cleanupEngine_.keepFixedPrompt();
    return statusAnswer(id_, cleanupEngine_);
  }

  JsonObject cleanup() {
    const std::string* text = stringAt(request_, "text");
    if (!text || detail::isBlank(*text) || text->size() > kMaxCleanupTextBytes)
      throw HelperError::invalidLocalCleanupRequest();
    // This default applies when the key is missing or not a string; a blank string gives an empty
    // category. Trimming comes before cutting, so leading spaces do not use up the 40 characters.
    std::string category = "other";
    if (const std::string* given = stringAt(request_, "applicationCategory"))
      category = detail::prefixCharacters(detail::trimWhitespace(*given), kMaxCategoryCharacters);
    auto terms = dictionaryTerms(request_);
    std::optional<std::string> tone;
    // The match is exact; another tone is treated as no tone rather than rejected.
    if (const std::string* given = stringAt(request_, "writingTone");
        given && (*given == "professional" || *given == "casual"))
      tone = *given;
    auto status = cleanupStatus(cleanupEngine_);
    // None becomes an empty "text" in an ok answer, whereas an exception becomes a failed answer
    // in handle().
    auto cleaned = cleanupEngine_.cleanup(*text, category, terms, tone);
    return {{"id", id_},
            {"ok", true},
            {"available", status.available},
            {"provider", status.provider},
            {"text", cleaned.value_or("")},
            {"appleState", kAppleState},
            {"fallbackDownloaded", status.available},
            {"durationMs", durationMs()}};
  }

  JsonObject unload() {
    engine_.unload();
    cleanupEngine_.dropKeptPrompt();
    return {{"id", id_}, {"ok", true}};
  }

  // Owned by handle(), which keeps the parsed request alive for as long as this object.
  const json& request_;
  const std::string id_;
  SpeechEngine& engine_;
  LocalCleanupEngine& cleanupEngine_;
  const std::chrono::steady_clock::time_point start_;
};

JsonObject errorAnswer(const std::string& id, const std::string& message) {
  return {{"id", id}, {"ok", false}, {"message", message}};
}

// Splits standard input into lines ("\n" or "\r\n"); a line longer than the limit is skipped.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, or none at end of input (a read error counts as end of input).
  std::optional<std::string> next() {
    for (;;) {
      // Starts where the last search ended, so a long line arriving in many reads is not searched
      // from its beginning each time.
      auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        // The limit holds however the line arrived: in one read or in many.
        bool skip = skipping_ || newline > OrvekLocalSpeech::kMaxLineBytes;
        skipping_ = false;
        std::string line = skip ? std::string() : buffer_.substr(0, newline);
        // The remaining bytes move to the front and have not been searched yet, so the search
        // position returns to 0.
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        if (skip) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buffer_.size();
      // Keeps memory bounded while an overlong line arrives: its bytes are dropped now and the
      // rest is ignored up to its newline. A line of exactly 16,777,216 bytes still passes.
      if (buffer_.size() > OrvekLocalSpeech::kMaxLineBytes) {
        buffer_.clear();
        scanned_ = 0;
        skipping_ = true;
      }
      if (eof_) {
        // A last line without a newline is still delivered, but the tail of a skipped line is not.
        if (buffer_.empty() || skipping_) return std::nullopt;
        std::string line = std::move(buffer_);
        // A moved-from string has unspecified content; clearing it lets the next call see an empty
        // buffer and return none.
        buffer_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // A signal can interrupt the read; without this retry it would be taken for the end of
      // input.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Goes round once more so that bytes left in the buffer are handled by the end-of-input
        // branch above.
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool skipping_ = false;
  bool eof_ = false;
};

}  // namespace

void OrvekLocalSpeech::handle(const std::string& line, SpeechEngine& engine,
                              LocalCleanupEngine& cleanupEngine) {
  // Declared outside the try block so that the catch blocks can still name the request.
  std::string id;
  try {
    json request = parseLine(line);
    // A line that fails to parse gives a discarded value, which is not an object, so it takes the
    // same path as a missing field.
    const std::string* idValue = request.is_object() ? stringAt(request, "id") : nullptr;
    const std::string* type = request.is_object() ? stringAt(request, "type") : nullptr;
    if (!idValue || !type) {
      OutputWriter::shared().write(errorAnswer("", HelperError::invalidHelperRequest().what()));
      return;
    }
    id = *idValue;
    Dispatcher dispatcher(request, id, engine, cleanupEngine);
    if (tasks::isCancelled()) {
      OutputWriter::shared().write(errorAnswer(id, tasks::CancellationError().what()));
      return;
    }
    // run() finishes before anything is written here, so an operation that throws leaves just the
    // failed answer.
    OutputWriter::shared().write(dispatcher.run(*type));
  } catch (const std::exception& e) {
    OutputWriter::shared().write(errorAnswer(id, e.what()));
  } catch (...) {
    OutputWriter::shared().write(errorAnswer(id, HelperError::unknownFailure().what()));
  }
}

void OrvekLocalSpeech::main(int inputFd, SpeechEngine& engine,
                            LocalCleanupEngine& cleanupEngine) {
  RequestTasks queue;
  LineReader reader(inputFd);
  while (auto raw = reader.next()) {
    // The parser rejects invalid UTF-8, so without the repair one bad byte would lose the whole
    // request.
    std::string line = detail::isValidUtf8(*raw) ? std::move(*raw) : detail::repairUtf8(*raw);
    json request = parseLine(line);
    if (!request.is_object()) continue;
    const std::string* id = stringAt(request, "id");
    if (!id) continue;
    const std::string* type = stringAt(request, "type");
    const std::string* target = stringAt(request, "targetId");
    // A cancel without a string target is queued like other requests, and the Dispatcher then
    // rejects its type as unknown.
    if (type && *type == "cancel" && target) {
      // Done here rather than on the queue, where it would wait behind the very request it should
      // stop. The answer does not depend on whether the target was found.
      queue.cancel(*target);
      OutputWriter::shared().write({{"id", *id}, {"ok", true}});
      continue;
    }
    // The task owns its line because the loop variable is gone by the time it runs.
    queue.submit(*id, [line = std::move(line), &engine, &cleanupEngine] {
      handle(line, engine, cleanupEngine);
    });
  }
  // Queued tasks hold references to the engines, so returning earlier could leave them using
  // destroyed objects.
  queue.waitForAll();
}

}  // namespace orvek
