/*
 * Builds the system prompt of a cleanup and its token limit. The caller passes the result of
 * contextJson() to instructions(), which puts it after the fixed texts and before the tone
 * paragraph, so prompts with different contexts still share their start.
 */
#include "speech-helper/CleanupPrompt.h"

#include <algorithm>

#include "speech-helper/OutputWriter.h"

namespace orvek {

std::string LocalCleanupPrompt::contextJson(
    const std::string& applicationCategory,
    const std::vector<CleanupDictionaryTerm>& dictionaryTerms,
    const std::optional<std::string>& writingTone) {
  // The keys are written by hand in sorted order, so a new key must go in its alphabetical place.
  std::string out = "{\"applicationCategory\":";
  appendJsonString(out, applicationCategory);
  out += ",\"dictionaryTerms\":[";
  for (std::size_t i = 0; i < dictionaryTerms.size(); ++i) {
    if (i) out += ',';
    out += "{\"spokenAliases\":[";
    const auto& aliases = dictionaryTerms[i].spokenAliases;
    for (std::size_t k = 0; k < aliases.size(); ++k) {
      if (k) out += ',';
      appendJsonString(out, aliases[k]);
    }
    out += "],\"term\":";
    appendJsonString(out, dictionaryTerms[i].term);
    out += '}';
  }
  out += ']';
  if (writingTone) {
    out += ",\"writingTone\":";
    appendJsonString(out, *writingTone);
  }
  out += '}';
  return out;
}

std::string LocalCleanupPrompt::instructions(const std::string& contextJson,
                                             const std::optional<std::string>& writingTone) {
  std::string text = smartFormattingInstructions;
  const std::string from = "dictatedText", to = "dictation";
  // The search resumes after the replacement, so text just written is not scanned again.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  text += inputFormatText;
  text += contextJson;
  // Another tone, or none, adds no paragraph; contextJson() still names a tone it was given.
  if (writingTone == "professional") text += professionalTone;
  if (writingTone == "casual") text += casualTone;
  return text;
}

std::int64_t LocalCleanupPrompt::tokenLimit(const std::string& text) {
  auto n = static_cast<std::int64_t>(text.size());
  // Both branches give 80 at 160 bytes, so the limit does not dip there; 1000 bytes give 500.
  if (n < 160) return 80;
  return std::min<std::int64_t>(n / 2, 2000);
}

}  // namespace orvek
