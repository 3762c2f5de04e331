/*
 * Replaces three kinds of SSML element with plain text and collects the pronunciations that
 * phoneme elements ask for, keyed by word index. The parser reports each element with its byte
 * range, last one first, and the processor edits a copy of the text in that order so the remaining
 * ranges stay valid. Parser and processor both repair the input's UTF-8, because the ranges refer
 * to the repaired text.
 */
#include "speech/synthesis-text/SSMLProcessor.h"

#include <algorithm>

#include "platform/text/Utf8.h"
#include "speech/synthesis-text/SayAsInterpreter.h"
#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

using namespace tts;

namespace {

// Content may not contain `<`, so an element wrapped around other markup does not match, though an
// inner element still can. Each pattern is compiled once and kept.
const icu::RegexPattern& elementPattern(int which) {
  static const auto phoneme = compile("<phoneme\\s+([^>]+)>([^<]*)</phoneme>", true);
  static const auto sub = compile("<sub\\s+([^>]+)>([^<]*)</sub>", true);
  static const auto sayAs = compile("<say-as\\s+([^>]+)>([^<]*)</say-as>", true);
  return which == 0 ? *phoneme : which == 1 ? *sub : *sayAs;
}

const icu::RegexPattern& attributePattern(const std::string& name) {
  static const auto ph = compile("\\bph\\s*=\\s*[\"']([^\"']*)[\"']", true);
  static const auto alphabet = compile("\\balphabet\\s*=\\s*[\"']([^\"']*)[\"']", true);
  static const auto alias = compile("\\balias\\s*=\\s*[\"']([^\"']*)[\"']", true);
  static const auto interpretAs = compile("\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']", true);
  static const auto format = compile("\\bformat\\s*=\\s*[\"']([^\"']*)[\"']", true);
  if (name == "ph") return *ph;
  if (name == "alphabet") return *alphabet;
  if (name == "alias") return *alias;
  if (name == "interpret-as") return *interpretAs;
  // Any other name ends up here, so a new attribute needs its own branch above.
  return *format;
}

std::optional<std::string> attribute(const std::string& attributes, const std::string& name) {
  return firstMatchGroup(attributePattern(name), attributes, 1);
}

// Without its required attribute an element yields no tag and stays in the text as written. A
// missing `alphabet` counts as "ipa", and a missing `format` is passed on as none.
std::optional<SSMLParsedTag::TagType> makeTag(int which, const std::string& attributes, const std::string& content) {
  if (which == 0) {
    const auto ph = attribute(attributes, "ph");
    if (!ph) return std::nullopt;
    return SSMLParsedTag::Phoneme{attribute(attributes, "alphabet").value_or("ipa"), *ph, content};
  }
  if (which == 1) {
    const auto alias = attribute(attributes, "alias");
    if (!alias) return std::nullopt;
    return SSMLParsedTag::Sub{*alias, content};
  }
  const auto kind = attribute(attributes, "interpret-as");
  if (!kind) return std::nullopt;
  return SSMLParsedTag::SayAs{*kind, attribute(attributes, "format"), content};
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(const std::string& input) {
  // Offsets are bytes of well-formed text: ill-formed input is read as U+FFFD first.
  const std::string text = utf8::repair(input);
  std::vector<SSMLParsedTag> tags;
  for (int which = 0; which < 3; ++which) {
    // Used just to visit the matches: the callback returns none each time and the resulting text
    // is ignored.
    replaceMatches(elementPattern(which), text, [&](const RegexMatch& m) -> std::optional<std::string> {
      if (auto type = makeTag(which, m.group(1), m.group(2))) {
        // ICU counts UTF-16 units, while the ranges are UTF-8 bytes, so the text before the match
        // is converted and measured. After a single "é" the unit offset is 1 but the byte offset
        // is 2.
        const std::size_t start = toUtf8(m.text.tempSubString(0, m.start)).size();
        tags.push_back({std::move(*type), start, start + m.group(0).size()});
      }
      return std::nullopt;
    });
  }
  // Elements were gathered kind by kind, so they are sorted here into descending position.
  std::stable_sort(tags.begin(), tags.end(),
                   [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.rangeStart > b.rangeStart; });
  return tags;
}

std::int64_t SSMLProcessor::countWordsBeforeIndex(const std::string& text, std::size_t index) {
  WordCounter counter(false);
  for (const std::string& c : characters(text.substr(0, std::min(index, text.size())))) counter.feed(c);
  return counter.wordIndex();
}

std::vector<std::string> SSMLProcessor::tokenizePhonemes(const std::string& ph) {
  const std::string trimmed = trimSpacesAndTabs(ph);
  // "k ə" gives two tokens, while "kə" stays a single one. An empty value gives one empty token,
  // not an empty list.
  if (trimmed.find(' ') == std::string::npos) return {trimmed};
  return splitDroppingEmpty(trimmed, ' ');
}

SSMLProcessingResult SSMLProcessor::process(const std::string& input) {
  // Text without `<` is returned as it came, without the UTF-8 repair applied below.
  if (input.find('<') == std::string::npos) return {input, {}};
  const std::string text = utf8::repair(input);
  std::string working = text;
  std::vector<TtsPhoneticOverride> overrides;
  std::size_t handledFrom = working.size();  // start of the earliest element replaced so far
  for (const SSMLParsedTag& tag : SSMLTagParser::parse(text)) {
    if (tag.rangeEnd > handledFrom) continue;  // elements never overlap; kept safe regardless
    handledFrom = tag.rangeStart;
    const std::size_t length = tag.rangeEnd - tag.rangeStart;
    if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
      // The inserted text is not scanned again, since all tags were found beforehand; markup
      // inside an alias stays literal.
      working.replace(tag.rangeStart, length, sub->alias);
    } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
      working.replace(tag.rangeStart, length,
                      SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format));
    } else if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
      const std::int64_t index = countWordsBeforeIndex(working, tag.rangeStart);
      working.replace(tag.rangeStart, length, phoneme->content);
      overrides.push_back({index, tokenizePhonemes(phoneme->ph), scalarStrings(phoneme->ph), phoneme->ph,
                           trimSpacesAndTabs(phoneme->content)});
    }
  }
  // Overrides were collected from the end of the text backwards, so they are put into ascending
  // word order for the result.
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
  return {std::move(working), std::move(overrides)};
}

}  // namespace kelmora
