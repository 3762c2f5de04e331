/*
 * Maps languages to codes and scripts, and picks from a list of candidate tokens the
 * highest-scoring one written in a wanted script. filterTopK() looks up each token's text, strips
 * the word marker, tests the rest with matches(), and then works out a probability for its choice.
 * Nothing is kept between calls except constant tables.
 */
#include "speech/infrastructure/TokenLanguageFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text/Utf8.h"

namespace kelmora {

namespace {

// The position is the enum value: rawValue() indexes with it and fromRawValue() casts the index
// back, so the order must match Language.
constexpr std::array<std::string_view, 18> kCodes{"en", "es", "fr", "de", "it", "pt",
                                                   "ro", "pl", "cs", "sk", "sl", "hr",
                                                   "bs", "ru", "uk", "be", "bg", "sr"};

// Digits, ASCII punctuation and the space pass for both scripts. ASCII letters pass only for
// Latin, and control characters below 0x20 for neither.
bool accepted(char32_t c, Script script) {
  bool ascii = c >= 0x20 && c <= 0x7F;
  if (script == Script::latin)
    return ascii || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x1E00 && c <= 0x1EFF);
  bool asciiLetter = (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A);
  return (c >= 0x400 && c <= 0x4FF) || (ascii && !asciiLetter);
}

// The marker lies outside both accepted ranges, so a token still carrying it would be rejected for
// either script.
std::string withoutWordMarker(const std::string& text) {
  static const std::string marker = "\xE2\x96\x81";  // U+2581
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, marker.size(), marker) == 0) {
      i += marker.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

const std::array<Language, 18>& Languages::allCases() {
  static const std::array<Language, 18> all = [] {
    std::array<Language, 18> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<Language>(i);
    return a;
  }();
  return all;
}

std::string_view Languages::rawValue(Language language) {
  return kCodes[static_cast<std::size_t>(language)];
}

std::optional<Language> Languages::fromRawValue(std::string_view code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == code) return static_cast<Language>(i);
  return std::nullopt;
}

Script Languages::script(Language language) {
  // Relies on the enum order: Russian and each language after it count as Cyrillic.
  return language >= Language::russian ? Script::cyrillic : Script::latin;
}

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = utf8::next(text, i);
    if (!c || !accepted(*c, script)) return false;
  }
  return true;
}

std::optional<TokenLanguageFilter::Pick> TokenLanguageFilter::filterTopK(
    const std::vector<std::int64_t>& topKIds, const std::vector<float>& topKLogits,
    const std::unordered_map<std::int64_t, std::string>& vocabulary, Script preferredScript) {
  std::size_t n = std::min(topKIds.size(), topKLogits.size());
  if (n == 0) return std::nullopt;
  std::optional<std::size_t> best;
  for (std::size_t j = 0; j < n; ++j) {
    auto entry = vocabulary.find(topKIds[j]);
    if (entry == vocabulary.end()) continue;
    std::string text = withoutWordMarker(entry->second);
    // A token that was only the marker is now empty and fits either script.
    if (!text.empty() && !matches(text, preferredScript)) continue;
    // The strict comparison keeps the earlier candidate on a tie.
    if (!best || topKLogits[j] > topKLogits[*best]) best = j;
  }
  if (!best) return std::nullopt;

  float probability = 0;
  // The probability is a softmax over all `n` candidates, including those rejected for their
  // script. Subtracting the maximum keeps exp() from overflowing. With logits 2 and 1 and the
  // first rejected, the sum is 1 + 0.368 and the result is 0.368 / 1.368, about 0.27.
  float m = -std::numeric_limits<float>::infinity();
  bool anyNumber = false;
  for (std::size_t j = 0; j < n; ++j) {
    if (std::isnan(topKLogits[j])) continue;
    if (!anyNumber || topKLogits[j] > m) m = topKLogits[j];
    anyNumber = true;
  }
  if (anyNumber && !std::isinf(m)) {
    float s = 0;
    for (std::size_t j = 0; j < n; ++j) s += std::exp(topKLogits[j] - m);
    // A NaN logit makes the sum NaN and this test false, so the pick is returned with probability
    // 0.
    if (s > 0) {
      float p = std::exp(topKLogits[*best] - m) / s;
      probability = std::isnan(p) ? 0.0f : std::clamp(p, 0.0f, 1.0f);
    }
  }
  return Pick{topKIds[*best], probability};
}

}  // namespace kelmora
