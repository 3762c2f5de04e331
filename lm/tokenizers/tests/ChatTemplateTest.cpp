// The interpreter's limits and errors: a hostile or broken template ends in TemplateError
// with a clear message, never a crash or a hang.

#include "lm/tokenizers/ChatTemplate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/testing/ExpectThrow.h"

namespace lm::tokenizers {
namespace {

using orvek::testing::expectThrowWhat;

// Runs small templates and checks either their output or the message of the TemplateError they end
// in. Most tests go through this helper, which parses the source and renders it with an empty
// messages list, so errors from either stage reach the caller in the same way. Limits are the
// defaults unless a test passes tighter ones, and the expected messages quote the limit's number,
// so changing a default means changing those texts. The syntax test only constructs the template,
// and the last test shares one template between threads.
std::string render(const std::string& source, TemplateLimits limits = {}) {
  ChatTemplate t(source, limits);
  return t.render(nlohmann::ordered_json{{"messages", nlohmann::ordered_json::array()}});
}

TEST(ChatTemplateTest, HostileTemplatesStopAtTheLimits) {
  struct Case {
    const char* name;
    // A std::string and not a pointer, because the parentheses case is put together at run time.
    std::string source;
    const char* message;
  };
  // Each case must hit the limit it names before any other. "repeated big copies" uses 8000000
  // bytes, just under the 8388608 allowed, so one copy passes and the steps add up instead.
  // "quadratic membership" needs at most 300000 + 300000 iterations, below 1000000, but the
  // searches would make about 45 billion comparisons. In the shared string cases the list holds
  // one string three times: it is small in memory, but its text would be 12000000 bytes.
  const std::vector<Case> cases = {
      {"huge range", "{% for i in range(100000000000) %}x{% endfor %}",
       "Chat template exceeds 1000000 loop iterations."},
      {"nested loops", "{% for a in range(1000) %}{% for b in range(1000) %}{% for c in range(1000) %}{% endfor %}{% endfor %}{% endfor %}",
       "Chat template exceeds 1000000 loop iterations."},
      {"list repetition", "{{ ([1] * 1000000000) | length }}", "Chat template exceeds 1000000 loop iterations."},
      {"endless recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
       "Chat template exceeds a nesting depth of 400."},
      {"string repetition", "{{ 'x' * 100000000000 }}", "Chat template output exceeds 8388608 bytes."},
      {"doubling", "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       "Chat template output exceeds 8388608 bytes."},
      {"long output", "{% for i in range(100000) %}{{ 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy' }}{% endfor %}",
       "Chat template output exceeds 8388608 bytes."},
      {"replace blow-up", "{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s.replace('a', 'aa') %}{% endfor %}",
       "Chat template output exceeds 8388608 bytes."},
      {"repeated big copies", "{% set big = 'x' * 8000000 %}{% for i in range(100000) %}{% set y = big ~ '' %}{% endfor %}",
       "Chat template exceeds 20000000 evaluation steps."},
      {"quadratic unique", "{{ range(200000) | unique | list | length }}", "Chat template exceeds 20000000 evaluation steps."},
      {"quadratic membership", "{% set l = range(300000) | list %}{% for i in range(300000) %}{% if i in l %}{% endif %}{% endfor %}",
       "Chat template exceeds 20000000 evaluation steps."},
      {"json of shared strings", "{% set s = 'x' * 4000000 %}{{ [s, s, s] | tojson }}", "Chat template output exceeds 8388608 bytes."},
      {"printed list of shared strings", "{% set s = 'x' * 4000000 %}{{ [s, s, s] }}", "Chat template output exceeds 8388608 bytes."},
      {"indent blow-up", "{{ ('\n' * 100000) | indent(1000) }}", "Chat template output exceeds 8388608 bytes."},
      {"nested parentheses", std::string("{{ ") + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}",
       "Chat template exceeds a nesting depth of 400."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectThrowWhat<TemplateError>([&] { render(c.source); }, c.message);
  }
  // Every if gets its endif, so the nesting depth is the only thing wrong with the source and no
  // "missing endif" error can come first.
  std::string nestedIfs;
  for (int i = 0; i < 5000; ++i) nestedIfs += "{% if true %}";
  for (int i = 0; i < 5000; ++i) nestedIfs += "{% endif %}";
  expectThrowWhat<TemplateError>([&] { render(nestedIfs); }, "Chat template exceeds a nesting depth of 400.");
  // The huge exponent must finish at once, which a loop over 10 to the 18th multiplications would
  // not. 2 ** 70 doesn't fit in a 64-bit integer: wrapped it would be 0 and the comparison False,
  // so True shows that the size is kept.
  EXPECT_EQ(render("{{ 1 ** 1000000000000000000 }} {{ 2 ** 10 }} {{ (2 ** 70) > 1 }}"), "1 1024 True");
  // 2 << 20 is 2097152 bytes, twice the allowed source size. The text has no tags at all, so the
  // size alone is refused.
  expectThrowWhat<TemplateError>([&] { render(std::string(2 << 20, 'x')); }, "Chat template is larger than 1048576 bytes.");
  TemplateLimits tight;
  // 900 iterations alone would fit in 1000 steps. Evaluating i + i in each round is what goes
  // over, which shows that expressions are counted too.
  tight.maxSteps = 1000;
  expectThrowWhat<TemplateError>([&] { render("{% for i in range(900) %}{{ i + i }}{% endfor %}", tight); },
                                 "Chat template exceeds 1000 evaluation steps.");
}

// Filters, tests, methods, slices and indexes read their text or list whole, and each read
// costs steps in proportion, so repeating one on a big text ends at the step limit instead of
// running for hours.
TEST(ChatTemplateTest, ReadingBigValuesCostsSteps) {
  TemplateLimits tight;
  // Large enough to build the 40000-byte string and the list of 20000 numbers. If a read cost only
  // a few steps whatever its size, 1000 rounds would stay far below this and the test would fail.
  tight.maxSteps = 100000;
  // Includes reads that return little, such as big[7] and words | first: the charge follows the
  // size of the value read, not of the result.
  for (const char* read : {"big | length", "big | upper", "big | trim", "big | wordcount", "big | reverse",
                           "big[::-1]", "big[7]", "big.strip()", "big.split()", "big is lower", "words | first"}) {
    SCOPED_TRACE(read);
    const std::string source = std::string("{% set big = 'a ' * 20000 %}{% set words = range(20000) | list %}") +
                               "{% for i in range(1000) %}{% set x = " + read + " %}{% endfor %}";
    expectThrowWhat<TemplateError>([&] { render(source, tight); }, "Chat template exceeds 100000 evaluation steps.");
  }
  // Ordinary reads still fit in the same tight limit. The reversed text begins "bab", and
  // 'xyzxyzxyz'[2:5] is "zxy".
  EXPECT_EQ(render("{% set big = 'ab' * 1000 %}{{ big | length }} {{ big[::-1][:3] }} {{ ('xyz' * 3)[2:5] }}", tight),
            "2000 bab zxy");
}

// Chains that the parser builds in a loop ("1+1+...") make trees as tall as they are long;
// each stops at the depth limit while parsing, and the partial tree is freed without
// recursing.
TEST(ChatTemplateTest, LongChainsStopAtTheDepthLimit) {
  // A chain is the head followed by the link repeated, so {"1", "+1"} becomes 1+1+1 and so on, one
  // tree level per link.
  struct Chain {
    const char* head;
    const char* link;
    // Kept low enough that the source stays under 1048576 bytes, or the size error would come
    // first. " and 1" has 6 characters: 140000 links give 840000 bytes, while 200000 would give
    // 1200000.
    int links;
  };
  const Chain chains[] = {
      {"1", "+1", 200000}, {"x", ".a", 200000},    {"'s'", "|e", 200000},  {"f", "()", 200000},
      {"l", "[0]", 200000}, {"1", "~1", 200000},   {"1", "<1", 200000},    {"1", " and 1", 140000},
      {"1", " or 1", 140000}, {"2", "*2", 200000}, {"2", "**2", 200000},   {"x", " is e", 140000},
  };
  for (const auto& c : chains) {
    std::string source = std::string("{{ ") + c.head;
    for (int i = 0; i < c.links; ++i) source += c.link;
    source += " }}";
    SCOPED_TRACE(std::string(c.head) + c.link);
    expectThrowWhat<TemplateError>([&] { render(source); }, "Chat template exceeds a nesting depth of 400.");
  }
  // Filters in the head of a set block form a chain outside any {{ }} expression, so this place
  // needs the same depth check.
  std::string setChain = "{% set x | e";
  for (int i = 0; i < 100000; ++i) setChain += " | e";
  setChain += " %}{% endset %}";
  expectThrowWhat<TemplateError>([&] { render(setChain); }, "Chat template exceeds a nesting depth of 400.");
  // 150 additions are well within 400 levels, so a long but reasonable chain still works: 1 plus
  // 150 ones is 151.
  std::string withinLimit = "{{ 1";
  for (int i = 0; i < 150; ++i) withinLimit += "+1";
  EXPECT_EQ(render(withinLimit + " }}"), "151");
}

// Values built while rendering are as deep as the depth limit allows, and no namespace holds
// another, so none is cyclic: printing, comparing and freeing them never recurse without
// bound.
TEST(ChatTemplateTest, ValuesStayWithinTheDepthLimitAndAcyclic) {
  // Each round wraps the previous value in one more list, so the depth grows by one per round
  // without any deep nesting in the source.
  const std::string deepen =
      "{% set ns = namespace(x=[]) %}{% for i in range(1000) %}{% set ns.x = [ns.x] %}{% endfor %}";
  // With the empty suffix nothing is printed or compared, so the error must come from building the
  // value. The other two would reach the printing code if building let the value through.
  for (const char* use : {"", "{{ ns.x }}", "{{ ns.x | tojson }}"})
    expectThrowWhat<TemplateError>([&] { render(deepen + use); }, "Chat template exceeds a nesting depth of 400.");
  // Mappings count as levels just as lists do.
  expectThrowWhat<TemplateError>(
      [&] { render("{% set ns = namespace(d={}) %}{% for i in range(1000) %}{% set ns.d = {'a': ns.d} %}{% endfor %}"); },
      "Chat template exceeds a nesting depth of 400.");
  // A namespace is assigned to itself directly, then from inside a list and a mapping, then by way
  // of a second namespace. The last would close the circle a, b, a. The check has to look into
  // nested values, because the namespace isn't always the assigned value itself.
  for (const char* cycle : {"{% set ns = namespace(x=1) %}{% set ns.x = ns %}{{ ns }}",
                            "{% set ns = namespace(x=1) %}{% set ns.x = [1, {'a': ns}] %}{{ ns | tojson }}",
                            "{% set a = namespace(x=1) %}{% set b = namespace(y=a) %}{% set a.x = b %}"})
    expectThrowWhat<TemplateError>([&] { render(cycle); }, "Chat template error: a namespace cannot hold a namespace");
  // Passing a namespace as an argument when another is created is accepted. b.y refers to a itself
  // and not to a copy, so the later change of a.x shows in b.y.x.
  EXPECT_EQ(render("{% set a = namespace(x=[1]) %}{% set b = namespace(y=a) %}{% set a.x = a.x + [2] %}{{ b.y.x }}"), "[1, 2]");
  // The empty list is level 1 and 390 wraps make 391, just under the limit of 400, hence 391
  // brackets on each side.
  EXPECT_EQ(render("{% set ns = namespace(x=[]) %}{% for i in range(390) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x }}"),
            std::string(391, '[') + std::string(391, ']'));
}

// range() counts in unsigned arithmetic: bounds near the ends of the integer range neither
// overflow its counter nor loop forever.
TEST(ChatTemplateTest, RangeNearTheIntegerLimits) {
  // The step is 2 to the 62nd. After 0 and one step, the next value would be 2 to the 63rd, one
  // more than a signed 64-bit integer holds, so the loop must end without computing it as signed.
  EXPECT_EQ(render("{{ range(0, 9223372036854775807, 4611686018427387904) | list }}"), "[0, 4611686018427387904]");
  // Counting down, the value after 0 equals the stop, which is excluded.
  EXPECT_EQ(render("{{ range(9223372036854775807, -9223372036854775807, -9223372036854775807) | list }}"),
            "[9223372036854775807, 0]");
  // The stop need not be hit exactly: after 3 comes 6, which is past 4. A range whose direction
  // doesn't match its step is empty, not an error.
  EXPECT_EQ(render("{{ range(-3, 4, 3) | list }} {{ range(3, -4, -3) | list }} {{ range(5, 1) | list }}"),
            "[-3, 0, 3] [3, 0, -3] []");
  // The distance is 18446744073709551614, which fits in 64 bits only unsigned. As a signed number
  // it would be -2 and the range would look empty instead of too long.
  expectThrowWhat<TemplateError>([&] { render("{{ range(-9223372036854775807, 9223372036854775807) | length }}"); },
                                 "Chat template exceeds 1000000 loop iterations.");
}

TEST(ChatTemplateTest, MalformedTemplatesAreSyntaxErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text {{ x", "Chat template syntax error on line 1: unclosed \"{{\""},
      {"a\nb {% if x %}", "Chat template syntax error on line 2: missing \"endif\""},
      {"{% for x in y %}{% endif %}", "Chat template syntax error on line 1: unknown statement \"endif\""},
      {"{% include 'other.jinja' %}", "Chat template syntax error on line 1: unknown statement \"include\""},
      {"{% import 'x' as y %}", "Chat template syntax error on line 1: unknown statement \"import\""},
      {"{% extends 'base' %}", "Chat template syntax error on line 1: unknown statement \"extends\""},
      {"{{ 'unterminated }}", "Chat template syntax error on line 1: unclosed \"{{\""},
      {"{{ 1 + }}", "Chat template syntax error on line 1: unexpected end of expression"},
      {"{{ a b }}", "Chat template syntax error on line 1: unexpected 'b'"},
      {"{# never closed", "Chat template syntax error on line 1: unclosed comment"},
      {"{{ 99999999999999999999 }}", "Chat template syntax error on line 1: integer literal out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Constructs without rendering: these errors must appear while the template is being loaded,
    // not at its first use.
    expectThrowWhat<TemplateError>([&] { ChatTemplate t(c.first); }, c.second);
  }
}

TEST(ChatTemplateTest, RuntimeErrorsAreClear) {
  // Text given to raise_exception is passed on unchanged, so a model's own wording reaches the
  // user, while errors found by the interpreter start with "Chat template error:".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{{ raise_exception('Only user and assistant roles are supported!') }}",
       "Only user and assistant roles are supported!"},
      {"{{ 1 + 'a' }}", "Chat template error: unsupported operand types for +: 'integer' and 'string'"},
      {"{{ 1 // 0 }}", "Chat template error: integer division or modulo by zero"},
      {"{{ x | nosuchfilter }}", "Chat template error: no filter named 'nosuchfilter'"},
      {"{{ x is nosuchtest }}", "Chat template error: no test named 'nosuchtest'"},
      {"{{ undefined_function() }}", "Chat template error: call of an undefined value"},
      {"{% set x = 1 %}{% set x.y = 2 %}", "Chat template error: cannot assign attribute on non-namespace object 'x'"},
      {"{{ messages.append(1) }}", "Chat template error: lists of a template cannot be modified"},
      {"{% for a, b in [1] %}{% endfor %}", "Chat template error: 'integer' object is not iterable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    expectThrowWhat<TemplateError>([&] { render(c.first); }, c.second);
  }
}

// Templates see only the values they are given: no Python internals, files or processes.
TEST(ChatTemplateTest, ReachesNothingOutsideItsValues) {
  // Unknown names and attributes are undefined and print as nothing, so just the two literal
  // brackets remain.
  EXPECT_EQ(render("[{{ ''.__class__ }}{{ messages.__len__ }}{{ range.__globals__ }}{{ self }}{{ config }}]"), "[]");
  // Printing can't tell undefined from an empty string, so these ask with "is defined". cycler and
  // lipsum are globals of Jinja2, and open is a Python builtin.
  EXPECT_EQ(render("{{ cycler is defined }} {{ lipsum is defined }} {{ open is defined }}"), "False False False");
}

// One parsed template serves all threads without a lock, so render must not keep per-render state
// in the template object.
TEST(ChatTemplateTest, RendersConcurrently) {
  ChatTemplate t("{% for m in messages %}{{ m.content | upper }}{% endfor %}");
  nlohmann::ordered_json vars = {{"messages", nlohmann::ordered_json::parse(R"([{"content": "a"}, {"content": "b"}])")}};
  std::vector<std::thread> threads;
  // The threads count matches here instead of asserting. A render with the right text adds 1, so 8
  // threads with 200 renders each must reach 1600.
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) good += t.render(vars) == "AB";
    });
  // The threads use t, vars and good by reference, so they must finish before these go out of
  // scope and before the count is read. Destroying a thread that was not joined would end the
  // program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 1600);
}

}  // namespace
}  // namespace lm::tokenizers
