#include "accessibility-helper/ElementQuery.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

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

}  // namespace

std::string ElementQuery::normalize(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return normalizeAscii(text);

  icu::UnicodeString s = foldWidth(icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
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

}  // namespace orvek
