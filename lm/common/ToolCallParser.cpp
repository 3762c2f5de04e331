/*
 * Recovers tool calls from generated text, with one parser class per textual format. createParser
 * maps a format to its parser, and inferToolCallFormat guesses the format from a model's type and
 * configuration. A parser's parse strips the markers, isolates a name and its arguments, types the
 * values and ends by building one call, giving none when the text does not fit. The parseEOS
 * methods handle a whole text by cutting it at the start tag or searching it for several calls,
 * leaving out pieces that yield nothing.
 */
#include "lm/common/ToolCallParser.h"

#include "lm/common/detail/ToolText.h"

namespace lm {

using detail::contains;
using detail::removeAll;
using detail::trimSpacesAndTabs;
using detail::trimWhitespace;

namespace {

constexpr std::size_t npos = std::string::npos;

// The text split at every occurrence of `tag`, empty pieces dropped.
std::vector<std::string> splitAt(const std::string& text, const std::string& tag) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (true) {
    // An empty tag would match at `pos` again and again without advancing, so it counts as not
    // found and the whole text is one piece. Text ahead of the first tag is a piece as well:
    // "a#b#" split at "#" gives "a" and "b".
    std::size_t found = tag.empty() ? npos : text.find(tag, pos);
    std::string piece = text.substr(pos, found == npos ? npos : found - pos);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (found == npos) break;
    pos = found + tag.size();
  }
  return pieces;
}

// None when the arguments cannot be typed (nested too deeply).
std::optional<ToolCall> makeCall(const std::string& name, const DynamicDictionary& arguments) {
  try {
    return ToolCall(ToolCall::Function::fromUntyped(name, arguments));
  } catch (const JSONValueError&) {
    return std::nullopt;
  }
}

// The text parsed as a JSON object; none for anything else.
std::optional<DynamicDictionary> jsonObject(const std::string& text) {
  auto parsed = tryParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Text between `open` (searched from `from`) and the next `close`; the end position after
// `close` is returned through `next`.
std::optional<std::string> between(const std::string& text, std::size_t from, const std::string& open,
                                   const std::string& close, std::size_t& next) {
  std::size_t a = text.find(open, from);
  if (a == npos) return std::nullopt;
  a += open.size();
  std::size_t b = text.find(close, a);
  if (b == npos) return std::nullopt;
  // Written only on success; after a failure the caller's variable keeps its old value.
  next = b + close.size();
  return text.substr(a, b - a);
}

// Only one line feed goes from each end, so blank lines that belong to the value survive. The
// second emptiness test matters for a value of a single line feed, which the first step has
// already emptied.
void dropOneLeadingAndTrailingLineFeed(std::string& value) {
  if (!value.empty() && value.front() == '\n') value.erase(0, 1);
  if (!value.empty() && value.back() == '\n') value.pop_back();
}

// {"name": string, "parameters"?: object, "arguments"?: object} as a call; none otherwise.
std::optional<ToolCall> llamaFunction(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto name = json.find("name");
  if (name == json.end() || !name->is_string()) return std::nullopt;
  std::optional<nlohmann::json> parameters;
  std::optional<nlohmann::json> arguments;
  // Both members are checked before one is chosen, so a malformed "arguments" rejects the call
  // even when "parameters" is fine. Null counts as absent.
  for (auto [key, slot] : {std::pair{"parameters", &parameters}, std::pair{"arguments", &arguments}}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_object()) return std::nullopt;
    *slot = *it;
  }
  // "parameters" wins when both are present, and a call with neither gets an empty map. The
  // expression yields a temporary, which the reference keeps alive until the function returns.
  const nlohmann::json& chosen = parameters ? *parameters : arguments ? *arguments : nlohmann::json::object();
  return makeCall(name->get<std::string>(), asDynamicValue(chosen));
}

std::string llamaPrepared(const std::string& text) {
  static const std::string kPythonTag = "<|python_tag|>";
  // Anything the model wrote before the tag is dropped along with it; without the tag the whole
  // text is used.
  std::size_t tag = text.find(kPythonTag);
  return trimWhitespace(tag == npos ? text : text.substr(tag + kPythonTag.size()));
}

}  // namespace

std::vector<ToolCall> ToolCallParser::parseEOS(const std::string& text, const ToolSchemas& tools) const {
  std::vector<ToolCall> calls;
  auto start = startTag();
  // Without a start tag there is nothing to cut at, so the whole text is offered to parse as a
  // single call.
  if (!start) {
    if (auto call = parse(text, tools)) calls.push_back(std::move(*call));
    return calls;
  }
  for (const auto& piece : splitAt(text, *start)) {
    if (auto call = parse(piece, tools)) calls.push_back(std::move(*call));
  }
  return calls;
}

std::optional<ToolCall> JSONToolCallParser::parse(const std::string& content, const ToolSchemas&) const {
  auto start = startTag();
  auto end = endTag();
  // Both tags must be configured, but neither has to occur in the text: a piece from parseEOS has
  // already lost its start tag, and generation may stop before the end tag.
  if (!start || !end) return std::nullopt;
  std::string text = content;
  if (std::size_t s = text.find(*start); s != npos) text = text.substr(s + start->size());
  // Searched after the start tag has been cut off, so an end tag standing earlier in the text
  // cannot hide the call.
  if (std::size_t e = text.find(*end); e != npos) text = text.substr(0, e);
  auto json = parseToolJSON(trimWhitespace(text));
  if (json.is_discarded()) return std::nullopt;
  try {
    // The JSON already carries its types, so no schema is consulted; "name" and "arguments" must
    // both be there.
    return ToolCall(ToolCall::Function::fromJson(json));
  } catch (const JSONValueError&) {
    return std::nullopt;
  }
}

std::optional<ToolCall> PythonicToolCallParser::parse(const std::string& content, const ToolSchemas& tools) const {
  std::string text = content;
  if (auto start = startTag(); start && contains(text, *start)) text = text.substr(text.find(*start) + start->size());
  if (auto end = endTag(); end && contains(text, *end)) text = text.substr(0, text.find(*end));
  text = trimWhitespace(text);

  std::string name;
  std::string argumentText;
  // The bracketed form is tried first; the bare form below serves models that leave the brackets
  // out.
  if (auto m = detail::firstMatch(R"(\[(\w+)\((.*?)\)\])", text, true)) {
    name = m->groups[1];
    argumentText = m->groups[2];
  } else {
    std::size_t open = text.find('(');
    // Takes the last closing parenthesis, so parentheses inside the arguments stay part of them.
    // With add(a='(x)') the argument text is a='(x)'.
    std::size_t close = text.rfind(')');
    if (open == npos || close == npos || close < open) return std::nullopt;
    name = text.substr(0, open);
    // The name must consist entirely of letters, digits and underscores, which keeps prose with a
    // parenthesis in it, such as "see above (again)", from passing as a call.
    if (name.empty() || !detail::firstMatch(R"(^[\p{L}\p{N}_]+$)", name, false)) return std::nullopt;
    argumentText = text.substr(open + 1, close - open - 1);
  }
  return makeCall(name, parseArguments(argumentText, name, tools));
}

DynamicDictionary PythonicToolCallParser::parseArguments(const std::string& text, const std::string& funcName,
                                                         const ToolSchemas& tools) const {
  DynamicDictionary arguments = DynamicDictionary::object();
  // Quoted alternatives come first so that commas and escaped quotes inside them belong to the
  // value; an unquoted value ends at the next comma or closing parenthesis.
  static const std::string kPattern = R"((\w+)\s*=\s*('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|[^,\)]+))";
  for (const auto& m : detail::allMatches(kPattern, text, false)) {
    std::string value = trimSpacesAndTabs(m.groups[2]);
    // The size test keeps a lone quote character from being treated as a pair.
    if (value.size() >= 2 && ((value.front() == '\'' && value.back() == '\'') ||
                              (value.front() == '"' && value.back() == '"'))) {
      value = value.substr(1, value.size() - 2);
      auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
        std::string out;
        std::size_t pos = 0;
        // Searching resumes after the replaced part in the source string, so inserted text is
        // never scanned again and the loop always advances.
        for (std::size_t f; (f = s.find(from, pos)) != npos; pos = f + from.size()) out += s.substr(pos, f - pos) + to;
        return out + s.substr(pos);
      };
      value = replaceAll(value, "\\'", "'");
      value = replaceAll(value, "\\\"", "\"");
      value = replaceAll(value, "\\\\", "\\");
    }
    // Typing happens after unquoting, so count='42' still becomes 42 when "count" is declared an
    // integer. A repeated name keeps its last value.
    arguments[m.groups[1]] = convertParameterValue(value, m.groups[1], funcName, tools);
  }
  return arguments;
}

std::vector<ToolCall> PythonicToolCallParser::parseMultiple(const std::string& content, const ToolSchemas& tools) const {
  std::string text = content;
  // Cutting at the end tag keeps ordinary text that follows the calls out of the search.
  if (auto end = endTag(); end && contains(text, *end)) text = text.substr(0, text.find(*end));
  text = trimWhitespace(text);
  std::vector<ToolCall> calls;
  // Brackets and commas between calls are simply not matched, so [f(a=1), g(b=2)] yields f and g
  // in that order.
  for (const auto& m : detail::allMatches(R"((\w+)\((.*?)\))", text, true)) {
    if (auto call = makeCall(m.groups[1], parseArguments(m.groups[2], m.groups[1], tools))) calls.push_back(std::move(*call));
  }
  return calls;
}

// Replaces the inherited one-call-per-piece handling, because a single tagged piece can hold a
// list of several calls.
std::vector<ToolCall> PythonicToolCallParser::parseEOS(const std::string& text, const ToolSchemas& tools) const {
  auto start = startTag();
  if (!start) return parseMultiple(text, tools);
  std::vector<ToolCall> calls;
  for (const auto& piece : splitAt(text, *start)) {
    for (auto& call : parseMultiple(piece, tools)) calls.push_back(std::move(call));
  }
  return calls;
}

std::optional<ToolCall> XMLFunctionParser::parse(const std::string& content, const ToolSchemas& tools) const {
  auto m = detail::firstMatch(R"(<function=([\s\S]*?)</function>)", content, false);
  if (!m) return std::nullopt;
  // Narrowing to the first function block keeps the parameters of later blocks from being counted
  // as this function's.
  const std::string block = content.substr(m->begin, m->end - m->begin);
  static const std::string kFunction = "<function=";
  std::size_t nameStart = kFunction.size();
  std::size_t nameEnd = block.find('>', nameStart);
  if (nameEnd == npos) return std::nullopt;
  const std::string name = block.substr(nameStart, nameEnd - nameStart);
  DynamicDictionary arguments = DynamicDictionary::object();
  std::size_t pos = nameEnd + 1;
  while (true) {
    std::size_t open = block.find("<parameter=", pos);
    // No parameter at all is valid and gives a call with empty arguments. An unclosed parameter
    // also ends the loop, and the ones read before it are kept.
    if (open == npos) break;
    std::size_t keyStart = open + std::string("<parameter=").size();
    std::size_t keyEnd = block.find('>', keyStart);
    if (keyEnd == npos) break;
    std::size_t close = block.find("</parameter>", keyEnd + 1);
    if (close == npos) break;
    const std::string key = block.substr(keyStart, keyEnd - keyStart);
    std::string value = block.substr(keyEnd + 1, close - keyEnd - 1);
    // Values are often written on lines of their own. Only the framing line feeds go; indentation
    // and inner line breaks stay, which matters for arguments such as source code.
    dropOneLeadingAndTrailingLineFeed(value);
    arguments[key] = convertParameterValue(value, key, name, tools);
    pos = close + std::string("</parameter>").size();
  }
  return makeCall(name, arguments);
}

std::optional<ToolCall> GLM4ToolCallParser::parse(const std::string& content, const ToolSchemas& tools) const {
  std::string text = trimWhitespace(removeAll(removeAll(content, *startTag()), *endTag()));
  std::size_t firstKey = text.find("<arg_key>");
  // The name has no marker of its own: it is whatever precedes the first key, so text without a
  // key is not taken as a call.
  if (firstKey == npos) return std::nullopt;
  const std::string name = trimWhitespace(text.substr(0, firstKey));
  if (name.empty()) return std::nullopt;
  DynamicDictionary arguments = DynamicDictionary::object();
  std::size_t pos = 0;
  while (true) {
    std::size_t afterKey = 0;
    auto key = between(text, pos, "<arg_key>", "</arg_key>", afterKey);
    if (!key) break;
    std::size_t afterValue = 0;
    // Searched from the end of the key, which pairs each key with the value after it. A key whose
    // value is unfinished is dropped, and earlier pairs remain.
    auto value = between(text, afterKey, "<arg_value>", "</arg_value>", afterValue);
    if (!value) break;
    const std::string k = trimWhitespace(*key);
    const std::string v = trimWhitespace(*value);
    auto type = getParameterType(name, k, tools);
    // A declared string skips JSON parsing, so the text [1] stays text. For other types objects
    // and arrays are parsed, and a scalar stays text.
    if (type && *type == "string") {
      arguments[k] = v;
    } else {
      auto parsed = tryParseJSON(v);
      arguments[k] = parsed ? *parsed : DynamicValue(v);
    }
    pos = afterValue;
  }
  return makeCall(name, arguments);
}

std::optional<ToolCall> GemmaFunctionParser::parse(const std::string& content, const ToolSchemas&) const {
  std::string text = removeAll(removeAll(content, *startTag()), *endTag());
  std::size_t call = text.find("call:");
  if (call == npos) return std::nullopt;
  // Skips the five characters of "call:"; anything before them is ignored.
  text = text.substr(call + 5);
  std::size_t brace = text.find('{');
  // A brace at position 0 would mean an empty name.
  if (brace == npos || brace == 0) return std::nullopt;
  const std::string name = text.substr(0, brace);
  // The last brace closes the argument list, so braces inside a value do not end it early.
  std::size_t last = text.rfind('}');
  if (last == npos || last < brace) return std::nullopt;
  std::string rest = text.substr(brace + 1, last - brace - 1);
  DynamicDictionary arguments = DynamicDictionary::object();
  // Each pass removes at least a key and its colon from `rest`, so the loop ends. When no colon is
  // left, the remaining text is ignored.
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    if (colon == npos) break;
    const std::string key = rest.substr(0, colon);
    std::string after = rest.substr(colon + 1);
    // A value framed by the marker is taken literally and may contain commas and colons. An
    // unframed one runs to the next comma and is parsed if it is a JSON object or array.
    if (after.rfind(escapeMarker_, 0) == 0) {
      std::size_t close = after.find(escapeMarker_, escapeMarker_.size());
      if (close == npos) break;
      arguments[key] = after.substr(escapeMarker_.size(), close - escapeMarker_.size());
      rest = after.substr(close + escapeMarker_.size());
      // Only the separator directly after the closing marker is consumed; otherwise it would
      // become the first character of the next key.
      if (!rest.empty() && rest.front() == ',') rest.erase(0, 1);
    } else {
      std::size_t comma = after.find(',');
      const std::string value = after.substr(0, comma);
      rest = comma == npos ? "" : after.substr(comma + 1);
      auto parsed = tryParseJSON(value);
      arguments[key] = parsed ? *parsed : DynamicValue(value);
    }
  }
  return makeCall(name, arguments);
}

std::optional<ToolCall> KimiK2ToolCallParser::parse(const std::string& content, const ToolSchemas&) const {
  std::string text = content;
  for (const std::string& marker : {*startTag(), *endTag(), std::string("<|tool_call_begin|>"),
                                    std::string("<|tool_call_end|>")}) {
    text = removeAll(text, marker);
  }
  text = trimWhitespace(text);
  static const std::string kArgs = "<|tool_call_argument_begin|>";
  std::size_t marker = text.find(kArgs);
  if (marker == npos) return std::nullopt;
  const std::string head = trimWhitespace(text.substr(0, marker));
  // What follows the last colon is dropped, and the colon is required: "functions.get_weather:0"
  // leaves "functions.get_weather", which the branches below reduce to "get_weather".
  std::size_t colon = head.rfind(':');
  if (colon == npos) return std::nullopt;
  const std::string identifier = trimWhitespace(head.substr(0, colon));
  std::string name;
  if (identifier.rfind("functions.", 0) == 0) {
    name = identifier.substr(10);
  } else if (std::size_t dot = identifier.find('.'); dot != npos) {
    // Any other prefix ends at the first dot, so "a.b.c" gives "b.c".
    name = identifier.substr(dot + 1);
  } else {
    name = identifier;
  }
  if (name.empty()) return std::nullopt;
  auto arguments = jsonObject(trimWhitespace(text.substr(marker + kArgs.size())));
  if (!arguments) return std::nullopt;
  return makeCall(name, *arguments);
}

std::optional<ToolCall> MiniMaxM2ToolCallParser::parse(const std::string& content, const ToolSchemas& tools) const {
  std::string text = trimWhitespace(removeAll(removeAll(content, *startTag()), *endTag()));
  static const std::string kInvoke = "<invoke name=";
  std::size_t open = text.find(kInvoke);
  std::size_t close = text.find("</invoke>");
  // The last test rejects a closing tag that stands before the opening one, where the length
  // computed below would wrap around.
  if (open == npos || close == npos || close < open + kInvoke.size()) return std::nullopt;
  const std::string inner = text.substr(open + kInvoke.size(), close - open - kInvoke.size());
  std::size_t gt = inner.find('>');
  if (gt == npos) return std::nullopt;
  // The name may be quoted or bare, since extractName removes a matching pair of quotes if there
  // is one.
  const std::string name = extractName(inner.substr(0, gt));
  if (name.empty()) return std::nullopt;
  const DynamicDictionary config = getParameterConfig(name, tools);
  DynamicDictionary arguments = DynamicDictionary::object();
  const std::string body = inner.substr(gt + 1);
  static const std::string kParameter = "<parameter name=";
  std::size_t pos = 0;
  while (true) {
    std::size_t p = body.find(kParameter, pos);
    if (p == npos) break;
    std::size_t keyEnd = body.find('>', p + kParameter.size());
    if (keyEnd == npos) break;
    std::size_t end = body.find("</parameter>", keyEnd + 1);
    if (end == npos) break;
    const std::string key = extractName(body.substr(p + kParameter.size(), keyEnd - p - kParameter.size()));
    // Spaces and tabs must go first, or they would hide the outer line feeds from the next step:
    // space, line feed, 5, line feed, space ends up as "5".
    std::string value = trimSpacesAndTabs(body.substr(keyEnd + 1, end - keyEnd - 1));
    dropOneLeadingAndTrailingLineFeed(value);
    // A parameter the tool does not declare has no schema and counts as a string, so "5" stays
    // text, though a null word still becomes null.
    std::optional<DynamicDictionary> schema;
    if (auto it = config.find(key); it != config.end() && it->is_object()) schema = *it;
    arguments[key] = convertValueWithTypes(value, extractTypesFromSchema(schema));
    pos = end + std::string("</parameter>").size();
  }
  return makeCall(name, arguments);
}

std::optional<ToolCall> MistralToolCallParser::parse(const std::string& content, const ToolSchemas&) const {
  std::string text = trimWhitespace(content);
  // The tag is removed only at the very beginning, and pieces from parseEOS arrive without it.
  if (text.rfind(*startTag(), 0) == 0) text = trimWhitespace(text.substr(startTag()->size()));
  std::size_t args = text.find("[ARGS]");
  if (args == npos) return std::nullopt;
  std::string name = trimWhitespace(text.substr(0, args));
  // An optional call identifier between the name and the arguments is discarded.
  if (std::size_t id = name.find("[CALL_ID]"); id != npos) name = trimWhitespace(name.substr(0, id));
  if (name.empty()) return std::nullopt;
  // Everything after the six characters of "[ARGS]" must be one JSON object, so trailing text
  // makes the call fail.
  auto arguments = jsonObject(trimWhitespace(text.substr(args + 6)));
  if (!arguments) return std::nullopt;
  return makeCall(name, *arguments);
}

std::optional<ToolCall> Llama3ToolCallParser::parse(const std::string& content, const ToolSchemas& tools) const {
  const std::string text = llamaPrepared(content);
  auto json = parseToolJSON(text);
  if (!json.is_discarded()) {
    // Valid JSON that is not a call does not end the attempt; the text still goes to the
    // Python-style parser.
    if (auto call = llamaFunction(json)) return call;
  }
  // With no tags set, that parser skips its tag removal and sees the prepared text whole. Schemas
  // matter only on this path, because JSON values arrive typed.
  return PythonicToolCallParser(std::nullopt, std::nullopt).parse(text, tools);
}

std::vector<ToolCall> Llama3ToolCallParser::parseEOS(const std::string& content, const ToolSchemas& tools) const {
  const std::string text = llamaPrepared(content);
  auto json = parseToolJSON(text);
  if (!json.is_discarded()) {
    if (json.is_array()) {
      std::vector<ToolCall> calls;
      // An array counts as a whole or not at all: one element that is not a call discards those
      // already read and leads to the Python-style search. An empty array returns no calls right
      // away.
      bool all = true;
      for (const auto& element : json) {
        auto call = llamaFunction(element);
        if (!call) {
          all = false;
          break;
        }
        calls.push_back(std::move(*call));
      }
      if (all) return calls;
    }
    // Serves a single object; an array that failed above gives none here and moves on.
    if (auto call = llamaFunction(json)) return {std::move(*call)};
  }
  return PythonicToolCallParser(std::nullopt, std::nullopt).parseMultiple(text, tools);
}

std::shared_ptr<const ToolCallParser> createParser(ToolCallFormat format) {
  switch (format) {
    case ToolCallFormat::json: return std::make_shared<JSONToolCallParser>("<tool_call>", "</tool_call>");
    case ToolCallFormat::lfm2:
      return std::make_shared<PythonicToolCallParser>("<|tool_call_start|>", "<|tool_call_end|>");
    case ToolCallFormat::xmlFunction: return std::make_shared<XMLFunctionParser>("<tool_call>", "</tool_call>");
    case ToolCallFormat::glm4: return std::make_shared<GLM4ToolCallParser>();
    case ToolCallFormat::gemma: return std::make_shared<GemmaFunctionParser>();
    case ToolCallFormat::kimiK2: return std::make_shared<KimiK2ToolCallParser>();
    case ToolCallFormat::minimaxM2: return std::make_shared<MiniMaxM2ToolCallParser>();
    case ToolCallFormat::mistral: return std::make_shared<MistralToolCallParser>();
    case ToolCallFormat::llama3: return std::make_shared<Llama3ToolCallParser>();
  }
  // Reached only by a value outside the enumeration, since the switch covers each enumerator.
  // Leaving out a default label lets compilers warn when a new one is not handled.
  return std::make_shared<JSONToolCallParser>("<tool_call>", "</tool_call>");
}

std::optional<ToolCallFormat> inferToolCallFormat(const std::string& modelType,
                                                  const std::optional<std::string>& configData) {
  const std::string t = detail::toLowerAscii(modelType);
  auto startsWith = [&](const char* prefix) { return t.rfind(prefix, 0) == 0; };
  // This type name alone does not settle the format, so the configuration decides; absent or
  // malformed configuration gives none.
  if (t == "llama") {
    if (!configData) return std::nullopt;
    auto json = nlohmann::json::parse(*configData, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    if (auto vocab = json.find("vocab_size"); vocab != json.end() && vocab->is_number_integer()) {
      // The two integer kinds are compared separately so that a negative size is not read as a
      // huge unsigned one. 128000 passes, 127999 does not.
      bool large = vocab->is_number_unsigned() ? vocab->get<std::uint64_t>() > 127999
                                               : vocab->get<std::int64_t>() > 127999;
      if (large) return ToolCallFormat::llama3;
    }
    // Second chance for a configuration with a smaller or missing vocabulary size: the rope type
    // alone can identify the format.
    auto scaling = json.find("rope_scaling");
    if (scaling == json.end() || !scaling->is_object()) return std::nullopt;
    auto type = scaling->find("rope_type");
    if (type != scaling->end() && type->is_string() && type->get<std::string>() == "llama3") {
      return ToolCallFormat::llama3;
    }
    return std::nullopt;
  }
  if (startsWith("lfm2")) return ToolCallFormat::lfm2;
  if (startsWith("glm4")) return ToolCallFormat::glm4;
  // An exact match, unlike the prefixes around it: "gemma2" gives none, while "glm4_moe" is
  // accepted above.
  if (t == "gemma") return ToolCallFormat::gemma;
  if (startsWith("nemotron") || startsWith("qwen3_5") || startsWith("qwen3_next")) return ToolCallFormat::xmlFunction;
  if (startsWith("mistral3")) return ToolCallFormat::mistral;
  // The json, kimiK2 and minimaxM2 formats are never inferred here, so a caller has to choose them
  // itself.
  return std::nullopt;
}

}  // namespace lm
