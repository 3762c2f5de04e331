/*
 * Walks the tokens once from left to right and tries, at each position, the token itself, then it
 * joined to its neighbour, then the table. Every candidate is checked against `allowed` before it
 * is emitted.
 */
#include "speech/synthesis-text/PhonemeMapper.h"

#include <unordered_map>

namespace kelmora {

namespace {

// Built on first use and then shared read-only, which keeps concurrent calls free of locking.
const std::unordered_map<std::string, std::string>& ipaTable() {
  static const std::unordered_map<std::string, std::string> table = {
      {"t\u0361\u0283", "\u02A7"}, {"t\u0283", "\u02A7"}, {"d\u0361\u0292", "\u02A4"}, {"d\u0292", "\u02A4"},
      {"\u0283", "\u0283"},        {"\u0292", "\u0292"},  {"\u03B8", "\u03B8"},        {"\u00F0", "\u00F0"},
      {"\u0279", "r"},             {"\u027E", "t"},       {"\u026B", "l"},             {"\u014B", "\u014B"},
      {"\u00E6", "\u00E6"},        {"\u0251", "\u0251"},  {"\u0252", "\u0251"},        {"\u028C", "\u028C"},
      {"\u026A", "\u026A"},        {"i", "i"},            {"\u028A", "\u028A"},        {"u", "u"},
      {"\u0259", "\u0259"},        {"\u025A", "\u025A"},  {"\u025D", "\u025D"},        {"\u025B", "\u025B"},
      {"e", "e"},                  {"o", "o"},            {"\u0254", "\u0254"},        {"e\u026A", "e"},
      {"o\u028A", "o"},            {"a\u026A", "a"},      {"a\u028A", "a"},            {"\u0254\u026A", "\u0254"},
  };
  return table;
}

}  // namespace

std::vector<std::string> PhonemeMapper::mapIPA(const std::vector<std::string>& tokens, const TokenSet& allowed) {
  std::vector<std::string> out;
  if (allowed.empty()) return out;
  const auto& table = ipaTable();
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string& t = tokens[i];
    // A token allowed by itself wins over any pair: {"t", "ʃ"} gives "t" first when "t" is
    // allowed, even if "ʧ" is too. Without "t", the pair maps to "ʧ".
    if (allowed.count(t)) {
      out.push_back(t);
      ++i;
      continue;
    }
    if (i + 1 < tokens.size()) {
      const std::string pair = t + tokens[i + 1];
      if (allowed.count(pair)) {
        // A joined pair uses up both tokens, hence the step of two.
        out.push_back(pair);
        i += 2;
        continue;
      }
      if (const auto it = table.find(pair); it != table.end() && allowed.count(it->second)) {
        out.push_back(it->second);
        i += 2;
        continue;
      }
    }
    if (const auto it = table.find(t); it != table.end() && allowed.count(it->second)) out.push_back(it->second);
    ++i;
  }
  return out;
}

}  // namespace kelmora
