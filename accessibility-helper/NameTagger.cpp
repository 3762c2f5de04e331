/*
 * Walks UTF-8 text once, word by word, and returns the byte ranges that look like personal names.
 * A word's letter case, its presence in the lists and the characters around it decide whether it
 * joins the current run; a word that fails, or any character between words that is not a gap,
 * closes the run. Closing a run is the one place where a range is added to the result. The word
 * sets are filled when the single tagger is built and are only read afterwards.
 */
#include "accessibility-helper/NameTagger.h"

#include <cctype>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/text/Utf8.h"

namespace orvek {

namespace {

#include "NameLists.inc"

// Lines are stored exactly as they stand, while words from the text are case-folded before lookup.
// An entry must therefore be in case-folded form, one to a line and without stray spaces, or it
// never matches.
std::unordered_set<std::string> readList(const char* text) {
  std::unordered_set<std::string> words;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    words.insert(line);
  }
  return words;
}

// Folding can change the byte length, so the result serves for lookup only; offsets into the text
// do not apply to it.
std::string folded(std::string_view word) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

struct Word {
  TextRange range;
  bool capitalised = false;
};

// Letters, with apostrophes and hyphens inside a word.
bool isWordPart(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DIACRITIC); }
bool isJoiner(char32_t c) { return c == '\'' || c == 0x2019 || c == '-'; }
// A line break is not a gap, so a name split over two lines is not joined.
bool isGap(char32_t c) { return c == ' ' || c == '\t' || c == 0xA0; }

class ListNameTagger final : public NameTagger {
 public:
  ListNameTagger() : given_(readList(kGivenNames)), surnames_(readList(kSurnames)), common_(readList(kCommonWords)) {}

  std::vector<TextRange> personalNames(const std::string& text) const override {
    std::vector<TextRange> names;
    std::vector<TextRange> run;  // listed, capitalised words joined by gaps only
    // With "Will" and "Hall" both listed, "Will Hall" gives the ranges [0, 4) and [5, 9), which
    // become [0, 9) without a look at the common words. That set is consulted only for a word
    // standing alone.
    auto flush = [&] {
      if (run.size() > 1) {
        names.push_back({run.front().begin, run.back().end});
      } else if (run.size() == 1) {
        std::string w = folded(std::string_view(text).substr(run[0].begin, run[0].end - run[0].begin));
        if (!common_.count(w)) names.push_back(run[0]);
      }
      run.clear();
    };
    std::size_t i = 0;
    std::size_t lastEnd = 0;
    while (i < text.size()) {
      std::size_t start = i;
      // The loop relies on next moving i forward even when it yields no character. An empty result
      // ends the run as punctuation does.
      auto c = utf8::next(text, i);
      if (!c || !isWordPart(*c)) {
        if (!c || !isGap(*c)) flush();
        continue;
      }
      // A word: letters, joined by apostrophes or hyphens followed by a letter.
      bool capitalised = u_isupper(static_cast<UChar32>(*c)) || u_istitle(static_cast<UChar32>(*c));
      if (capitalised) {
        // A word in capitals throughout ("JOHN", "USA") is not taken as a name.
        bool lowerSeen = false;
        // The scan starts at the second character and stops at the first lower-case letter, so
        // "McDonald" passes. A single capital such as "J" has no lower-case letter after it and so
        // breaks a run.
        for (std::size_t j = i; j < text.size() && !lowerSeen;) {
          auto d = utf8::next(text, j);
          if (!d || !(isWordPart(*d) || isJoiner(*d))) break;
          lowerSeen = u_islower(static_cast<UChar32>(*d));
        }
        capitalised = lowerSeen;
      }
      std::size_t end = i;
      // end moves past a joiner only when a letter follows it: "O'Neil" is one word, while
      // "James'" ends before the apostrophe.
      for (std::size_t j = i; j < text.size();) {
        auto d = utf8::next(text, j);
        if (d && isWordPart(*d)) {
          end = j;
          continue;
        }
        if (d && isJoiner(*d) && j < text.size()) {
          std::size_t k = j;
          auto e = utf8::next(text, k);
          if (e && isWordPart(*e)) {
            end = k;
            j = k;
            continue;
          }
        }
        break;
      }
      // A trailing joiner is left unread here; the next round meets it as neither letter nor gap
      // and closes the run.
      i = end;
      // Only gaps may stand between two words of one run.
      if (!run.empty() && !onlyGaps(text, lastEnd, start)) flush();
      lastEnd = end;
      if (capitalised && listed(std::string_view(text).substr(start, end - start)) &&
          !insideAddress(text, start, end))
        run.push_back({start, end});
      else
        flush();
    }
    flush();
    return names;
  }

 private:
  // Every hyphen-joined part of the word is a listed given name or surname.
  bool listed(std::string_view word) const {
    // "Anne-Marie" is folded, then tested as "anne" and "marie". Each part may come from either
    // list, and one unlisted part rejects the whole word.
    std::string w = folded(word);
    std::size_t from = 0;
    while (true) {
      std::size_t dash = w.find('-', from);
      std::string part = w.substr(from, dash == std::string::npos ? std::string::npos : dash - from);
      if (!given_.count(part) && !surnames_.count(part)) return false;
      if (dash == std::string::npos) return true;
      from = dash + 1;
    }
  }
  // The word is part of an e-mail address, a path or an identifier: its run of non-space
  // characters holds "@", "/", "_" or a digit.
  static bool insideAddress(const std::string& text, std::size_t begin, std::size_t end) {
    auto marks = [](unsigned char c) { return c == '@' || c == '/' || c == '_' || (c >= '0' && c <= '9'); };
    // The scan goes outwards from both ends of the word to the nearest white space. The word
    // itself needs no scan, since letters, diacritics and joiners include none of the marks.
    // "Smith2" is rejected by its digit.
    for (std::size_t i = end; i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])); ++i)
      if (marks(static_cast<unsigned char>(text[i]))) return true;
    for (std::size_t i = begin; i > 0 && !std::isspace(static_cast<unsigned char>(text[i - 1])); --i)
      if (marks(static_cast<unsigned char>(text[i - 1]))) return true;
    return false;
  }

  static bool onlyGaps(const std::string& text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to;) {
      auto c = utf8::next(text, i);
      if (!c || !isGap(*c)) return false;
    }
    return true;
  }

  std::unordered_set<std::string> given_, surnames_, common_;
};

}  // namespace

const NameTagger& listNameTagger() {
  // Built on the first call, with initialisation that the language makes thread-safe, and kept
  // until the program ends, so callers may hold the reference.
  static const ListNameTagger tagger;
  return tagger;
}

}  // namespace orvek
