/*
 * Turns text into token ids and back, using components built from a model folder's JSON. load()
 * reads the files and passes them to fromJson(), whose single build() call fills in the members;
 * callers then get a const object. encode() cuts the input at added tokens, sends the stretches
 * between them through normalizer, pre-tokenizer and model, and lets the post-processor finish the
 * id list. decode() looks up token texts and joins them through the decoder. Lookups ask the added
 * tokens before the model, and chat rendering feeds its text back into encode().
 */
#include "lm/tokenizers/ModelTokenizer.h"

#include <fstream>
#include <sstream>

#include "lm/tokenizers/detail/AddedVocabulary.h"
#include "lm/tokenizers/detail/Components.h"
#include "lm/tokenizers/detail/Utf8.h"

namespace lm::tokenizers {

using detail::Json;
using detail::JsonContext;

namespace {

constexpr const char* kTokenizerFile = "tokenizer.json";
constexpr const char* kConfigFile = "tokenizer_config.json";
constexpr const char* kTemplateFile = "chat_template.jinja";

// The size is compared with the limit before the buffer is allocated, so an oversized file costs
// no memory. Directories, pipes and other non-regular files are refused before being opened.
std::string readFile(const std::filesystem::path& path, std::size_t limit) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) throw TokenizersError::missingFile(path.string());
  if (!std::filesystem::is_regular_file(status)) throw TokenizersError::unreadableFile(path.string());
  auto size = std::filesystem::file_size(path, ec);
  if (ec) throw TokenizersError::unreadableFile(path.string());
  if (size > limit) throw TokenizersError::fileTooLarge(path.string(), limit);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizersError::unreadableFile(path.string());
  std::string data(static_cast<std::size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  // A file that shrinks after its size was taken gives a short read, which fails here rather than
  // leaving zero bytes at the end of the data.
  if (static_cast<std::size_t>(in.gcount()) != size) throw TokenizersError::unreadableFile(path.string());
  return data;
}

// The name serves only the error message. Translating the exception lets callers of load() handle
// bad JSON as a TokenizersError.
Json parseJson(const std::string& data, const std::string& name) {
  try {
    return Json::parse(data);
  } catch (const Json::exception& e) {
    throw TokenizersError::malformedJson(name, e.what());
  }
}

// A special token in tokenizer_config.json: a string, an added-token object {"content": ..}
// or null.
std::optional<std::string> readSpecial(const Json& config, const char* key, const JsonContext& ctx) {
  const Json* v = ctx.optionalField(config, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_object()) return ctx.string(*v, "content", key);
  // No return follows, so this relies on fail() not returning.
  ctx.fail(key, "a string, a token object or null");
}

// An id passed in is used as it is; with nullopt the object must carry its own "id" field.
detail::AddedToken readAddedToken(const Json& j, const JsonContext& ctx, const std::string& where,
                                  std::optional<int64_t> id) {
  detail::AddedToken t;
  t.content = ctx.string(j, "content", where);
  if (t.content.empty()) ctx.fail(where + ".content", "a non-empty string");
  // encode() matches against text whose ill-formed sequences were already replaced, so a token
  // holding such bytes could not be found there.
  if (!detail::isValidUtf8(t.content)) ctx.fail(where + ".content", "UTF-8 text");
  t.id = id ? *id : ctx.integer(ctx.field(j, "id", where), where + ".id");
  // The split segments use a negative id to mean plain text, so a token must not have one.
  if (t.id < 0) ctx.fail(where + ".id", "an id of zero or more");
  t.special = ctx.boolean(j, "special", where, false);
  // The default depends on the line before: with neither flag conflicting, {"special": true} gives
  // normalized = false, and a token without either field gives true.
  t.normalized = ctx.boolean(j, "normalized", where, !t.special);
  t.lstrip = ctx.boolean(j, "lstrip", where, false);
  t.rstrip = ctx.boolean(j, "rstrip", where, false);
  t.singleWord = ctx.boolean(j, "single_word", where, false);
  return t;
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares the
// component classes its unique_ptr members own.
ModelTokenizer::ModelTokenizer() = default;
ModelTokenizer::~ModelTokenizer() = default;

std::shared_ptr<const ModelTokenizer> ModelTokenizer::load(const std::filesystem::path& folder,
                                                           const LoadOptions& options) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) throw TokenizersError::notAFolder(folder.string());
  Json tokenizer = parseJson(readFile(folder / kTokenizerFile, options.maxFileBytes),
                             (folder / kTokenizerFile).string());
  // An empty object lets build() take its defaults when a non-strict load finds no configuration.
  Json config = Json::object();
  auto configPath = folder / kConfigFile;
  // A strict load skips the existence test so that readFile() reports the missing file. Non-strict
  // forgives absence only: a file that exists but is malformed still fails.
  if (options.strict || std::filesystem::exists(configPath, ec))
    config = parseJson(readFile(configPath, options.maxFileBytes), configPath.string());
  std::optional<std::string> chatTemplate;
  auto templatePath = folder / kTemplateFile;
  if (std::filesystem::exists(templatePath, ec)) chatTemplate = readFile(templatePath, options.maxFileBytes);
  return fromJson(tokenizer, config, std::move(chatTemplate));
}

std::shared_ptr<const ModelTokenizer> ModelTokenizer::fromJson(const Json& tokenizerJson, const Json& config,
                                                               std::optional<std::string> chatTemplate) {
  // The constructor is private, which rules out make_shared. If build() throws, the shared_ptr
  // frees the half-built object.
  std::shared_ptr<ModelTokenizer> t(new ModelTokenizer());
  t->build(tokenizerJson, config, std::move(chatTemplate));
  return t;
}

// The order matters: finish() needs the normalizer and the complete token list, the fallback for
// unk_ needs the model, and the flag handling needs bos_, eos_ and both vocabularies.
void ModelTokenizer::build(const Json& tj, const Json& config, std::optional<std::string> chatTemplate) {
  JsonContext ctx{kTokenizerFile};
  if (!tj.is_object()) ctx.fail("(top level)", "an object");
  // Gives the factories a JSON null for an absent stage. The object is static because the lambda
  // returns a reference to it.
  auto stage = [&](const char* key) -> const Json& {
    static const Json null;
    const Json* v = ctx.optionalField(tj, key);
    return v ? *v : null;
  };
  normalizer_ = detail::makeNormalizer(stage("normalizer"), ctx, "normalizer");
  preTokenizer_ = detail::makePreTokenizer(stage("pre_tokenizer"), ctx, "pre_tokenizer");
  // Fetched as a required field, unlike the other stages; later code uses model_ without the null
  // tests that the optional stages get.
  model_ = detail::makeModel(ctx.field(tj, "model", "(top level)"), ctx, "model");
  postProcessor_ = detail::makePostProcessor(stage("post_processor"), ctx, "post_processor");
  decoder_ = detail::makeDecoder(stage("decoder"), ctx, "decoder");

  added_ = std::make_unique<detail::AddedVocabulary>();
  if (const Json* list = ctx.optionalField(tj, "added_tokens")) {
    if (!list->is_array()) ctx.fail("added_tokens", "an array");
    for (std::size_t i = 0; i < list->size(); ++i)
      added_->add(readAddedToken((*list)[i], ctx, "added_tokens[" + std::to_string(i) + "]", std::nullopt));
  }

  JsonContext cctx{kConfigFile};
  if (!config.is_object()) cctx.fail("(top level)", "an object");
  // Tokens the configuration declares that tokenizer.json lacks are added too.
  if (const Json* decoderMap = cctx.optionalField(config, "added_tokens_decoder")) {
    if (!decoderMap->is_object()) cctx.fail("added_tokens_decoder", "an object");
    for (auto it = decoderMap->begin(); it != decoderMap->end(); ++it) {
      std::string where = "added_tokens_decoder[\"" + it.key() + "\"]";
      int64_t id = 0;
      try {
        std::size_t used = 0;
        id = std::stoll(it.key(), &used);
        // stoll stops at the first non-digit, so "12x" yields 12 with 2 of 3 characters used and
        // is refused. This throw joins stoll's own exceptions in the catch below.
        if (used != it.key().size() || id < 0) throw std::invalid_argument("id");
      } catch (const std::exception&) {
        cctx.fail(where, "a token id as key");
      }
      // On an id present in both files the entry from tokenizer.json stays. The comparison is by
      // id, not by content.
      if (added_->byId(id) == nullptr) added_->add(readAddedToken(it.value(), cctx, where, id));
    }
  }
  // Passes on the same normalization that encodeText() applies, so token contents can be brought
  // into the form the text will have.
  added_->finish([this](const std::string& content) {
    std::string text = content;
    if (normalizer_) normalizer_->normalize(text);
    return text;
  });

  bos_ = readSpecial(config, "bos_token", cctx);
  eos_ = readSpecial(config, "eos_token", cctx);
  unk_ = readSpecial(config, "unk_token", cctx);
  pad_ = readSpecial(config, "pad_token", cctx);
  if (!unk_) unk_ = model_->unknownToken();
  cleanUpSpaces_ = cctx.boolean(config, "clean_up_tokenization_spaces", "(top level)", false);

  // These classes take their beginning/end tokens from the configuration's
  // flags rather than from the file's post-processor.
  auto cls = cctx.optionalString(config, "tokenizer_class", "(top level)").value_or("");
  bool flagged = cls == "LlamaTokenizer" || cls == "LlamaTokenizerFast" || cls == "GemmaTokenizer" ||
                 cls == "GemmaTokenizerFast" || cls == "CodeLlamaTokenizer" || cls == "CodeLlamaTokenizerFast";
  // Without either flag the post-processor built from tokenizer.json stays in place.
  if (flagged && (cctx.optionalField(config, "add_bos_token") || cctx.optionalField(config, "add_eos_token"))) {
    std::vector<int64_t> prefix, suffix;
    // The defaults differ: a configuration with only "add_eos_token": true gets both the beginning
    // and the end token. With both flags false the two lists are empty, and the replacement below
    // adds nothing.
    if (cctx.boolean(config, "add_bos_token", "(top level)", true) && bos_) {
      auto id = tokenToId(*bos_);
      if (!id) cctx.fail("bos_token", "a token of the vocabulary");
      prefix.push_back(*id);
    }
    if (cctx.boolean(config, "add_eos_token", "(top level)", false) && eos_) {
      auto id = tokenToId(*eos_);
      if (!id) cctx.fail("eos_token", "a token of the vocabulary");
      suffix.push_back(*id);
    }
    postProcessor_ = detail::makeAffixProcessor(std::move(prefix), std::move(suffix));
  }

  // A template passed in, which for load() is the content of chat_template.jinja, wins over the
  // configuration's.
  if (!chatTemplate) {
    if (const Json* tmpl = cctx.optionalField(config, "chat_template")) {
      if (tmpl->is_string()) {
        chatTemplate = tmpl->get<std::string>();
      } else if (tmpl->is_array()) {
        // Named templates: the one called "default" is the chat template.
        for (std::size_t i = 0; i < tmpl->size(); ++i) {
          std::string where = "chat_template[" + std::to_string(i) + "]";
          // If several entries are named "default" the last one wins; if none is, the tokenizer
          // has no chat template.
          if (cctx.string((*tmpl)[i], "name", where) == "default")
            chatTemplate = cctx.string((*tmpl)[i], "template", where);
        }
      } else {
        cctx.fail("chat_template", "a string or a list of named templates");
      }
    }
  }
  templateSource_ = std::move(chatTemplate);
}

// Appends to out the ids of one stretch that the raw-text split left between added tokens. atStart
// tells whether the stretch opens the whole input.
void ModelTokenizer::encodeText(std::string text, bool atStart, std::vector<int64_t>& out) const {
  if (normalizer_) normalizer_->normalize(text);
  auto tokenize = [&](detail::Piece&& piece) {
    // Normalizing can leave nothing of a stretch, and an empty piece adds no ids.
    if (piece.text.empty()) return;
    if (preTokenizer_)
      preTokenizer_->split(std::move(piece), [&](detail::Piece&& p) { model_->tokenize(p.text, out); });
    else
      model_->tokenize(piece.text, out);
  };
  if (!added_->hasNormalized()) {
    tokenize({std::move(text), atStart});
    return;
  }
  // Second split, now over the normalized text, so the offsets refer to that and not to the input.
  // Only a segment at offset 0 of the opening stretch keeps atStart: after an added token at the
  // front, the following text gets false.
  for (const auto& seg : added_->split(text, true)) {
    if (seg.id >= 0)
      out.push_back(seg.id);
    else
      tokenize({text.substr(seg.begin, seg.end - seg.begin), atStart && seg.begin == 0});
  }
}

std::vector<int64_t> ModelTokenizer::encode(std::string_view input, bool addSpecialTokens) const {
  std::string text = detail::sanitizeUtf8(input);
  std::vector<int64_t> ids;
  // Only a guess to limit regrowth: 30 bytes reserve room for 14 ids.
  ids.reserve(text.size() / 3 + 4);
  // This split comes before normalization, which could otherwise alter a token's text, by
  // lowercasing it for instance, until it no longer matched.
  for (const auto& seg : added_->split(text, false)) {
    if (seg.id >= 0)
      ids.push_back(seg.id);
    else
      encodeText(text.substr(seg.begin, seg.end - seg.begin), seg.begin == 0, ids);
  }
  // Runs once over the joined ids, so a prefix or suffix surrounds the whole input rather than
  // each segment.
  if (addSpecialTokens && postProcessor_) postProcessor_->process(ids);
  return ids;
}

std::string ModelTokenizer::decode(std::span<const int64_t> ids, bool skipSpecialTokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (int64_t id : ids) {
    if (const auto* a = added_->byId(id)) {
      if (!(skipSpecialTokens && a->special)) tokens.push_back(a->content);
      // Also reached for a skipped special token, which keeps the model lookup below from
      // supplying its text after all.
      continue;
    }
    if (const std::string* t = model_->idToToken(id)) tokens.push_back(*t);
  }
  std::string text;
  if (decoder_) {
    // The decoder rewrites the token list in place; what it leaves is joined without separators.
    // With no decoder, "a" and "b" become "a b".
    decoder_->decodeChain(tokens);
    for (const auto& t : tokens) text += t;
  } else {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i) text.push_back(' ');
      text += tokens[i];
    }
  }
  if (cleanUpSpaces_) text = detail::cleanUpTokenization(std::move(text));
  // Done on the joined text because one character's bytes may be spread over several tokens;
  // repairing each token alone would destroy it.
  return detail::sanitizeUtf8(text);
}

std::optional<int64_t> ModelTokenizer::tokenToId(std::string_view token) const {
  if (const auto* a = added_->byContent(token)) return a->id;
  return model_->tokenToId(token);
}

std::optional<std::string> ModelTokenizer::idToToken(int64_t id) const {
  if (const auto* a = added_->byId(id)) return a->content;
  if (const std::string* t = model_->idToToken(id)) return *t;
  return std::nullopt;
}

// An id known only to the model is reported as not special.
bool ModelTokenizer::isSpecialToken(int64_t id) const {
  const auto* a = added_->byId(id);
  return a != nullptr && a->special;
}

std::size_t ModelTokenizer::vocabSize() const { return model_->vocabSize(); }

// Requires templateSource_ to be set. call_once makes concurrent first callers wait for one parse
// and see its result, so the members can be read afterwards without a lock.
const ChatTemplate& ModelTokenizer::chatTemplate() const {
  std::call_once(templateOnce_, [&] {
    try {
      chatTemplate_ = std::make_unique<ChatTemplate>(*templateSource_);
    } catch (...) {
      // An exception leaving call_once would keep the flag unset and repeat the parse on the next
      // call. Storing it lets later calls rethrow the same error.
      templateError_ = std::current_exception();
    }
  });
  if (templateError_) std::rethrow_exception(templateError_);
  return *chatTemplate_;
}

std::string ModelTokenizer::renderChatTemplate(const ChatTemplateInput& input) const {
  if (!templateSource_) throw TokenizersError::noChatTemplate();
  const ChatTemplate& tmpl = chatTemplate();
  nlohmann::ordered_json vars = nlohmann::ordered_json::object();
  vars["messages"] = input.messages;
  if (input.tools) vars["tools"] = *input.tools;
  vars["add_generation_prompt"] = input.addGenerationPrompt;
  // Tokens that are not set are left out rather than passed as null, so the template sees them as
  // undefined.
  if (bos_) vars["bos_token"] = *bos_;
  if (eos_) vars["eos_token"] = *eos_;
  if (unk_) vars["unk_token"] = *unk_;
  if (pad_) vars["pad_token"] = *pad_;
  if (input.additionalContext) {
    if (!input.additionalContext->is_object())
      throw TemplateError::runtime("the additional context must be an object");
    // Copied last so that these members win: {"add_generation_prompt": false} here overrides
    // addGenerationPrompt = true.
    for (auto it = input.additionalContext->begin(); it != input.additionalContext->end(); ++it)
      vars[it.key()] = it.value();
  }
  return tmpl.render(vars);
}

std::vector<int64_t> ModelTokenizer::applyChatTemplate(const ChatTemplateInput& input) const {
  // The template writes its own special tokens into the text, and encode() still recognizes them
  // as added tokens; passing true could add a second beginning token.
  return encode(renderChatTemplate(input), false);
}

}  // namespace lm::tokenizers
