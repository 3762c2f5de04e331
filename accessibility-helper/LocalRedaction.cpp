/*
 * Finds personal data in text and either replaces it or names its kind. Both ways use the same
 * name tagger and the same pattern table, but in opposite order: sanitiseProcessTextLocally
 * replaces names before it applies the patterns, while processSensitiveKind tries the patterns
 * first and names last. The tagger's ranges are applied to the UTF-8 string, and the patterns run
 * on an ICU UTF-16 copy. A pattern that fails to compile or run is passed over, and the others
 * still apply.
 */
#include "accessibility-helper/LocalRedaction.h"

#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "accessibility-helper/ElementReading.h"
#include "accessibility-helper/NameTagger.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/RequestValues.h"
#include "accessibility-helper/Workspace.h"

namespace orvek {

namespace {

// One rule: the ICU expression, the text put in place of a match, and the kind reported when only
// classifying.
struct Pattern {
  const char* expression;
  const char* placeholder;
  const char* kind;
};

// Applied in this order.
constexpr Pattern kPatterns[] = {
    {R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)", "[Email address]", "email"},
    {R"((?x)(?<!\w)(?:\+?\d[\d\s().-]{7,}\d)(?!\w))", "[Phone number]", "phone"},
    {R"((?<!\d)(?:\d[ -]?){12,19}(?!\d))", "[Account number]", "account-number"},
};
constexpr const char* kNamePlaceholder = "[Customer name]";

// fromUTF8 puts U+FFFD in place of malformed bytes, so these do not come back unchanged from a
// round trip.
icu::UnicodeString unicode(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }
std::string utf8Text(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// None when the pattern does not compile (it is then skipped).
std::unique_ptr<icu::RegexMatcher> matcher(const Pattern& p, const icu::UnicodeString& input) {
  // ICU's matcher refers to the input instead of copying it, so the caller's string has to outlive
  // the matcher.
  UErrorCode status = U_ZERO_ERROR;
  auto m = std::make_unique<icu::RegexMatcher>(unicode(p.expression), input, 0, status);
  if (U_FAILURE(status)) return nullptr;
  return m;
}

}  // namespace

// A plain substring test: "insecure" matches through "secure". The keywords are lower case, so
// text that still has capitals can be missed.
bool containsProtectedKeyword(const std::string& lowerCasedText) {
  for (const char* k : kProtectedFieldKeywords)
    if (lowerCasedText.find(k) != std::string::npos) return true;
  return false;
}

std::string sanitiseProcessTextLocally(const std::string& text) {
  std::string named = text;
  auto ranges = listNameTagger().personalNames(text);
  // Working from the last range to the first keeps the earlier offsets valid. Replacing a 3-byte
  // name with the 15-byte placeholder moves everything after it by 12 bytes.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
    named.replace(it->begin, it->end - it->begin, kNamePlaceholder);
  icu::UnicodeString current = unicode(named);
  for (const auto& p : kPatterns) {
    auto m = matcher(p, current);
    if (!m) continue;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString replaced = m->replaceAll(unicode(p.placeholder), status);
    // The matcher still refers to `current`, so it is overwritten only once replaceAll has
    // finished. On failure the text from the previous pattern stays.
    if (U_SUCCESS(status)) current = replaced;
  }
  return utf8Text(current);
}

std::optional<std::string> processSensitiveKind(const std::string& text) {
  std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  icu::UnicodeString input = unicode(t);
  for (const auto& p : kPatterns) {
    auto m = matcher(p, input);
    UErrorCode status = U_ZERO_ERROR;
    // The table order decides, not the position in the text: a phone number followed by an e-mail
    // address gives "email".
    if (m && m->find(0, status) && U_SUCCESS(status)) return p.kind;
  }
  if (!listNameTagger().personalNames(t).empty()) return "personal-name";
  return std::nullopt;
}

nlohmann::json redactProcessText(const nlohmann::json& request) {
  const nlohmann::json* t = member(request, "text");
  // Asking for a count up to 10001 is enough to tell 10000 characters, which are accepted, from
  // more. A missing or non-string "text" gets the same failure.
  if (!t || !t->is_string() || characterCount(t->get_ref<const std::string&>(), 10001) > 10000)
    throw ProtocolFailure::processTextTooLong();
  return {{"text", sanitiseProcessTextLocally(t->get<std::string>())}};
}

}  // namespace orvek
