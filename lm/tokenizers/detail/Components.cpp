// Normalizers, pre-tokenizers, post-processors and decoders of tokenizer.json.

#include "lm/tokenizers/detail/Components.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "lm/tokenizers/TokenizersError.h"
#include "lm/tokenizers/detail/Regex.h"
#include "lm/tokenizers/detail/Utf8.h"

namespace lm::tokenizers::detail {

// ---------------------------------------------------------------------------------------------
// JSON reading

void JsonContext::fail(const std::string& where, const std::string& expected) const {
  // This and unsupported() below always throw, and callers depend on it: field() dereferences its
  // iterator right after the check, and readBehavior() ends on a call to fail() without a return.
  throw TokenizersError::invalidField(file, where, expected);
}

void JsonContext::unsupported(const std::string& where, const std::string& type) const {
  throw TokenizersError::unsupportedComponent(file, where, type);
}

// Throws when the key is absent but lets a null value through; string(), for one, then rejects
// null by its type check. The result refers into `object`, which must outlive it.
const Json& JsonContext::field(const Json& object, const char* key, const std::string& where) const {
  if (!object.is_object()) fail(where, "an object");
  auto it = object.find(key);
  if (it == object.end()) fail(where + "." + key, "a value");
  return *it;
}

// A missing key, a null value and a parent that is not an object all give nullptr, so an optional
// setting may be written as null. A value of the wrong type is returned, and checking it is left
// to the caller.
const Json* JsonContext::optionalField(const Json& object, const char* key) const {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string JsonContext::string(const Json& object, const char* key, const std::string& where) const {
  const Json& v = field(object, key, where);
  if (!v.is_string()) fail(where + "." + key, "a string");
  return v.get<std::string>();
}

std::optional<std::string> JsonContext::optionalString(const Json& object, const char* key,
                                                       const std::string& where) const {
  const Json* v = optionalField(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) fail(where + "." + key, "a string");
  return v->get<std::string>();
}

// The fallback covers a missing or null field alone. A value such as 0 or "true" is an error and
// is not converted.
bool JsonContext::boolean(const Json& object, const char* key, const std::string& where,
                          bool fallback) const {
  const Json* v = optionalField(object, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) fail(where + "." + key, "a boolean");
  return v->get<bool>();
}

// The test goes by how the number is written in the JSON: 3 passes, 3.0 does not.
int64_t JsonContext::integer(const Json& value, const std::string& where) const {
  if (!value.is_number_integer()) fail(where, "an integer");
  return value.get<int64_t>();
}

namespace {

std::string typeOf(const Json& j, const JsonContext& ctx, const std::string& where) {
  return ctx.string(j, "type", where);
}

// A "pattern" object: {"String": literal} or {"Regex": pattern}.
struct Pattern {
  // Set exactly when isRegex is true; readPattern() keeps the two in step. The unique_ptr also
  // makes Pattern move-only.
  std::unique_ptr<Regex> regex;
  std::string literal;
  bool isRegex = false;

  // Literal matches are byte ranges in order and without overlap, because the search resumes after
  // the match: "aa" in "aaaaa" gives (0,2) and (2,4). An empty literal yields no matches, since
  // find() would succeed at the same position again and again.
  std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view text) const {
    if (isRegex) return regex->findAll(text);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (literal.empty()) return out;
    std::size_t pos = 0;
    while ((pos = text.find(literal, pos)) != std::string_view::npos) {
      out.emplace_back(pos, pos + literal.size());
      pos += literal.size();
    }
    return out;
  }
};

// "String" wins if both keys are present. The Regex object is created here once, at load time, and
// serves all later calls.
Pattern readPattern(const Json& j, const JsonContext& ctx, const std::string& where) {
  const Json& p = ctx.field(j, "pattern", where);
  Pattern out;
  if (const Json* s = ctx.optionalField(p, "String")) {
    if (!s->is_string()) ctx.fail(where + ".pattern.String", "a string");
    out.literal = s->get<std::string>();
  } else if (const Json* r = ctx.optionalField(p, "Regex")) {
    if (!r->is_string()) ctx.fail(where + ".pattern.Regex", "a string");
    out.isRegex = true;
    out.regex = std::make_unique<Regex>(r->get<std::string>());
  } else {
    ctx.fail(where + ".pattern", "an object with \"String\" or \"Regex\"");
  }
  return out;
}

// Copies the text between matches and puts `content` in place of each match; `last` is the end of
// the previous match. The content is inserted literally, without group references, and is not
// searched again.
std::string replaceAll(std::string_view text, const Pattern& pattern, std::string_view content) {
  auto matches = pattern.findAll(text);
  if (matches.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (auto [b, e] : matches) {
    out.append(text.substr(last, b - last));
    out.append(content);
    last = e;
  }
  out.append(text.substr(last));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Normalizers

class IcuNormalizer final : public Normalizer {
 public:
  enum class Form { Nfc, Nfd, Nfkc, Nfkd };
  // The instances are owned by ICU, so norm_ is a plain pointer that is not deleted here. `status`
  // must start as U_ZERO_ERROR, because ICU functions do nothing when they are handed a failure
  // code.
  explicit IcuNormalizer(Form form) {
    UErrorCode status = U_ZERO_ERROR;
    switch (form) {
      case Form::Nfc: norm_ = icu::Normalizer2::getNFCInstance(status); break;
      case Form::Nfd: norm_ = icu::Normalizer2::getNFDInstance(status); break;
      case Form::Nfkc: norm_ = icu::Normalizer2::getNFKCInstance(status); break;
      case Form::Nfkd: norm_ = icu::Normalizer2::getNFKDInstance(status); break;
    }
    if (U_FAILURE(status)) throw TokenizersError::unicodeDataUnavailable();
  }
  void normalize(std::string& text) const override {
    bool ascii = true;
    for (char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
    if (ascii) return;  // ASCII is invariant under every normalization form
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(text);
    // Text already in the wanted form is left alone. `status` is reset afterwards, since an error
    // from this check would keep normalize() from doing its work.
    if (norm_->isNormalized(in, status) && U_SUCCESS(status)) return;
    status = U_ZERO_ERROR;
    icu::UnicodeString out = norm_->normalize(in, status);
    // On failure the input stays as it was, so `text` may be cleared only after this test.
    // Clearing is needed because toUTF8String() appends.
    if (U_FAILURE(status)) return;
    text.clear();
    out.toUTF8String(text);
  }

 private:
  const icu::Normalizer2* norm_ = nullptr;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override { text = toLowerUtf8(text); }
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(std::string& text) const override { text = replaceAll(text, pattern_, content_); }

 private:
  Pattern pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    // An empty text stays empty and does not turn into the bare prefix.
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& text) const override {
    // Both ends are narrowed as byte offsets and the text is cut once at the end. The right-hand
    // loop stops at `begin`, so a text of whitespace alone gives an empty string.
    std::size_t begin = 0, end = text.size();
    if (left_) {
      while (begin < end) {
        std::size_t p = begin;
        if (!isWhitespace(decodeUtf8(text, p))) break;
        begin = p;
      }
    }
    if (right_) {
      while (end > begin) {
        // Step back over continuation bytes (10xxxxxx) to the first byte of the last character,
        // since decoding has to begin there.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t p = start;
        if (!isWhitespace(decodeUtf8(text, p))) break;
        end = start;
      }
    }
    text = text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  // Drops nonspacing marks that are code points of their own. A precomposed "é" (U+00E9) is a
  // letter and stays, so the text needs NFD first if its accent is to go; BertNormalizer does
  // that.
  void normalize(std::string& text) const override {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      char32_t c = decodeUtf8(text, pos);
      if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) appendUtf8(out, c);
    }
    text = std::move(out);
  }
};

// Word-piece models' normalizer: control characters dropped, whitespace to spaces, spaces
// around CJK ideographs, optional accent stripping and lowercasing.
class BertNormalizer final : public Normalizer {
 public:
  // An unset stripAccents follows `lowercase`, so lowercasing also removes accents unless the
  // setting says otherwise.
  BertNormalizer(bool cleanText, bool chineseChars, std::optional<bool> stripAccents, bool lowercase)
      : cleanText_(cleanText), chineseChars_(chineseChars), lowercase_(lowercase),
        stripAccents_(stripAccents.value_or(lowercase)), nfd_(IcuNormalizer::Form::Nfd) {}
  void normalize(std::string& text) const override {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      char32_t c = decodeUtf8(text, pos);
      if (cleanText_) {
        if (c == 0 || c == 0xFFFD) continue;
        // Whitespace has to be tested before the categories: tab, newline and carriage return are
        // control characters and would be dropped below instead of becoming spaces.
        bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                  u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
        if (ws) {
          out.push_back(' ');
          continue;
        }
        auto cat = u_charType(static_cast<UChar32>(c));
        if (cat == U_CONTROL_CHAR || cat == U_FORMAT_CHAR || cat == U_UNASSIGNED ||
            cat == U_PRIVATE_USE_CHAR || cat == U_SURROGATE)
          continue;
      }
      // The spaces let a later whitespace split make each ideograph a piece of its own: "a中b"
      // becomes "a 中 b". Neighbouring ideographs end up with two spaces between them.
      if (chineseChars_ && isCjk(c)) {
        out.push_back(' ');
        appendUtf8(out, c);
        out.push_back(' ');
        continue;
      }
      appendUtf8(out, c);
    }
    // The order matters. NFD separates a letter from its marks, the marks are dropped, and
    // lowercasing comes last: "É" becomes "E" and then "e". Nothing recomposes the text
    // afterwards.
    if (stripAccents_) {
      nfd_.normalize(out);
      StripAccentsNormalizer().normalize(out);
    }
    if (lowercase_) out = toLowerUtf8(out);
    text = std::move(out);
  }

 private:
  // The ranges hold Han ideographs. Hiragana, Katakana and Hangul syllables lie outside them and
  // get no spaces.
  static bool isCjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
           (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
  }
  bool cleanText_, chineseChars_, lowercase_, stripAccents_;
  IcuNormalizer nfd_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts)
      : parts_(std::move(parts)) {}
  // The parts run in list order on the same string, so each sees the result of the one before.
  void normalize(std::string& text) const override {
    for (const auto& p : parts_) p->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// ---------------------------------------------------------------------------------------------
// Pre-tokenizers

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// The fallback applies when the field is missing or null. An unknown name throws, and names are
// case-sensitive.
SplitBehavior readBehavior(const Json& j, const JsonContext& ctx, const std::string& where,
                           SplitBehavior fallback) {
  auto name = ctx.optionalString(j, "behavior", where);
  if (!name) return fallback;
  if (*name == "Removed") return SplitBehavior::Removed;
  if (*name == "Isolated") return SplitBehavior::Isolated;
  if (*name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (*name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (*name == "Contiguous") return SplitBehavior::Contiguous;
  ctx.fail(where + ".behavior", "one of Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous");
}

// Splits one piece at the given matches ([begin, end) byte ranges, sorted, disjoint).
void splitPiece(const Piece& piece, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                SplitBehavior behavior, bool invert, const PieceSink& sink) {
  const std::string& t = piece.text;
  // Segments alternate between non-matches and matches; `isMatch` after inversion.
  struct Seg {
    std::size_t b, e;
    bool isMatch;
  };
  // The segments cover the whole piece without gaps, and `invert` swaps their roles. For "a-b"
  // with a match on "-", the segments a, -, b have isMatch false, true, false, or true, false,
  // true when inverted.
  std::vector<Seg> segs;
  std::size_t last = 0;
  for (auto [b, e] : matches) {
    if (b > last) segs.push_back({last, b, invert});
    segs.push_back({b, e, !invert});
    last = e;
  }
  if (last < t.size()) segs.push_back({last, t.size(), invert});

  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  // For "a--b" with two matches on "-", Removed gives a, b; Isolated gives a, -, -, b;
  // MergedWithPrevious gives a-, -, b; MergedWithNext gives a, -, -b; Contiguous gives a, --, b.
  switch (behavior) {
    case SplitBehavior::Removed:
      for (auto& s : segs)
        if (!s.isMatch) ranges.emplace_back(s.b, s.e);
      break;
    case SplitBehavior::Isolated:
      for (auto& s : segs) ranges.emplace_back(s.b, s.e);
      break;
    case SplitBehavior::MergedWithPrevious: {
      bool previousMatch = false;
      for (auto& s : segs) {
        if (s.isMatch && !ranges.empty() && !previousMatch)
          ranges.back().second = s.e;
        else
          ranges.emplace_back(s.b, s.e);
        previousMatch = s.isMatch;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previousMatch = false;
      for (auto& s : segs) {
        if (!s.isMatch && previousMatch && !ranges.empty())
          ranges.back().second = s.e;
        else
          ranges.emplace_back(s.b, s.e);
        previousMatch = s.isMatch;
      }
      break;
    }
    case SplitBehavior::Contiguous: {
      bool previousMatch = false;
      for (auto& s : segs) {
        if (s.isMatch && previousMatch && !ranges.empty())
          ranges.back().second = s.e;
        else
          ranges.emplace_back(s.b, s.e);
        previousMatch = s.isMatch;
      }
      break;
    }
  }
  // Empty ranges, which a zero-length match can produce, are not passed on. A piece keeps atStart
  // only when it begins at offset 0 of a piece that had it, so once a leading space has been
  // removed no piece carries the flag.
  for (auto [b, e] : ranges) {
    if (e > b) sink({t.substr(b, e - b), piece.atStart && b == 0});
  }
}

// A pre-tokenizer that splits each piece at matches found by a function of the piece.
class MatchSplitter : public PreTokenizer {
 public:
  MatchSplitter(SplitBehavior behavior, bool invert) : behavior_(behavior), invert_(invert) {}
  // A subclass supplies the search through matches(); the behavior and inversion are applied here
  // for all of them.
  void split(Piece&& piece, const PieceSink& sink) const override {
    splitPiece(piece, matches(piece.text), behavior_, invert_, sink);
  }

 protected:
  virtual std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const = 0;

 private:
  SplitBehavior behavior_;
  bool invert_;
};

class SplitPreTokenizer final : public MatchSplitter {
 public:
  SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
      : MatchSplitter(behavior, invert), pattern_(std::move(pattern)) {}

 protected:
  std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const override {
    return pattern_.findAll(text);
  }

 private:
  Pattern pattern_;
};

// Matches runs (or single characters) of code points for which `pred` holds.
template <class Pred>
std::vector<std::pair<std::size_t, std::size_t>> charMatches(std::string_view text, Pred pred,
                                                             bool single) {
  // With `single` each matching character has its own range; otherwise inRun lets neighbours grow
  // the last range. Whitespace in "a  b" gives (1,2) and (2,3) singly, or (1,3) as a run.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t pos = 0;
  bool inRun = false;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = decodeUtf8(text, pos);
    if (pred(c)) {
      if (inRun && !single)
        out.back().second = pos;
      else
        out.emplace_back(start, pos);
      inRun = true;
    } else {
      inRun = false;
    }
  }
  return out;
}

// Letter numbers such as "Ⅷ" and other numbers such as "½" count too, not just decimal digits.
bool isNumeric(char32_t c) {
  auto cat = u_charType(static_cast<UChar32>(c));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

class DigitsPreTokenizer final : public MatchSplitter {
 public:
  // matches() reports digits one at a time in both modes, and the behavior chosen here decides
  // whether they join: "a12" gives a, 1, 2 with Isolated and a, 12 with Contiguous.
  explicit DigitsPreTokenizer(bool individual)
      : MatchSplitter(individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous, false),
        individual_(individual) {}

 protected:
  std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const override {
    return charMatches(text, isNumeric, true);
  }

 private:
  [[maybe_unused]] bool individual_;
};

// ASCII needs ispunct() because Unicode classes characters such as "$", "+" and "^" as symbols,
// not punctuation. The range check must come first, as ispunct() is defined only for unsigned char
// values and EOF.
bool isPunctuationChar(char32_t c) {
  return (c < 0x80 && std::ispunct(static_cast<int>(c))) || isPunctuation(c);
}

class PunctuationPreTokenizer final : public MatchSplitter {
 public:
  explicit PunctuationPreTokenizer(SplitBehavior behavior) : MatchSplitter(behavior, false) {}

 protected:
  std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const override {
    return charMatches(text, isPunctuationChar, true);
  }
};

class WhitespaceSplitPreTokenizer final : public MatchSplitter {
 public:
  WhitespaceSplitPreTokenizer() : MatchSplitter(SplitBehavior::Removed, false) {}

 protected:
  std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const override {
    return charMatches(text, isWhitespace, false);
  }
};

class RegexKeepPreTokenizer final : public MatchSplitter {
 public:
  // Removed with inversion drops the text between matches, so the pattern describes what to keep.
  // With `\w+|[^\w\s]+`, "Hi, you" gives "Hi", "," and "you".
  explicit RegexKeepPreTokenizer(const std::string& pattern)
      : MatchSplitter(SplitBehavior::Removed, true), regex_(pattern) {}

 protected:
  std::vector<std::pair<std::size_t, std::size_t>> matches(std::string_view text) const override {
    return regex_.findAll(text);
  }

 private:
  Regex regex_;
};

class BertPreTokenizer final : public PreTokenizer {
 public:
  // Each word left by the whitespace split goes straight into the punctuation split, whose pieces
  // reach the caller's sink: "it's ok" gives it, ', s, ok.
  void split(Piece&& piece, const PieceSink& sink) const override {
    whitespace_.split(std::move(piece), [&](Piece&& p) { punctuation_.split(std::move(p), sink); });
  }

 private:
  WhitespaceSplitPreTokenizer whitespace_;
  PunctuationPreTokenizer punctuation_{SplitBehavior::Isolated};
};

// The alternatives are tried in order: contractions, then letters, digits or other symbols with
// one optional space in front, then whitespace. `\s+(?!\S)` leaves the last space of a run to the
// next word, so "a  b" gives "a", " " and " b".
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace) {
    if (useRegex) regex_ = std::make_unique<Regex>(kByteLevelPattern);
  }
  void split(Piece&& p, const PieceSink& sink) const override {
    const auto& alphabet = ByteLevelAlphabet::get();
    // The space is added before the regex runs, so that it joins the first word through the
    // optional space in the pattern. An empty piece becomes a single space, and a text that begins
    // with a tab or newline still gets one.
    if (addPrefixSpace_ && (p.text.empty() || p.text[0] != ' ')) p.text.insert(0, " ");
    // Mapping comes after matching, because the pattern tests for letters, digits and spaces in
    // the original text. It works on bytes, so a character of three UTF-8 bytes becomes three
    // entries of the alphabet.
    auto map = [&](std::string_view s, bool atStart) {
      Piece mapped{std::string(), atStart};
      mapped.text.reserve(s.size() * 2);
      for (unsigned char b : s) mapped.text += alphabet.byteToUtf8[b];
      if (!mapped.text.empty()) sink(std::move(mapped));
    };
    if (regex_) {
      for (auto [b, e] : regex_->findAll(p.text)) map(std::string_view(p.text).substr(b, e - b), p.atStart && b == 0);
    } else {
      map(p.text, p.atStart);
    }
  }

 private:
  bool addPrefixSpace_;
  std::unique_ptr<Regex> regex_;
};

enum class PrependScheme { Always, First, Never };

// prepend_scheme takes precedence. Without it add_prefix_space picks Always or Never, and with
// neither field the result is Always. The pre-tokenizer and the decoder both read their settings
// here, so equal settings mean the same on both sides.
PrependScheme readPrependScheme(const Json& j, const JsonContext& ctx, const std::string& where) {
  if (auto s = ctx.optionalString(j, "prepend_scheme", where)) {
    if (*s == "always") return PrependScheme::Always;
    if (*s == "first") return PrependScheme::First;
    if (*s == "never") return PrependScheme::Never;
    ctx.fail(where + ".prepend_scheme", "one of always, first, never");
  }
  return ctx.boolean(j, "add_prefix_space", where, true) ? PrependScheme::Always : PrependScheme::Never;
}

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  void split(Piece&& p, const PieceSink& sink) const override {
    std::string t;
    t.reserve(p.text.size() + 4);
    for (char c : p.text) {
      if (c == ' ')
        t += replacement_;
      else
        t.push_back(c);
    }
    // Always prefixes each piece that comes in, First just a piece flagged atStart. Text that
    // already begins with the replacement gets no second one: with "_" as the replacement, "a" and
    // " a" both become "_a".
    bool prepend = scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && p.atStart);
    if (prepend && t.compare(0, replacement_.size(), replacement_) != 0) t.insert(0, replacement_);
    if (!split_) {
      if (!t.empty()) sink({std::move(t), p.atStart});
      return;
    }
    // Split before every replacement character (it begins the next word).
    std::size_t start = 0, pos = 0;
    // `start` marks where the pending word begins. With "_" as the replacement, "_a_b" yields "_a"
    // at the second hit and "_b" after the loop, while "a__b" yields "a", "_" and "_b".
    while ((pos = t.find(replacement_, pos)) != std::string::npos) {
      if (pos > start) sink({t.substr(start, pos - start), p.atStart && start == 0});
      start = pos;
      pos += replacement_.size();
    }
    if (start < t.size()) sink({t.substr(start), p.atStart && start == 0});
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts)
      : parts_(std::move(parts)) {}
  void split(Piece&& piece, const PieceSink& sink) const override { stage(0, std::move(piece), sink); }

 private:
  // Part i hands each piece directly to part i + 1, so no list is kept between stages and one
  // piece is carried through to `sink` before the next is produced. An empty sequence passes its
  // input through. The lambda captures by reference, so a part must call its sink before its
  // split() returns.
  void stage(std::size_t i, Piece&& piece, const PieceSink& sink) const {
    if (i == parts_.size()) {
      sink(std::move(piece));
      return;
    }
    parts_[i]->split(std::move(piece), [&](Piece&& p) { stage(i + 1, std::move(p), sink); });
  }
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// ---------------------------------------------------------------------------------------------
// Post-processors

class AffixProcessor final : public PostProcessor {
 public:
  AffixProcessor(std::vector<int64_t> prefix, std::vector<int64_t> suffix)
      : prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}
  // The affixes are added to an empty id list as well.
  void process(std::vector<int64_t>& ids) const override {
    ids.insert(ids.begin(), prefix_.begin(), prefix_.end());
    ids.insert(ids.end(), suffix_.begin(), suffix_.end());
  }

 private:
  std::vector<int64_t> prefix_, suffix_;
};

// Used for "ByteLevel", a known type that leaves the ids unchanged; without it makePostProcessor()
// would reject that type as unsupported.
class NoOpProcessor final : public PostProcessor {
 public:
  void process(std::vector<int64_t>&) const override {}
};

class SequenceProcessor final : public PostProcessor {
 public:
  explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> parts)
      : parts_(std::move(parts)) {}
  // Each processor works on the output of the one before, so later affixes end up outside earlier
  // ones: prefixes {1} and then {2} give 2, 1 and the ids.
  void process(std::vector<int64_t>& ids) const override {
    for (const auto& p : parts_) p->process(ids);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// Reduces the "single" template to two id lists: special tokens before the "Sequence" item go to
// the prefix, those after it to the suffix. Exactly one sequence is required. If <s> has id 1 and
// </s> has id 2, the template <s>, sequence, </s> gives prefix {1} and suffix {2}.
std::unique_ptr<PostProcessor> makeTemplateProcessing(const Json& j, const JsonContext& ctx,
                                                      const std::string& where) {
  // special_tokens: {name: {"id": name, "ids": [..], "tokens": [..]}}
  const Json& single = ctx.field(j, "single", where);
  if (!single.is_array()) ctx.fail(where + ".single", "an array");
  const Json* specials = ctx.optionalField(j, "special_tokens");
  std::vector<int64_t> prefix, suffix;
  bool seenSequence = false;
  for (std::size_t i = 0; i < single.size(); ++i) {
    std::string at = where + ".single[" + std::to_string(i) + "]";
    const Json& item = single[i];
    if (const Json* seq = ctx.optionalField(item, "Sequence")) {
      (void)seq;
      if (seenSequence) ctx.fail(at, "one sequence only");
      seenSequence = true;
      continue;
    }
    const Json* special = ctx.optionalField(item, "SpecialToken");
    if (special == nullptr) ctx.fail(at, "a \"Sequence\" or \"SpecialToken\" item");
    std::string name = ctx.string(*special, "id", at + ".SpecialToken");
    // "special_tokens" may be missing as long as the template names no special token; a name
    // without an entry is an error. One name can stand for several ids, which are appended in
    // order.
    const Json* entry = specials ? ctx.optionalField(*specials, name.c_str()) : nullptr;
    if (entry == nullptr) ctx.fail(where + ".special_tokens", "an entry for \"" + name + "\"");
    const Json& ids = ctx.field(*entry, "ids", where + ".special_tokens." + name);
    if (!ids.is_array()) ctx.fail(where + ".special_tokens." + name + ".ids", "an array");
    auto& target = seenSequence ? suffix : prefix;
    for (std::size_t k = 0; k < ids.size(); ++k)
      target.push_back(ctx.integer(ids[k], where + ".special_tokens." + name + ".ids[" + std::to_string(k) + "]"));
  }
  if (!seenSequence) ctx.fail(where + ".single", "a \"Sequence\" item");
  return std::make_unique<AffixProcessor>(std::move(prefix), std::move(suffix));
}

// Reads a pair such as ["[CLS]", 101]. Just the id at index 1 is used; the token text is not
// compared with the vocabulary.
int64_t pairId(const Json& j, const char* key, const JsonContext& ctx, const std::string& where) {
  const Json& p = ctx.field(j, key, where);
  if (!p.is_array() || p.size() != 2) ctx.fail(where + "." + key, "a [token, id] pair");
  return ctx.integer(p[1], where + "." + key + "[1]");
}

// ---------------------------------------------------------------------------------------------
// Decoders

class ByteLevelDecoder final : public Decoder {
 public:
  // The bytes of one character may be spread over several tokens, so everything is joined before
  // sanitizeUtf8() sees it. The result is a single string, even for an empty list.
  void decodeChain(std::vector<std::string>& tokens) const override {
    const auto& alphabet = ByteLevelAlphabet::get();
    std::string bytes;
    for (const auto& t : tokens) {
      std::size_t start = bytes.size();
      std::size_t pos = 0;
      bool ok = true;
      while (pos < t.size()) {
        char32_t c = decodeUtf8(t, pos);
        int b = alphabet.byteOf(c);
        if (b < 0) {
          ok = false;
          break;
        }
        bytes.push_back(static_cast<char>(b));
      }
      if (!ok) {
        // Take back the bytes already written for this token, so that one character outside the
        // alphabet keeps the whole token as text and not half of it converted.
        bytes.resize(start);
        bytes += t;  // not byte-level text: kept as it is
      }
    }
    tokens.assign(1, sanitizeUtf8(bytes));
  }
};

class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, PrependScheme scheme)
      : replacement_(std::move(replacement)), scheme_(scheme) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      const std::string& t = tokens[i];
      std::size_t pos = 0;
      while (pos < t.size()) {
        if (t.compare(pos, replacement_.size(), replacement_) == 0) {
          out.push_back(' ');
          pos += replacement_.size();
        } else {
          out.push_back(t[pos++]);
        }
      }
      // Undoes the prefix that encoding put in front of the text, so it concerns the first token
      // and one space alone: "  a" becomes " a". With Never no prefix was added, and a leading
      // space belongs to the text.
      if (i == 0 && scheme_ != PrependScheme::Never && !out.empty() && out[0] == ' ') out.erase(0, 1);
      tokens[i] = std::move(out);
    }
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
};

class ByteFallbackDecoder final : public Decoder {
 public:
  // A run of byte tokens is collected and decoded as a whole, since a character outside ASCII
  // takes several bytes: "<0xC3>" followed by "<0xA9>" becomes the one token "é".
  void decodeChain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string pending;
    std::size_t pendingCount = 0;
    auto flush = [&] {
      if (pendingCount == 0) return;
      if (isValidUtf8(pending)) {
        out.push_back(pending);
      } else {
        // An invalid run gives one U+FFFD per byte, even for bytes that would be valid alone:
        // "<0x41>" and "<0xFF>" together give two of them and no "A".
        for (std::size_t i = 0; i < pendingCount; ++i) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
      pendingCount = 0;
    };
    for (auto& t : tokens) {
      int byte = parseByteToken(t);
      if (byte >= 0) {
        pending.push_back(static_cast<char>(byte));
        ++pendingCount;
      } else {
        flush();
        out.push_back(std::move(t));
      }
    }
    // The list may end in byte tokens, and the last run would be lost without this call.
    flush();
    tokens = std::move(out);
  }

 private:
  static int parseByteToken(const std::string& t) {
    // The form is exactly six characters, with two hex digits of either case. Anything else
    // returns -1 and is kept as an ordinary token. "<0x0A>" gives 0 * 16 + 10 = 10.
    if (t.size() != 6 || t[0] != '<' || t[1] != '0' || t[2] != 'x' || t[5] != '>') return -1;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = hex(t[3]), lo = hex(t[4]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  }
};

class FuseDecoder final : public Decoder {
 public:
  // Decoders that follow in a sequence see one string, so a Strip after this one works on the ends
  // of the whole text and not on those of each token.
  void decodeChain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  // Removes up to start_ copies of the content from the front of each token and up to stop_ from
  // the back. With the content " ", start 1 and stop 0, "  a" becomes " a".
  void decodeChain(std::vector<std::string>& tokens) const override {
    if (content_.empty()) return;
    for (auto& t : tokens) {
      std::size_t b = 0, e = t.size();
      for (std::size_t i = 0; i < start_ && t.compare(b, content_.size(), content_) == 0 && b < e; ++i)
        b += content_.size();
      // The size test comes before compare() because the offsets are unsigned and e -
      // content_.size() could wrap. It also keeps the back from cutting into what the front has
      // taken, so `e` does not fall below `b`.
      for (std::size_t i = 0; i < stop_ && e >= b + content_.size() &&
                              t.compare(e - content_.size(), content_.size(), content_) == 0;
           ++i)
        e -= content_.size();
      t = t.substr(b, e - b);
    }
  }

 private:
  std::string content_;
  std::size_t start_, stop_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) t = replaceAll(t, pattern_, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  // A token that begins with the prefix continues the word before it, and others get a space in
  // front: "play", "##ing", "well" become "play", "ing", " well". The first token skips this step,
  // so a prefix there stays.
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& t = tokens[i];
      if (i != 0) {
        if (t.compare(0, prefix_.size(), prefix_) == 0)
          t.erase(0, prefix_.size());
        else
          t.insert(0, " ");
      }
      // Cleanup has to follow the added space: the token "." has become " ." by now, and the rules
      // turn it back into ".".
      if (cleanup_) t = cleanUpTokenization(t);
    }
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class BpeSuffixDecoder final : public Decoder {
 public:
  explicit BpeSuffixDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& t = tokens[i];
      // The suffix marks the end of a word, so it becomes a space between words and nothing in the
      // last token: "lo", "w</w>", "er</w>" become "lo", "w ", "er".
      std::string replacement = i + 1 == tokens.size() ? "" : " ";
      std::size_t pos = 0;
      // The test for an empty suffix is needed because find() would then match at every position
      // and the loop would not end.
      while (!suffix_.empty() && (pos = t.find(suffix_, pos)) != std::string::npos) {
        t.replace(pos, suffix_.size(), replacement);
        pos += replacement.size();
      }
    }
  }

 private:
  std::string suffix_;
};

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> parts) : parts_(std::move(parts)) {}
  // The parts share one vector and may change its length, so their order matters: ByteFallback has
  // to run before Fuse, while the byte tokens are still separate.
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (const auto& p : parts_) p->decodeChain(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> parts_;
};

template <class T, class F>
std::vector<std::unique_ptr<T>> readList(const Json& j, const char* key, const JsonContext& ctx,
                                         const std::string& where, F make) {
  const Json& list = ctx.field(j, key, where);
  if (!list.is_array()) ctx.fail(where + "." + key, "an array");
  // Each nested sequence adds one "[" to the path, so counting them measures the depth and bounds
  // the recursion between readList() and the factories. From a top path without brackets, the 16th
  // level has 15 and passes, and the 17th is rejected.
  if (std::count(where.begin(), where.end(), '[') >= 16) ctx.fail(where + "." + key, "at most 16 nested sequences");
  std::vector<std::unique_ptr<T>> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto part = make(list[i], ctx, where + "." + key + "[" + std::to_string(i) + "]");
    // A null list item makes the factory return nullptr. It is left out here because the sequence
    // classes call their parts without a check.
    if (part) out.push_back(std::move(part));
  }
  return out;
}

// A missing or null count is 0. Negative values are refused before the cast, which would turn -1
// into the largest size_t.
std::size_t readCount(const Json& j, const char* key, const JsonContext& ctx, const std::string& where) {
  const Json* v = ctx.optionalField(j, key);
  if (v == nullptr) return 0;
  int64_t n = ctx.integer(*v, where + "." + key);
  if (n < 0) ctx.fail(where + "." + key, "a count of zero or more");
  return static_cast<std::size_t>(n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factories

std::unique_ptr<Normalizer> makeNormalizer(const Json& j, const JsonContext& ctx, const std::string& where) {
  // The four JSON factories share this form: null gives nullptr and not an error, and an unlisted
  // type throws through unsupported(), which is why the function can end without a return.
  if (j.is_null()) return nullptr;
  std::string type = typeOf(j, ctx, where);
  if (type == "NFC") return std::make_unique<IcuNormalizer>(IcuNormalizer::Form::Nfc);
  if (type == "NFD") return std::make_unique<IcuNormalizer>(IcuNormalizer::Form::Nfd);
  if (type == "NFKC") return std::make_unique<IcuNormalizer>(IcuNormalizer::Form::Nfkc);
  if (type == "NFKD") return std::make_unique<IcuNormalizer>(IcuNormalizer::Form::Nfkd);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Replace")
    return std::make_unique<ReplaceNormalizer>(readPattern(j, ctx, where), ctx.string(j, "content", where));
  if (type == "Prepend") return std::make_unique<PrependNormalizer>(ctx.string(j, "prepend", where));
  if (type == "Strip")
    return std::make_unique<StripNormalizer>(ctx.boolean(j, "strip_left", where, true),
                                             ctx.boolean(j, "strip_right", where, true));
  if (type == "BertNormalizer") {
    // An absent or null "strip_accents" has to stay unset, not false, so that BertNormalizer falls
    // back on "lowercase". The `false` passed below is not reached, as the field is known to be
    // present.
    std::optional<bool> strip;
    if (ctx.optionalField(j, "strip_accents")) strip = ctx.boolean(j, "strip_accents", where, false);
    return std::make_unique<BertNormalizer>(ctx.boolean(j, "clean_text", where, true),
                                            ctx.boolean(j, "handle_chinese_chars", where, true), strip,
                                            ctx.boolean(j, "lowercase", where, true));
  }
  if (type == "Sequence")
    return std::make_unique<SequenceNormalizer>(readList<Normalizer>(j, "normalizers", ctx, where, makeNormalizer));
  ctx.unsupported(where, type);
}

std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& j, const JsonContext& ctx, const std::string& where) {
  if (j.is_null()) return nullptr;
  std::string type = typeOf(j, ctx, where);
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelPreTokenizer>(ctx.boolean(j, "add_prefix_space", where, true),
                                                   ctx.boolean(j, "use_regex", where, true));
  if (type == "Split")
    return std::make_unique<SplitPreTokenizer>(readPattern(j, ctx, where),
                                               readBehavior(j, ctx, where, SplitBehavior::Isolated),
                                               ctx.boolean(j, "invert", where, false));
  if (type == "Metaspace") {
    std::string replacement = ctx.optionalString(j, "replacement", where).value_or("\xE2\x96\x81");
    return std::make_unique<MetaspacePreTokenizer>(replacement, readPrependScheme(j, ctx, where),
                                                   ctx.boolean(j, "split", where, true));
  }
  if (type == "Digits") return std::make_unique<DigitsPreTokenizer>(ctx.boolean(j, "individual_digits", where, false));
  if (type == "Punctuation")
    return std::make_unique<PunctuationPreTokenizer>(readBehavior(j, ctx, where, SplitBehavior::Isolated));
  if (type == "Whitespace") return std::make_unique<RegexKeepPreTokenizer>(R"(\w+|[^\w\s]+)");
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Sequence")
    return std::make_unique<SequencePreTokenizer>(
        readList<PreTokenizer>(j, "pretokenizers", ctx, where, makePreTokenizer));
  ctx.unsupported(where, type);
}

std::unique_ptr<PostProcessor> makePostProcessor(const Json& j, const JsonContext& ctx,
                                                 const std::string& where) {
  if (j.is_null()) return nullptr;
  std::string type = typeOf(j, ctx, where);
  if (type == "ByteLevel") return std::make_unique<NoOpProcessor>();
  if (type == "TemplateProcessing") return makeTemplateProcessing(j, ctx, where);
  // Both types put the "cls" id in front and the "sep" id behind; their other fields are not read.
  if (type == "RobertaProcessing" || type == "BertProcessing")
    return std::make_unique<AffixProcessor>(std::vector<int64_t>{pairId(j, "cls", ctx, where)},
                                            std::vector<int64_t>{pairId(j, "sep", ctx, where)});
  if (type == "Sequence")
    return std::make_unique<SequenceProcessor>(
        readList<PostProcessor>(j, "processors", ctx, where, makePostProcessor));
  ctx.unsupported(where, type);
}

std::unique_ptr<Decoder> makeDecoder(const Json& j, const JsonContext& ctx, const std::string& where) {
  if (j.is_null()) return nullptr;
  std::string type = typeOf(j, ctx, where);
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Metaspace") {
    std::string replacement = ctx.optionalString(j, "replacement", where).value_or("\xE2\x96\x81");
    return std::make_unique<MetaspaceDecoder>(replacement, readPrependScheme(j, ctx, where));
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip")
    return std::make_unique<StripDecoder>(ctx.string(j, "content", where), readCount(j, "start", ctx, where),
                                          readCount(j, "stop", ctx, where));
  if (type == "Replace")
    return std::make_unique<ReplaceDecoder>(readPattern(j, ctx, where), ctx.string(j, "content", where));
  if (type == "WordPiece")
    return std::make_unique<WordPieceDecoder>(ctx.optionalString(j, "prefix", where).value_or("##"),
                                              ctx.boolean(j, "cleanup", where, true));
  if (type == "BPEDecoder")
    return std::make_unique<BpeSuffixDecoder>(ctx.optionalString(j, "suffix", where).value_or("</w>"));
  if (type == "Sequence")
    return std::make_unique<SequenceDecoder>(readList<Decoder>(j, "decoders", ctx, where, makeDecoder));
  ctx.unsupported(where, type);
}

// AffixProcessor is local to this source file, so this is how other code gets one from plain id
// lists, without JSON.
std::unique_ptr<PostProcessor> makeAffixProcessor(std::vector<int64_t> prefix, std::vector<int64_t> suffix) {
  return std::make_unique<AffixProcessor>(std::move(prefix), std::move(suffix));
}

// Applies the rules in table order, each over the whole text. The search resumes after the
// inserted text, so a rule does not match its own output again. "do n't stop ." first becomes "do
// n't stop." and then "don't stop.".
std::string cleanUpTokenization(std::string text) {
  static const std::pair<const char*, const char*> kRules[] = {
      {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (auto [from, to] : kRules) {
    std::string f = from, t = to;
    std::size_t pos = 0;
    while ((pos = text.find(f, pos)) != std::string::npos) {
      text.replace(pos, f.size(), t);
      pos += t.size();
    }
  }
  return text;
}

}  // namespace lm::tokenizers::detail
