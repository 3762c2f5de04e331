#include "accessibility-helper/ElementQuery.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "accessibility-helper/ElementReading.h"
#include "accessibility-helper/RequestValues.h"

namespace orvek {

namespace {

bool isAsciiAlphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Appends `word` to `out`, a single space before it unless `out` is empty.
void appendWord(std::string& out, std::string_view word) {
  if (word.empty()) return;
  if (!out.empty()) out += ' ';
  out.append(word);
}

// Most accessibility texts are ASCII; for them folding is lower-casing and the rest is the split.
std::string normalizeAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !isAsciiAlphanumeric(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && isAsciiAlphanumeric(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      for (std::size_t k = start; k < i; ++k) {
        char c = text[k];
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
  }
  return out;
}

const icu::Normalizer2* normalizer(bool decompose, bool compatibility) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      compatibility ? icu::Normalizer2::getNFKDInstance(status)
                    : (decompose ? icu::Normalizer2::getNFDInstance(status)
                                 : icu::Normalizer2::getNFCInstance(status));
  return U_SUCCESS(status) ? n : nullptr;
}

// Wide and narrow compatibility forms replaced by their plain forms; nothing else changes.
icu::UnicodeString foldWidth(const icu::UnicodeString& text) {
  const icu::Normalizer2* nfkd = normalizer(true, true);
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    auto type = static_cast<UDecompositionType>(u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE));
    icu::UnicodeString plain;
    if ((type == U_DT_WIDE || type == U_DT_NARROW) && nfkd && nfkd->getRawDecomposition(c, plain))
      out += plain;
    else
      out.append(c);
  }
  return out;
}

bool isMark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

bool isAlphanumeric(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The composed form, so that canonically equivalent texts have equal bytes.
std::string composed(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = normalizer(false, false);
  if (!nfc) return std::string(text);
  icu::UnicodeString out = nfc->normalize(unicode(text), status);
  return U_SUCCESS(status) ? utf8(out) : std::string(text);
}

std::string caseFolded(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = unicode(text);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return composed(utf8(u));
}

std::size_t length(const std::string& text) {
  return isAscii(text) ? text.size() : characters(text).size();
}

std::set<std::string> words(const std::string& normalized) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t end = normalized.find(' ', start);
    if (end == std::string::npos) end = normalized.size();
    if (end > start) out.insert(normalized.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string trimmed(const std::string& text) {
  // White space and line breaks: ASCII ones and the Unicode spaces that hosts send.
  static const char* const spaces[] = {" ", "\t", "\n", "\r", "\v", "\f", "\u0085", "\u00a0",
                                       "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                       "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                       "\u2009", "\u200a", "\u2028", "\u2029", "\u202f",
                                       "\u205f", "\u3000"};
  auto startsWithSpace = [&](std::size_t at, std::size_t& n) {
    for (const char* s : spaces) {
      std::size_t len = std::char_traits<char>::length(s);
      if (text.compare(at, len, s) == 0) {
        n = len;
        return true;
      }
    }
    return false;
  };
  auto endsWithSpace = [&](std::size_t end, std::size_t& n) {
    for (const char* s : spaces) {
      std::size_t len = std::char_traits<char>::length(s);
      if (end >= len && text.compare(end - len, len, s) == 0) {
        n = len;
        return true;
      }
    }
    return false;
  };
  std::size_t begin = 0, end = text.size(), n = 0;
  while (begin < end && startsWithSpace(begin, n)) begin += n;
  while (end > begin && endsWithSpace(end, n)) end -= n;
  return text.substr(begin, end - begin);
}

// A path element: a number by its integer value (saturated), a boolean as 1 or 0, a string as a
// decimal integer with an optional sign.
std::optional<std::int64_t> pathIndex(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.is_number_unsigned() ? saturatingInteger(v.get<double>())
                                                            : v.get<std::int64_t>();
  if (v.is_number()) return saturatingInteger(v.get<double>());
  if (v.is_string()) {
    std::int64_t out = 0;
    if (parseInteger(v.get<std::string>(), out)) return out;
  }
  return std::nullopt;
}

struct CandidateText {
  const char* field;
  const std::optional<std::string>* text;
  int bonus;
};

std::vector<CandidateText> candidateTexts(const ElementMetadata& m) {
  return {{"identifier", &m.identifier, 34}, {"title", &m.title, 32},
          {"name", &m.name, 30},             {"label", &m.label, 28},
          {"description", &m.elementDescription, 20},
          {"help", &m.help, 12},             {"value", &m.valueText, 8}};
}

}  // namespace

std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  if (isAscii(text) && text.find('\r') == std::string::npos) {
    out.reserve(text.size());
    for (char c : text) out.emplace_back(1, c);
    return out;
  }
  icu::BreakIterator* it = graphemeIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (!it || U_FAILURE(status)) {
    utext_close(ut);
    for (char c : text) out.emplace_back(1, c);
    return out;
  }
  it->setText(ut, status);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
    out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  utext_close(ut);
  return out;
}

std::string ElementQuery::normalize(std::string_view text) {
  if (isAscii(text)) return normalizeAscii(text);

  icu::UnicodeString s = foldWidth(unicode(text));
  s.foldCase(U_FOLD_CASE_DEFAULT);
  UErrorCode status = U_ZERO_ERROR;
  if (const icu::Normalizer2* nfd = normalizer(true, false)) s = nfd->normalize(s, status);
  icu::UnicodeString unmarked;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (!isMark(c)) unmarked.append(c);
  }
  status = U_ZERO_ERROR;
  if (const icu::Normalizer2* nfc = normalizer(false, false)) {
    icu::UnicodeString composed = nfc->normalize(unmarked, status);
    if (U_SUCCESS(status)) unmarked = composed;
  }

  std::string out;
  icu::UnicodeString word;
  auto flush = [&] {
    if (word.isEmpty()) return;
    std::string utf8;
    word.toUTF8String(utf8);
    appendWord(out, utf8);
    word.remove();
  };
  for (int32_t i = 0; i < unmarked.length();) {
    UChar32 c = unmarked.char32At(i);
    i += U16_LENGTH(c);
    if (isAlphanumeric(c))
      word.append(c);
    else
      flush();
  }
  flush();
  return out;
}

std::string roleKey(std::string_view role) {
  std::string key;
  for (char c : ElementQuery::normalize(role))
    if (c != ' ') key += c;
  if (key.size() >= 2 && key[0] == 'a' && key[1] == 'x') key.erase(0, 2);
  return key;
}

ElementQuery::ElementQuery(const nlohmann::json& json) {
  if (!json.is_object()) return;
  if (const auto* t = member(json, "target"); t && t->is_string()) {
    std::string text = trimmed(t->get<std::string>());
    if (!text.empty()) target = text;
  }
  aliases = strings(member(json, "aliases"));
  for (const char* key : {"roles", "role"})
    for (const auto& r : strings(member(json, key))) roles.push_back(roleKey(r));
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  for (const char* name : {"title", "name", "label", "description", "help", "identifier", "value"})
    if (const auto* v = member(json, name); v && v->is_string() && !trimmed(v->get<std::string>()).empty())
      fields[name] = v->get<std::string>();
  minimumScore = static_cast<int>(integer(member(json, "minimumScore"), 430, 0, 2000));

  if (const auto* p = member(json, "path"); p && p->is_array()) {
    std::vector<std::int64_t> indices;
    for (const auto& v : *p)
      if (auto i = pathIndex(v)) indices.push_back(*i);
    if (indices.size() == p->size() &&
        std::all_of(indices.begin(), indices.end(), [](std::int64_t i) { return i >= 0; }))
      path = std::move(indices);
    return;
  }
  const auto* id = member(json, "elementId");
  if (!id || !id->is_string()) return;
  const std::string& text = id->get_ref<const std::string&>();
  if (text.rfind("path:", 0) != 0) return;
  std::string rest = text.substr(5);
  std::string indicesText = rest;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    indicesText = rest.substr(0, hash);
    if (hash + 1 < rest.size()) expectedFingerprint = rest.substr(hash + 1);
  }
  if (indicesText.empty() || indicesText == "root") {
    path = std::vector<std::int64_t>{};
    return;
  }
  std::vector<std::int64_t> indices;
  std::size_t pieces = 0;
  for (std::size_t start = 0; start <= indicesText.size();) {
    std::size_t end = indicesText.find('.', start);
    if (end == std::string::npos) end = indicesText.size();
    if (end > start) {
      ++pieces;
      std::int64_t i = 0;
      if (parseInteger(indicesText.substr(start, end - start), i)) indices.push_back(i);
    }
    start = end + 1;
  }
  if (indices.size() == pieces &&
      std::all_of(indices.begin(), indices.end(), [](std::int64_t i) { return i >= 0; }))
    path = std::move(indices);
}

const char* rawValue(MatchKind kind) {
  switch (kind) {
    case MatchKind::exact: return "exact";
    case MatchKind::caseInsensitiveExact: return "case_insensitive_exact";
    case MatchKind::normalizedExact: return "normalized_exact";
    case MatchKind::alias: return "alias";
    case MatchKind::partial: return "partial";
    case MatchKind::fuzzy: return "fuzzy";
    case MatchKind::fieldConstraint: return "field_constraint";
    case MatchKind::roleOnly: return "role_only";
  }
  return "exact";
}

std::optional<MatchKind> matchKindFromRawValue(std::string_view raw) {
  for (MatchKind k : {MatchKind::exact, MatchKind::caseInsensitiveExact, MatchKind::normalizedExact,
                      MatchKind::alias, MatchKind::partial, MatchKind::fuzzy,
                      MatchKind::fieldConstraint, MatchKind::roleOnly})
    if (raw == rawValue(k)) return k;
  return std::nullopt;
}

int levenshteinDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  std::vector<int> previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<TextMatch> directTextMatch(const std::string& candidate, const std::string& term) {
  if (candidate == term || composed(candidate) == composed(term)) return TextMatch{1000, MatchKind::exact};
  if (caseFolded(candidate) == caseFolded(term)) return TextMatch{960, MatchKind::caseInsensitiveExact};
  std::string c = ElementQuery::normalize(candidate), t = ElementQuery::normalize(term);
  if (c.empty() || t.empty()) return std::nullopt;
  if (c == t) return TextMatch{920, MatchKind::normalizedExact};
  if (c.find(t) != std::string::npos || t.find(c) != std::string::npos) {
    double lc = static_cast<double>(length(c)), lt = static_cast<double>(length(t));
    double fraction = std::min(lc, lt) / std::max({lc, lt, 1.0});
    return TextMatch{690 + static_cast<int>(fraction * 120), MatchKind::partial};
  }
  std::set<std::string> cw = words(c), tw = words(t);
  if (!cw.empty() && !tw.empty()) {
    std::size_t shared = 0;
    for (const auto& w : cw) shared += tw.count(w);
    if (shared > 0) {
      double fraction = static_cast<double>(shared) / static_cast<double>(std::max(cw.size(), tw.size()));
      return TextMatch{610 + static_cast<int>(fraction * 100), MatchKind::partial};
    }
  }
  std::vector<std::string> cc = characters(c), tc = characters(t);
  double d = levenshteinDistance(cc, tc);
  double m = static_cast<double>(std::max(cc.size(), tc.size()));
  double similarity = 1.0 - d / m;
  if (similarity < 0.72) return std::nullopt;
  return TextMatch{430 + static_cast<int>(similarity * 150), MatchKind::fuzzy};
}

int operationBoost(const std::string& operation, const ElementMetadata& m) {
  int boost = 0;
  if (operation == "press") {
    boost = std::find(m.actions.begin(), m.actions.end(), "AXPress") != m.actions.end() ? 55 : 0;
  } else if (operation == "focus") {
    boost = m.focusedSettable ? 45 : 0;
  } else if (operation == "setValue") {
    boost = m.valueSettable ? 55 : 0;
  } else if (operation == "scroll") {
    std::string key = roleKey(m.role.value_or(""));
    boost = key == "scrollarea" || key == "scrollbar" ? 45 : 0;
  } else {
    return 0;
  }
  if (m.enabled) boost += *m.enabled ? 10 : -300;
  return boost;
}

nlohmann::json SearchCandidate::json(bool includeCapabilities) const {
  nlohmann::json j = metadata.json(path, depth, includeCapabilities);
  j["score"] = score;
  j["matchKind"] = rawValue(matchKind);
  j["matchedField"] = matchedField;
  j["matchedText"] = matchedText;
  return j;
}

std::optional<SearchCandidate> evaluateCandidate(const desktop::AXUIElement& element,
                                                 const ElementMetadata& metadata,
                                                 const std::vector<int>& path, int depth,
                                                 const ElementQuery& query,
                                                 const std::string& operation) {
  if (!query.roles.empty() &&
      !std::binary_search(query.roles.begin(), query.roles.end(), roleKey(metadata.role.value_or(""))))
    return std::nullopt;
  const std::vector<CandidateText> texts = candidateTexts(metadata);
  auto textFor = [&](const std::string& field) -> const std::optional<std::string>* {
    for (const auto& t : texts)
      if (field == t.field && *t.text) return t.text;
    return nullptr;
  };

  int constraintBonus = 0;
  for (const auto& [field, value] : query.fields) {
    const std::optional<std::string>* text = textFor(field);
    if (!text) return std::nullopt;
    auto match = directTextMatch(**text, value);
    if (!match) return std::nullopt;
    constraintBonus += std::max(0, match->score - 400) / 8;
  }

  struct Best {
    int worth;
    MatchKind kind;
    const char* field;
    const std::string* text;
  };
  std::optional<Best> best;
  auto offer = [&](int worth, MatchKind kind, const CandidateText& t) {
    if (!best || worth > best->worth) best = Best{worth, kind, t.field, &**t.text};
  };
  if (query.target)
    for (const auto& t : texts)
      if (*t.text)
        if (auto m = directTextMatch(**t.text, *query.target)) offer(t.bonus + m->score, m->kind, t);
  for (const auto& alias : query.aliases)
    for (const auto& t : texts)
      if (*t.text)
        if (auto m = directTextMatch(**t.text, alias)) {
          int worth = m->kind == MatchKind::partial ? std::min(m->score, 650)
                      : m->kind == MatchKind::fuzzy ? std::min(m->score, 520)
                                                    : 850;
          offer(t.bonus + worth, MatchKind::alias, t);
        }

  SearchCandidate c;
  if (best) {
    c.score = best->worth;
    c.matchKind = best->kind;
    c.matchedField = best->field;
    c.matchedText = *best->text;
  } else if (!query.fields.empty()) {
    c.score = 760;
    c.matchKind = MatchKind::fieldConstraint;
    c.matchedField = query.fields.begin()->first;
    c.matchedText = **textFor(c.matchedField);
  } else if (!query.roles.empty()) {
    c.score = 520;
    c.matchKind = MatchKind::roleOnly;
    c.matchedField = "role";
    c.matchedText = metadata.role.value_or("");
  } else {
    return std::nullopt;
  }
  c.score += constraintBonus + operationBoost(operation, metadata);
  c.element = element;
  c.path = path;
  c.depth = depth;
  c.metadata = metadata;
  return c;
}

}  // namespace orvek
