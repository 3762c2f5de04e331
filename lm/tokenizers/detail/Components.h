#pragma once
// The stages of the encoding pipeline and of decoding, each built from its JSON object in
// tokenizer.json: normalizer -> pre-tokenizer -> model -> post-processor, and the decoder.
// All stages are immutable after loading and safe to call from several threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lm::tokenizers::detail {

using Json = nlohmann::json;

// A piece of text between added tokens; `atStart` is true for the piece at offset 0 of the
// input, which some pre-tokenizers treat differently.
struct Piece {
  std::string text;
  bool atStart = false;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
};

using PieceSink = std::function<void(Piece&&)>;

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits one piece further (or rewrites it) and hands each result to `sink` in order;
  // empty pieces are dropped. Pieces flow through a sequence one at a time, so a long text
  // is never held as a list of all its pre-tokens.
  virtual void split(Piece&& piece, const PieceSink& sink) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual void tokenize(std::string_view word, std::vector<int64_t>& out) const = 0;
  virtual std::optional<int64_t> tokenToId(std::string_view token) const = 0;
  virtual const std::string* idToToken(int64_t id) const = 0;
  virtual std::size_t vocabSize() const = 0;
  virtual std::optional<std::string> unknownToken() const { return std::nullopt; }
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Adds the special tokens of a single sequence around `ids`.
  virtual void process(std::vector<int64_t>& ids) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Rewrites the list of token strings; the decoded text is their concatenation.
  virtual void decodeChain(std::vector<std::string>& tokens) const = 0;
};

// Reads JSON fields with checks; every failure is TokenizersError::invalidField naming the
// file and the path of the field.
struct JsonContext {
  std::string file;  // "tokenizer.json"
  const Json& field(const Json& object, const char* key, const std::string& where) const;
  const Json* optionalField(const Json& object, const char* key) const;
  std::string string(const Json& object, const char* key, const std::string& where) const;
  std::optional<std::string> optionalString(const Json& object, const char* key,
                                            const std::string& where) const;
  bool boolean(const Json& object, const char* key, const std::string& where, bool fallback) const;
  int64_t integer(const Json& value, const std::string& where) const;
  [[noreturn]] void fail(const std::string& where, const std::string& expected) const;
  [[noreturn]] void unsupported(const std::string& where, const std::string& type) const;
};

// Factories: a JSON null gives nullptr (no such stage).
std::unique_ptr<Normalizer> makeNormalizer(const Json& j, const JsonContext& ctx, const std::string& where);
std::unique_ptr<PreTokenizer> makePreTokenizer(const Json& j, const JsonContext& ctx, const std::string& where);
std::unique_ptr<Model> makeModel(const Json& j, const JsonContext& ctx, const std::string& where);
std::unique_ptr<PostProcessor> makePostProcessor(const Json& j, const JsonContext& ctx,
                                                 const std::string& where);
std::unique_ptr<Decoder> makeDecoder(const Json& j, const JsonContext& ctx, const std::string& where);

// Simple single-sequence template: [prefix...] A [suffix...], used when the folder's
// configuration asks for beginning/end tokens.
std::unique_ptr<PostProcessor> makeAffixProcessor(std::vector<int64_t> prefix, std::vector<int64_t> suffix);

// Undoes the spaces that word-level tokenizers put before punctuation and contractions.
std::string cleanUpTokenization(std::string text);

}  // namespace lm::tokenizers::detail
