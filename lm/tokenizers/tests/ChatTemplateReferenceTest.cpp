// Chat templates of the real model folders, and small templates for each language feature,
// rendered by our interpreter and by the reference engine.

#include <gtest/gtest.h>

#include <fstream>

#include "lm/tokenizers/ModelTokenizer.h"
#include "lm/tokenizers/tests/Reference.h"

namespace lm::tokenizers {
namespace {

using Json = nlohmann::ordered_json;

// Renders the same conversations and language snippets with the project's chat template code and
// with external references, and compares the text. The list builders supply messages, tools and
// extra variables; compareFamily turns each entry into a context for the reference engines and
// into a ChatTemplateInput for the tokenizer, so both sides must describe the same thing. The
// snippet test skips the tokenizer and drives ChatTemplate directly against the Python result.
// Expected texts are computed during the run, apart from one fixed error message, and a family
// whose folder is not found is passed over silently.
Json weatherTool() {
  // The description holds escaped quotes and non-ASCII letters so that writing the tool back out
  // as JSON is tested for escaping too. The ordered JSON type keeps the keys as written here,
  // which matters because a template that prints the tool shows their order.
  return Json::parse(R"({"type": "function", "function": {"name": "get_weather",
    "description": "Get the current weather in a city, with \"quotes\" and ünïcode.",
    "parameters": {"type": "object", "properties": {
      "city": {"type": "string", "description": "City name"},
      "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]},
      "days": {"type": "integer", "minimum": 1}},
    "required": ["city"]}}})");
}

// One conversation in the form compareFamily needs: it is read once to build the reference context
// and once to build the tokenizer's input.
struct Conversation {
  const char* name;
  Json messages;
  // When empty, the "tools" key is left out of the reference context altogether, so a template
  // sees an undefined name and not a null or an empty list.
  std::optional<Json> tools;
  bool addGenerationPrompt;
  // Further top-level template variables, given as a JSON object because compareFamily walks its
  // keys.
  std::optional<Json> extra;
};

// Conversations that every family compared here has to render, so they keep to system, user and
// assistant roles, with user and assistant taking turns. Anything more belongs in the Qwen list.
std::vector<Conversation> conversations() {
  std::vector<Conversation> c;
  c.push_back({"single user turn", Json::parse(R"([{"role": "user", "content": "Hello!"}])"), std::nullopt, true, {}});
  // The outer spaces in the second message show whether a template trims content the same way on
  // both sides. In the raw literal, \n and \" are JSON escapes, so the parsed text holds a real
  // newline and real quotes.
  c.push_back({"system and multi-turn",
               Json::parse(R"([{"role": "system", "content": "You are terse."},
                 {"role": "user", "content": "  What is 2+2?  "},
                 {"role": "assistant", "content": "4"},
                 {"role": "user", "content": "And 3+3?\nExplain \"why\"."}])"),
               std::nullopt, true, {}});
  // Ends on an assistant turn with the prompt flag off, and the emoji takes four bytes in UTF-8,
  // which checks that text and token ids survive characters beyond the short encodings.
  c.push_back({"no generation prompt",
               Json::parse(R"([{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Hello 😀"}])"),
               std::nullopt, false, {}});
  c.push_back({"tools with a system prompt",
               Json::parse(R"([{"role": "system", "content": "Use tools."}, {"role": "user", "content": "Weather in Paris?"}])"),
               Json::array({weatherTool()}), true, {}});
  // The tool appears twice so that the list has more than one element and whatever a template
  // writes between tools is compared as well.
  c.push_back({"tools without a system prompt", Json::parse(R"([{"role": "user", "content": "Weather?"}])"),
               Json::array({weatherTool(), weatherTool()}), true, {}});
  // The flag reaches the template as a plain variable named enable_thinking, beside messages and
  // not inside them. A template that doesn't read it renders as if it were absent.
  c.push_back({"thinking disabled", Json::parse(R"([{"role": "user", "content": "Quick answer"}])"), std::nullopt,
               true, Json::parse(R"({"enable_thinking": false})")});
  return c;
}

// Conversations only the Qwen template understands (tool calls, tool results, reasoning).
std::vector<Conversation> qwenConversations() {
  std::vector<Conversation> c;
  // The two calls carry their arguments in different forms, first as a JSON object and then as a
  // string that already contains JSON. A template has to print the first as JSON and can copy the
  // second. The two tool results follow each other directly, so grouping of neighbouring results
  // is covered.
  c.push_back({"tool calls and results",
               Json::parse(R"([{"role": "user", "content": "Weather in Paris and Rome?"},
                 {"role": "assistant", "content": "", "tool_calls": [
                   {"type": "function", "function": {"name": "get_weather", "arguments": {"city": "Paris", "days": 2}}},
                   {"type": "function", "function": {"name": "get_weather", "arguments": "{\"city\": \"Rome\"}"}}]},
                 {"role": "tool", "content": "{\"temp\": 21}"},
                 {"role": "tool", "content": "{\"temp\": 25}"},
                 {"role": "assistant", "content": "Paris 21, Rome 25."}])"),
               Json::array({weatherTool()}), true, {}});
  // Two answers with inline reasoning, one before the last user message and one after it, so a
  // template that treats earlier reasoning differently from the latest is compared on both.
  c.push_back({"reasoning in content",
               Json::parse(R"([{"role": "user", "content": "Q1"},
                 {"role": "assistant", "content": "<think>\nfirst thoughts\n</think>\n\nA1"},
                 {"role": "user", "content": "Q2"},
                 {"role": "assistant", "content": "<think>\nsecond\n</think>\n\nA2"}])"),
               std::nullopt, false, {}});
  // Here the reasoning comes in its own field and the content has no think tags, so the template
  // must take it from there.
  c.push_back({"reasoning field",
               Json::parse(R"([{"role": "user", "content": "Q"},
                 {"role": "assistant", "content": "A", "reasoning_content": "because"}])"),
               std::nullopt, true, {}});
  return c;
}

// Renders each conversation with the tokenizer and with both references. The results are matched
// by position, so contexts, reference and python must keep the order of convs.
void compareFamily(const std::string& family, std::vector<Conversation> convs) {
  auto folder = testing::familyFolder(family);
  // Without the model folder there is nothing to compare, and the calling test then passes without
  // having checked anything.
  if (folder.empty()) return;
  auto tokenizer = ModelTokenizer::load(folder);
  // A failed ASSERT leaves this function only, which is enough because the callers do nothing
  // after it.
  ASSERT_TRUE(tokenizer->hasChatTemplate());
  std::ifstream configFile(folder / "tokenizer_config.json");
  auto config = Json::parse(configFile);
  std::vector<Json> contexts;
  for (const auto& conv : convs) {
    Json ctx = {{"messages", conv.messages}};
    if (conv.tools) ctx["tools"] = *conv.tools;
    ctx["add_generation_prompt"] = conv.addGenerationPrompt;
    // Special tokens are added only if the tokenizer has them. A missing one stays undefined in
    // the template, which can take another branch than an empty string would.
    if (tokenizer->bosToken()) ctx["bos_token"] = *tokenizer->bosToken();
    if (tokenizer->eosToken()) ctx["eos_token"] = *tokenizer->eosToken();
    if (tokenizer->unknownToken()) ctx["unk_token"] = *tokenizer->unknownToken();
    if (tokenizer->padToken()) ctx["pad_token"] = *tokenizer->padToken();
    // Extra variables go in last, so one with the same name as an earlier key replaces its value.
    if (conv.extra)
      for (auto it = conv.extra->begin(); it != conv.extra->end(); ++it) ctx[it.key()] = it.value();
    contexts.push_back(ctx);
  }
  // The template must be a plain string in the configuration: get throws if the key is absent or
  // holds another type. All contexts go over in one call, and the answers come back in the same
  // order.
  auto reference = testing::referenceRender(config["chat_template"].get<std::string>(), contexts);
  // The result is indexed by template first and by context second. One template is sent, so the
  // outer size must be 1 and pythonAll[0][i] belongs to convs[i].
  auto pythonAll = testing::pythonRender({config["chat_template"].get<std::string>()}, contexts);
  ASSERT_EQ(pythonAll.size(), 1u);
  const auto& python = pythonAll[0];
  ASSERT_EQ(reference.size(), convs.size());
  ASSERT_EQ(python.size(), convs.size());
  for (std::size_t i = 0; i < convs.size(); ++i) {
    SCOPED_TRACE(family + ": " + convs[i].name);
    // The input carries no special tokens, unlike the context above, so the texts agree only if
    // the tokenizer supplies them to its template itself.
    ChatTemplateInput input{.messages = convs[i].messages, .tools = convs[i].tools,
                            .addGenerationPrompt = convs[i].addGenerationPrompt,
                            .additionalContext = convs[i].extra};
    // Stops before the empty optional is dereferenced and shows the engine's own error. It also
    // ends the remaining conversations of this family.
    ASSERT_TRUE(reference[i].text.has_value()) << reference[i].error;
    EXPECT_EQ(tokenizer->renderChatTemplate(input), *reference[i].text);
    ASSERT_TRUE(python[i].text.has_value()) << python[i].error;
    // Compares the two references with each other, so a disagreement between them is told apart
    // from a difference in our interpreter.
    EXPECT_EQ(*python[i].text, *reference[i].text);
    // Rendering and encoding in one call must give the same ids as encoding the reference text, so
    // the template path adds or drops no tokens of its own.
    EXPECT_EQ(tokenizer->applyChatTemplate(input), tokenizer->encode(*reference[i].text, false));
  }
}

TEST(ChatTemplateReferenceTest, Qwen3RendersAsTheReference) {
  auto convs = conversations();
  // The temporary list lives until the loop ends, so its elements can be moved out and not copied.
  for (auto& c : qwenConversations()) convs.push_back(std::move(c));
  compareFamily("qwen3", std::move(convs));
}

TEST(ChatTemplateReferenceTest, Llama3RendersAsTheReference) { compareFamily("llama3", conversations()); }

TEST(ChatTemplateReferenceTest, Gemma3RendersAsTheReference) { compareFamily("gemma3", conversations()); }

// The refusal comes from the model's template, which raises an error when two user turns follow
// each other. The text must arrive as the template wrote it, without a prefix from the
// interpreter.
TEST(ChatTemplateReferenceTest, Gemma3RejectsRolesOutOfTurn) {
  auto folder = testing::familyFolder("gemma3");
  if (folder.empty()) return;
  auto tokenizer = ModelTokenizer::load(folder);
  auto messages = Json::parse(R"([{"role": "user", "content": "a"}, {"role": "user", "content": "b"}])");
  try {
    tokenizer->renderChatTemplate({.messages = messages, .tools = {}, .addGenerationPrompt = true, .additionalContext = {}});
    // Reached only if rendering succeeds. FAIL records the failure and returns without throwing,
    // so the handler below doesn't catch it.
    FAIL() << "rendered roles out of turn";
  } catch (const TemplateError& e) {
    EXPECT_STREQ(e.what(), "Conversation roles must alternate user/assistant/user/assistant/...");
  }
}

// Small templates, one language feature each, rendered as Python's Jinja2 renders them.
TEST(ChatTemplateReferenceTest, LanguageFeaturesRenderAsTheReference) {
  // Each entry is a label and a template, with no expected text. For example, the namespace case
  // sums 0 to 3 and must print "6 0123", while plain set in a loop stays local, so scoping prints
  // "21". In "operators", -7 // 2 is -4 because Python rounds down where C++ would give -3. A
  // single \n is a real newline in the template, and \\n is an escape that the template's own
  // string literal decodes.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"plus markers", "{% if true +%}\n  x\n  {%+ if true %}y{% endif %}\n{% endif %}"},
      {"booleans and none", "{{ true }} {{ false }} {{ none }} {{ [true, none, 'a', 1.5] }} {{ {'k': false} }}"},
      {"whitespace control", "a  {{- ' b ' -}}  c {%- if true %} d {% endif -%}\n e"},
      {"block trimming", "{% for m in messages %}\n  {% if m.role == 'user' %}\n    U:{{ m.content }}\n  {% endif %}\n{% endfor %}\n"},
      {"loop variables", "{% for x in ['a','b','c'] %}{{ loop.index }}{{ loop.index0 }}{{ 1 if loop.first else 0 }}{{ 1 if loop.last else 0 }}{{ loop.length }}{{ loop.revindex }}{{ loop.revindex0 }}|{% endfor %}"},
      {"loop else and filter", "{% for x in [] %}no{% else %}empty{% endfor %}{% for x in [1,2,3,4] if x is even %}{{ x }}{% endfor %}"},
      {"loop controls", "{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x > 4 %}{% break %}{% endif %}{{ x }}{% endfor %}"},
      {"namespace", "{% set ns = namespace(n=0, s='') %}{% for x in range(4) %}{% set ns.n = ns.n + x %}{% set ns.s = ns.s ~ x %}{% endfor %}{{ ns.n }} {{ ns.s }}"},
      {"scoping", "{% set v = 1 %}{% for x in [1] %}{% set v = 2 %}{{ v }}{% endfor %}{{ v }}"},
      {"macro and call", "{% macro f(a, b='B') %}[{{ a }}{{ b }}{{ caller() if caller is defined else '' }}]{% endmacro %}{{ f(1) }}{{ f(2, b=3) }}{% call f('c') %}inner{% endcall %}"},
      {"filter block", "{% filter upper %}shout {{ 'this' }}{% endfilter %}"},
      {"set block", "{% set block %}  x = {{ 1 + 2 }}  {% endset %}[{{ block | trim }}]"},
      {"tojson", "{{ {'b': 1, 'a': [1, 2.5, 'x\"y', none, true], 'c': {'d': 'ünï\\n'}} | tojson }}"},
      {"tojson indent", "{{ {'b': 1, 'a': [1, 2], 'e': {}} | tojson(indent=2) }}"},
      {"string filters", "{{ '  Hi There  ' | trim }}|{{ 'abc' | upper }}|{{ 'ABC' | lower }}|{{ 'hello world' | title }}|{{ 'hello' | capitalize }}|{{ 'a-b-c' | replace('-', '+') }}|{{ 'abc' | length }}"},
      {"list filters", "{{ [3, 1, 2] | sort | join(',') }}|{{ [1, 2, 3] | first }}{{ [1, 2, 3] | last }}|{{ ['a', 'b'] | join }}|{{ [1, 2, 3] | reverse | list | join('') }}|{{ [1, 1, 2] | unique | list | length }}"},
      {"map and select", "{{ messages | map(attribute='role') | join(',') }}|{{ messages | selectattr('role', 'equalto', 'user') | list | length }}|{{ [1, 2, 3, 4] | select('odd') | join }}|{{ [1, 2, 3, 4] | reject('odd') | join }}"},
      {"items and get", "{% for k, v in {'x': 1, 'y': 2} | items %}{{ k }}={{ v }};{% endfor %}{% for k, v in {'p': 3}.items() %}{{ k }}{{ v }}{% endfor %}{{ {'a': 1}.get('a') }}{{ {'a': 1}.get('b', 'dflt') }}"},
      {"default", "{{ undefined_name | default('fallback') }}|{{ '' | default('empty', true) }}|{{ 'set' | default('no') }}"},
      {"string methods", "{{ 'Hello'.startswith('He') }} {{ 'Hello'.endswith('lo') }} {{ '  x  '.strip() }}|{{ 'xxaxx'.lstrip('x') }}|{{ 'xxaxx'.rstrip('x') }}|{{ 'a,b,,c'.split(',') | join('/') }}|{{ 'a b  c'.split() | length }}|{{ 'aXbX'.replace('X', '-') }}|{{ 'MiXeD'.lower() }}{{ 'MiXeD'.upper() }}"},
      {"slices", "{{ 'abcdef'[1:4] }}|{{ 'abcdef'[::-1] }}|{{ [1, 2, 3, 4][-2:] | join }}|{{ [1, 2, 3, 4][::2] | join }}|{{ 'abcdef'[-1] }}"},
      {"operators", "{{ 7 // 2 }} {{ 7 % 3 }} {{ -7 // 2 }} {{ 2 ** 10 }} {{ 'a' ~ 1 ~ 'b' }} {{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 'ab' * 3 }} {{ [1] + [2] }}"},
      {"comparisons and logic", "{{ 1 < 2 and 2 <= 2 }} {{ not false }} {{ 'a' in 'cat' }} {{ 3 not in [1, 2] }} {{ none is none }} {{ 1 if false else 2 }} {{ 'x' if false }}|{{ 0 or 'y' }} {{ 1 and 'z' }}"},
      {"tests", "{{ 'a' is string }} {{ 1 is number }} {{ [1] is iterable }} {{ {} is mapping }} {{ x is defined }} {{ x is undefined }} {{ 4 is divisibleby 2 }} {{ 3 is odd }} {{ messages is sequence }}"},
      {"raise is not reached", "{% if false %}{{ raise_exception('no') }}{% endif %}ok"},
      {"comments", "a{# a comment #}b\n{#- trimmed -#}\nc"},
      {"message access", "{% for m in messages %}{{ m['role'] }}:{{ m.content }}{% if not loop.last %}\n{% endif %}{% endfor %}{{ messages[0].content | length }}{{ messages[-1]['role'] }}"},
      {"indent", "{{ 'a\nb\n\nc' | indent(2) }}|{{ 'a\nb' | indent(4, true) }}"},
      {"integers and strings", "{{ '12' | int + 1 }} {{ 3 | string ~ '!' }} {{ 2.5 | int }} {{ 'x' | int }}"},
      {"raw", "{% raw %}{{ not rendered }}{% endraw %}"},
      {"tojson options", "{{ {'z': 'é😀', 'a': [1, {'c': 2, 'b': 3}]} | tojson(ensure_ascii=true, sort_keys=true) }}|{{ [1, 2] | tojson(separators=(',', ':')) }}|{{ 'x' | tojson(indent=2) }}"},
      {"loop helpers", "{% for x in 'abc' %}{{ loop.cycle('o', 'e') }}{{ loop.previtem | default('-') }}{{ loop.nextitem | default('-') }} {% endfor %}"},
      {"dictsort and tests", "{% for k, v in {'b': 2, 'A': 1, 'c': 3} | dictsort %}{{ k }}{{ v }}{% endfor %} {{ 2 is in [1, 2] }} {{ 'ab' is lower }} {{ 3 is ge 2 }}"},
      {"string formatting", "{{ '%s has %d items (%r)' % ('list', 3, 'x') }}|{{ '%s!' % 'hi' }}|{{ '{} and {}'.format('a', 1) }}|{{ '{1}{0}'.format('x', 'y') }}|{{ '{name}: {{literal}}'.format(name='n') }}|{{ '%s-%s' | format(1, 2) }}"},
      {"with", "{% set a = 'outer' %}{% with a = 'inner', b = a %}{{ a }} {{ b }}{% endwith %} {{ a }}"},
      {"macro defaults and kwargs", "{% macro m(a, b=a ~ '!', c=none) %}{{ a }}{{ b }}{{ c }}{{ varargs | length }}{% endmacro %}{{ m('x') }}|{{ m('x', c=1) }}|{{ m(1, 2, 3, 4) }}"},
  };
  // All cases share this context. Its user messages are two of four, which is what the selectattr
  // case counts.
  Json context = {{"messages", Json::parse(R"([{"role": "system", "content": "S"}, {"role": "user", "content": "U1"}, {"role": "assistant", "content": "A"}, {"role": "user", "content": "U2"}])")}};
  std::vector<std::string> sources;
  for (const auto& c : cases) sources.push_back(c.second);
  // Sends all templates in one call with a single context, so the answer for case i is
  // reference[i][0].
  auto reference = testing::pythonRender(sources, {context});
  ASSERT_EQ(reference.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    ASSERT_EQ(reference[i].size(), 1u);
    if (!reference[i][0].text) {
      // Records the failure and goes on, so one snippet the reference can't render doesn't hide
      // the results of the others. Skipping also keeps the empty optional from being read below.
      ADD_FAILURE() << "the reference failed: " << reference[i][0].error;
      continue;
    }
    // Parsing happens here, per case. An exception from this line or from render is not caught and
    // ends the whole test, with the trace naming the case.
    ChatTemplate tmpl(sources[i]);
    EXPECT_EQ(tmpl.render(context), *reference[i][0].text) << sources[i];
  }
}

}  // namespace
}  // namespace lm::tokenizers
