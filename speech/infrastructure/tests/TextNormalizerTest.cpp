#include "speech/infrastructure/TextNormalizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace kelmora {
namespace {

// A scripted native normaliser: each function records its input and answers from a script.
struct Native {
  static inline std::string lastInput;
  static inline std::string lastFunction;
  static inline bool returnNull = false;
  static inline int rules = 0;
  static char* answer(const char* fn, const char* text) {
    lastFunction = fn;
    lastInput = text;
    if (returnNull) return nullptr;
    return strdup((std::string(fn) + ":" + text).c_str());
  }
  static char* normalize(const char* t) { return answer("n", t); }
  static char* sentence(const char* t) { return answer("s", t); }
  static char* span(const char* t, std::uint32_t limit) {
    return answer(("m" + std::to_string(limit)).c_str(), t);
  }
  static void freeString(char* s) { std::free(s); }
  static const char* version() { return "1.2\xFF"; }
  static void addRule(const char*, const char*) { ++rules; }
  static std::int32_t removeRule(const char*) { return rules > 0 ? (--rules, 1) : 0; }
  static void clearRules() { rules = 0; }
  static std::uint32_t ruleCount() { return static_cast<std::uint32_t>(rules); }
};

TextNormalizer::SymbolLookup lookup(std::map<std::string, void*> symbols) {
  return [symbols](const char* name) -> void* {
    auto it = symbols.find(name);
    return it == symbols.end() ? nullptr : it->second;
  };
}

std::map<std::string, void*> allSymbols() {
  return {{"nemo_normalize", reinterpret_cast<void*>(&Native::normalize)},
          {"nemo_normalize_sentence", reinterpret_cast<void*>(&Native::sentence)},
          {"nemo_normalize_sentence_with_max_span", reinterpret_cast<void*>(&Native::span)},
          {"nemo_free_string", reinterpret_cast<void*>(&Native::freeString)},
          {"nemo_version", reinterpret_cast<void*>(&Native::version)},
          {"nemo_add_rule", reinterpret_cast<void*>(&Native::addRule)},
          {"nemo_remove_rule", reinterpret_cast<void*>(&Native::removeRule)},
          {"nemo_clear_rules", reinterpret_cast<void*>(&Native::clearRules)},
          {"nemo_rule_count", reinterpret_cast<void*>(&Native::ruleCount)}};
}

TEST(TextNormalizerTest, WithoutTheNativeFunctionsEverythingIsUnchanged) {
  TextNormalizer process;  // this test program exports no normaliser
  EXPECT_FALSE(process.isNativeAvailable());
  auto symbols = allSymbols();
  symbols.erase("nemo_version");  // one of the three essential functions
  TextNormalizer partial(lookup(symbols));
  for (TextNormalizer* n : {&process, &partial}) {
    EXPECT_FALSE(n->isNativeAvailable());
    EXPECT_EQ(n->normalize("a  dot b"), "a  dot b");
    EXPECT_EQ(n->normalizeSentence("a  dot b"), "a  dot b");
    EXPECT_EQ(n->normalizeSentence("a  dot b", 3), "a  dot b");
    EXPECT_FALSE(n->removeRule("x"));
    EXPECT_EQ(n->ruleCount(), 0);
    EXPECT_FALSE(n->version());
  }
}

TEST(TextNormalizerTest, CallsTheBestFunctionPresent) {
  Native::returnNull = false;
  TextNormalizer all(lookup(allSymbols()));
  ASSERT_TRUE(all.isNativeAvailable());
  EXPECT_EQ(all.normalize("x"), "n:x");
  EXPECT_EQ(all.normalizeSentence("x"), "s:x");
  EXPECT_EQ(all.normalizeSentence("x", 4), "m4:x");
  EXPECT_EQ(all.version(), "1.2\xEF\xBF\xBD");
  all.addRule("a", "b");
  all.addRule("c", "d");
  EXPECT_EQ(all.ruleCount(), 2);
  EXPECT_TRUE(all.removeRule("a"));
  all.clearRules();
  EXPECT_FALSE(all.removeRule("a"));

  auto symbols = allSymbols();
  symbols.erase("nemo_normalize_sentence");
  symbols.erase("nemo_normalize_sentence_with_max_span");
  TextNormalizer basic(lookup(symbols));
  EXPECT_EQ(basic.normalizeSentence("x"), "n:x");
  EXPECT_EQ(basic.normalizeSentence("x", 4), "n:x");

  Native::returnNull = true;  // null: no change, the (filtered) input comes back
  EXPECT_EQ(all.normalizeSentence("one  Dot   two "), "one Dot two");
  EXPECT_EQ(Native::lastInput, "one Dot two");
  Native::returnNull = false;
}

TEST(TextNormalizerTest, AmbiguousWordFilterOnlyRejoins) {
  EXPECT_EQ(TextNormalizer::filterAmbiguousWords("a  b "), "a  b ");
  EXPECT_EQ(TextNormalizer::filterAmbiguousWords(" use  a  SLASH here "), "use a SLASH here");
  EXPECT_EQ(TextNormalizer::filterAmbiguousWords("percent"), "percent");
  EXPECT_EQ(TextNormalizer::filterAmbiguousWords("dots  are fine"), "dots  are fine");
}

}  // namespace
}  // namespace kelmora
