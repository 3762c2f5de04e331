/*
 * Turns text into token ids with the byte-pair encoding described by a model folder's
 * "tokenizer.json". BpeTokenizer::load checks the file and builds the vocabulary, the ranked merge
 * list and the added tokens; encode then only reads these tables. CtcTokenizer wraps a loaded
 * BpeTokenizer, supplies a default folder and turns loading failures into its own error type.
 */
#include "speech/vocabulary/CtcTokenizer.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/vocabulary/VocabularyText.h"

namespace kelmora {

namespace fs = std::filesystem;

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const fs::path& path) {
  return {Kind::fileNotFound, "tokenizer.json not found at " + path.string()};
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(const std::string& message) {
  return {Kind::invalidJSON, "Invalid JSON: " + message};
}
BpeTokenizer::Error BpeTokenizer::Error::missingField(const std::string& field) {
  return {Kind::missingField, "Missing required field: " + field};
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(const std::string& type) {
  return {Kind::unsupportedTokenizerType, "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported."};
}

// Checks the required fields before any table is filled, so a bad file never yields a half-built
// tokenizer. A field of the wrong type is reported as missing, under its dotted path. invalidJSON
// covers only a root that is not an object; a syntax error leaves as the JSON library's own
// exception.
std::shared_ptr<BpeTokenizer> BpeTokenizer::load(const fs::path& from) {
  const fs::path path = from / "tokenizer.json";
  if (!fs::exists(fs::symlink_status(path))) throw Error::fileNotFound(path);
  const nlohmann::json json = nlohmann::json::parse(readCappedFile(path, maxFileBytes, "tokenizer file"));
  if (!json.is_object()) throw Error::invalidJSON("Root is not a dictionary");
  const auto model = json.find("model");
  if (model == json.end() || !model->is_object()) throw Error::missingField("model");
  const auto type = model->find("type");
  if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
  if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
  for (const auto& [key, value] : vocab->items())
    if (!value.is_number_integer()) throw Error::missingField("model.vocab");
  const auto merges = model->find("merges");
  if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
  for (const auto& m : *merges)
    if (!m.is_string()) throw Error::missingField("model.merges");

  std::shared_ptr<BpeTokenizer> t(new BpeTokenizer());
  for (const auto& [key, value] : vocab->items()) t->vocab_[key] = value.get<std::int64_t>();
  for (const auto& m : *merges) {
    std::string s = m.get<std::string>();
    // Without this step " a b" would split into an empty left part and "a b" instead of "a" and
    // "b".
    const std::size_t start = s.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    s.erase(0, start);
    const std::size_t space = s.find(' ');
    // An entry with no second part, such as "ab" or "a ", is skipped and uses up no rank.
    if (space == std::string::npos || space + 1 >= s.size()) continue;
    std::pair<std::string, std::string> pair{s.substr(0, space), s.substr(space + 1)};
    // The rank is the pair's index in merges_, which encode uses to get back from a rank to its
    // pair. The two containers must therefore be filled together.
    t->ranks_.emplace(pair, static_cast<std::int64_t>(t->merges_.size()));  // first occurrence keeps its rank
    t->merges_.push_back(std::move(pair));
  }
  // Optional, unlike the model fields: an absent list or a malformed entry is passed over without
  // an error. If a content string occurs twice, the later id stays.
  const auto added = json.find("added_tokens");
  if (added != json.end() && added->is_array())
    for (const auto& entry : *added) {
      if (!entry.is_object()) continue;
      const auto content = entry.find("content");
      const auto id = entry.find("id");
      if (content == entry.end() || !content->is_string() || id == entry.end() || !id->is_number_integer()) continue;
      t->addedTokens_[content->get<std::string>()] = id->get<std::int64_t>();
    }
  return t;
}

// Lower ranks merge first; -1 means the pair has no merge.
std::int64_t BpeTokenizer::rank(const std::string& left, const std::string& right) const {
  const auto it = ranks_.find({left, right});
  return it == ranks_.end() ? -1 : it->second;
}

// Lowercases and normalizes the text, marks word starts, then merges symbols until no pair has a
// rank. The flag is ignored, so no special tokens are added. Empty text still encodes the leading
// word mark.
std::vector<std::int64_t> BpeTokenizer::encode(const std::string& text, bool /*addSpecialTokens*/) const {
  std::string normalized = vocabtext::nfkc(vocabtext::lowercased(text));
  std::string marked(vocabtext::wordMark);
  // Going byte by byte works because in UTF-8 the space byte never occurs inside a longer
  // character. Each space becomes its own mark, so two in a row give two marks.
  for (char c : normalized) {
    if (c == ' ')
      marked += vocabtext::wordMark;
    else
      marked += c;
  }
  std::vector<std::string> symbols = vocabtext::graphemes(marked);
  // Each pass applies the lowest-ranked merge present. With ranks 0 for (l, o) and 1 for (lo, w),
  // the symbols l o w become lo w, then low. A pass that merges shortens the list, so the loop
  // ends.
  while (symbols.size() >= 2) {
    std::int64_t best = -1;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const std::int64_t r = rank(symbols[i], symbols[i + 1]);
      if (r >= 0 && (best < 0 || r < best)) best = r;
    }
    if (best < 0) break;
    const auto& [left, right] = merges_[static_cast<std::size_t>(best)];
    std::vector<std::string> next;
    next.reserve(symbols.size());
    // Replaces every occurrence from left to right without overlap: for the pair (a, a), the
    // symbols a a a become aa a.
    for (std::size_t i = 0; i < symbols.size();) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        next.push_back(left + right);
        i += 2;
      } else {
        next.push_back(symbols[i]);
        ++i;
      }
    }
    symbols = std::move(next);
  }
  std::vector<std::int64_t> ids;
  ids.reserve(symbols.size());
  auto lookup = [](const std::unordered_map<std::string, std::int64_t>& table, const std::string& key) {
    const auto it = table.find(key);
    return it == table.end() ? std::optional<std::int64_t>() : std::optional<std::int64_t>(it->second);
  };
  // Yields exactly one id per symbol. Added tokens win over the vocabulary; an unknown symbol
  // takes the id of "<unk>" from either table, or 0 if neither has it. Added tokens match whole
  // final symbols only, as the text is not split on them beforehand.
  for (const auto& s : symbols) {
    std::optional<std::int64_t> id = lookup(addedTokens_, s);
    if (!id) id = lookup(vocab_, s);
    if (!id) id = lookup(addedTokens_, "<unk>");
    if (!id) id = lookup(vocab_, "<unk>");
    ids.push_back(id.value_or(0));
  }
  return ids;
}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& folder) {
  return {Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string()};
}
CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const fs::path& folder) {
  return {Kind::missingFile, "Missing required file '" + name + "' in " + folder.string()};
}
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(const std::exception& underlying) {
  return {Kind::initializationFailed, std::string("Failed to initialize HuggingFace tokenizer: ") + underlying.what()};
}
CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
  return {Kind::applicationSupportNotFound, "Application Support directory not found"};
}

// Names the 110M folder regardless of the variant in use, so the tokenizer of another variant has
// to be loaded through load(from).
fs::path CtcTokenizer::getCtcModelDirectory() {
  const auto support = MLModelConfigurationUtils::applicationSupportDirectory();
  if (!support) throw Error::applicationSupportNotFound();
  return *support / "Kelmora" / "Models" / "parakeet-ctc-110m-coreml";
}

std::shared_ptr<CtcTokenizer> CtcTokenizer::load(const fs::path& from) {
  // Stays outside the try block, so that an absent file keeps its own error kind and is not
  // wrapped as initializationFailed.
  if (!fs::exists(fs::symlink_status(from / "tokenizer.json"))) throw Error::tokenizerNotFound(from);
  try {
    return std::shared_ptr<CtcTokenizer>(new CtcTokenizer(BpeTokenizer::load(from)));
  } catch (const std::exception& error) {
    throw Error::initializationFailed(error);
  }
}

std::shared_ptr<CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

}  // namespace kelmora
