/*
 * Reads an ARPA file into unigram and bigram tables and scores a word given the one before it. A
 * line reader hands out one trimmed line at a time and bounds both line and file size; load tracks
 * the current section and stores each entry in natural logarithms. Malformed lines are logged and
 * skipped, while an unopened or oversized file ends the load with an ARPAError. Scoring only looks
 * things up in the finished tables.
 */
#include "speech/vocabulary/ARPALanguageModel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/text/Utf8.h"
#include "speech/vocabulary/VocabularyText.h"

namespace kelmora {

ARPAError ARPAError::cannotOpen(const std::string& path) { return {Kind::cannotOpen, "Cannot open ARPA file: " + path}; }
ARPAError ARPAError::tooLarge(const std::string& path, std::uintmax_t limit) {
  return {Kind::tooLarge, "ARPA file is larger than " + std::to_string(limit) + " bytes: " + path};
}

const AppLogger& ARPALanguageModel::logger() {
  static const AppLogger logger("ARPALanguageModel");
  return logger;
}

namespace {

// Lines of an ARPA file, read in 64 KiB pieces; holds only the bytes not yet returned.
class ARPALineReader {
 public:
  // A failed open leaves a null handle. The caller must test isOpen before readLine, which passes
  // the handle straight to fread.
  explicit ARPALineReader(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~ARPALineReader() {
    if (file_) std::fclose(file_);
  }
  // A copy would close the same handle a second time.
  ARPALineReader(const ARPALineReader&) = delete;
  ARPALineReader& operator=(const ARPALineReader&) = delete;
  bool isOpen() const { return file_ != nullptr; }

  struct Line {
    std::string text;
    bool malformed = false;  // not UTF-8, or longer than the line cap (text: its beginning)
  };

  // The next line without its line feed, trimmed of blanks; none at the end of the file.
  std::optional<Line> readLine() {
    for (;;) {
      // Starting at scan_ avoids searching the bytes of a long, unfinished line again after each
      // new piece.
      const std::size_t lf = buffer_.find('\n', std::max(pos_, scan_));
      if (lf != std::string::npos) {
        std::string bytes = buffer_.substr(pos_, lf - pos_);
        pos_ = lf + 1;
        scan_ = pos_;
        // If the start of this line was dropped, these bytes are only its tail and must not be
        // parsed as a line.
        const bool overlong = discarding_;
        discarding_ = false;
        return finish(std::move(bytes), overlong);
      }
      // Returned bytes are removed only here, once the buffer has no complete line left, not after
      // each line.
      buffer_.erase(0, pos_);
      pos_ = 0;
      scan_ = buffer_.size();
      if (eof_) {
        // A last line without a line feed is still returned. The discarding flag matters too: an
        // overlong last line may have left the buffer empty but still has to be reported.
        if (buffer_.empty() && !discarding_) return std::nullopt;
        std::string bytes = std::move(buffer_);
        buffer_.clear();
        scan_ = 0;
        const bool overlong = discarding_;
        discarding_ = false;
        return finish(std::move(bytes), overlong);
      }
      if (buffer_.size() > ARPALanguageModel::maxLineBytes) {
        // Keep the beginning for the warning and drop the rest of the line as it arrives.
        if (!discarding_) kept_ = buffer_.substr(0, 80);
        discarding_ = true;
        buffer_.clear();
        scan_ = 0;
      }
      char chunk[65536];
      const std::size_t n = std::fread(chunk, 1, sizeof chunk, file_);
      total_ += n;
      // The count grows as pieces arrive, and load turns this exception into ARPAError.
      if (total_ > ARPALanguageModel::maxFileBytes) throw std::length_error("ARPA file too large");
      if (n == 0)
        eof_ = true;
      else
        buffer_.append(chunk, n);
    }
  }

 private:
  Line finish(std::string bytes, bool overlong) {
    // A long line can also complete before the check in readLine sees it: 60000 buffered bytes are
    // under the cap, and a next piece with the line feed after 10000 more makes 70000.
    if (!overlong && bytes.size() > ARPALanguageModel::maxLineBytes) {
      kept_ = bytes.substr(0, 80);
      overlong = true;
    }
    // The cut at 80 bytes can split a UTF-8 character, so the text is repaired before it goes to
    // the log.
    if (overlong) return {utf8::repair(kept_) + "...", true};
    if (!utf8::isValid(bytes)) return {utf8::repair(bytes), true};
    return {vocabtext::trimWhiteSpace(bytes), false};
  }

  std::FILE* file_;
  std::string buffer_;
  std::size_t pos_ = 0;   // start of the first line not yet returned
  std::size_t scan_ = 0;  // bytes before this hold no line feed
  bool eof_ = false;
  bool discarding_ = false;
  std::string kept_;
  std::uintmax_t total_ = 0;
};

// Runs of blanks and tabs count as one separator, so no field is empty.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<float> number(const std::string& field) {
  if (field.empty()) return std::nullopt;
  char* end = nullptr;
  const float v = std::strtof(field.c_str(), &end);
  // The whole field must be consumed: "-1.5x" is refused, not read as -1.5.
  if (end != field.c_str() + field.size()) return std::nullopt;
  return v;
}

}  // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& from) {
  ARPALineReader reader(from);
  if (!reader.isOpen()) throw ARPAError::cannotOpen(from.string());
  ARPALanguageModel model;
  std::string section;
  try {
    while (auto read = reader.readLine()) {
      if (read->malformed) {
        logger().warning("Skipping malformed ARPA line: " + read->text);
        continue;
      }
      const std::string& line = read->text;
      if (line.empty() || vocabtext::startsWith(line, "\\data\\")) continue;
      // This must come before the general backslash test, which would take the end mark for a
      // section name.
      if (line == "\\end\\") break;
      if (line[0] == '\\') {
        // A header such as "\3-grams:" is stored as well; its lines then match neither branch
        // below and are dropped.
        section = line;
        continue;
      }
      if (vocabtext::startsWith(line, "ngram ")) continue;
      const auto f = fields(line);
      const auto probability = f.empty() ? std::nullopt : number(f[0]);
      if (!probability) {
        logger().warning("Skipping malformed ARPA line: " + line);
        continue;
      }
      if (section == "\\1-grams:" && f.size() >= 2) {
        // The back-off is optional, and an unreadable one counts as 0. For "-1.0 york -0.5" the
        // entry becomes about -2.303 and -1.151. If a word is listed twice, the later line wins.
        const float backoff = f.size() == 2 ? 0.0f : number(f[2]).value_or(0.0f) * log10ToNat;
        model.unigrams[f[1]] = {*probability * log10ToNat, backoff};
      } else if (section == "\\2-grams:" && f.size() >= 3) {
        // With two words ahead of it, the back-off moves to the fourth field.
        const float backoff = f.size() == 3 ? 0.0f : number(f[3]).value_or(0.0f) * log10ToNat;
        model.bigrams[f[1]][f[2]] = {*probability * log10ToNat, backoff};
      }
    }
  } catch (const std::length_error&) {
    throw ARPAError::tooLarge(from.string(), maxFileBytes);
  }
  return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
  float backoff = 0;
  if (prev) {
    // A listed bigram is used as it stands, without any back-off weight.
    if (const auto outer = bigrams.find(*prev); outer != bigrams.end())
      if (const auto inner = outer->second.find(word); inner != outer->second.end()) return inner->second.logProb;
    // A previous word that has no unigram entry adds nothing, so the weight stays 0.
    if (const auto u = unigrams.find(*prev); u != unigrams.end()) backoff = u->second.backoff;
  }
  const auto u = unigrams.find(word);
  // With a back-off of -1.151 for the previous word and -2.303 for this one, the score is -3.454.
  // An unlisted word takes unkLogProb, close to the logarithm of 1e-10, and still receives the
  // back-off.
  return backoff + (u == unigrams.end() ? unkLogProb : u->second.logProb);
}

}  // namespace kelmora
