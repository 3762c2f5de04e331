/*
 * Splits UTF-8 text into grapheme clusters with ICU and composes each one, so that the vector form
 * of the edit distance can compare characters as plain strings.
 */
#include "speech/infrastructure/StringUtils.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>

namespace kelmora {

std::vector<std::string> StringUtils::characters(std::string_view text) {
  std::vector<std::string> out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Without ICU's iterator or normaliser each byte becomes its own element, so a two-byte letter
  // then counts as two.
  if (U_FAILURE(status) || !it || !nfc) {
    for (char c : text) out.emplace_back(1, c);
    return out;
  }
  it->setText(u);
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       start = end, end = it->next()) {
    // The offsets are UTF-16 positions in `u`, not bytes of `text`. A cluster that fails to
    // normalise is kept as it was.
    UErrorCode s = U_ZERO_ERROR;
    icu::UnicodeString normalized = nfc->normalize(u.tempSubString(start, end - start), s);
    std::string utf8;
    (U_SUCCESS(s) ? normalized : u.tempSubString(start, end - start)).toUTF8String(utf8);
    out.push_back(std::move(utf8));
  }
  return out;
}

std::int64_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
  return levenshteinDistance(characters(a), characters(b));
}

}  // namespace kelmora
