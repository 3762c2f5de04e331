/*
 * Compiles a pattern once with PCRE2 and scans UTF-8 text for its non-empty matches. The
 * constructor compiles and then tries JIT; findAll picks the JIT or the interpreting matcher by
 * jit_ and works in the per-thread state from threadState, so the compiled code is only read while
 * matching. Failures to compile or match become TokenizersError::invalidRegex with PCRE2's
 * message. The text must be valid UTF-8, since neither matching path checks it.
 */
#include "lm/tokenizers/detail/Regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "lm/tokenizers/TokenizersError.h"

namespace lm::tokenizers::detail {
namespace {

// Match data and a JIT stack per thread, grown on demand; a compiled pattern is read-only.
struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_context* context = nullptr;
  ThreadMatchState() {
    data = pcre2_match_data_create(32, nullptr);
    stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    context = pcre2_match_context_create(nullptr);
    // With a null callback, PCRE2 takes the last argument as the JIT stack itself, so the stack
    // must live as long as the context is used.
    pcre2_jit_stack_assign(context, nullptr, stack);
    pcre2_set_match_limit(context, 10'000'000);
    pcre2_set_depth_limit(context, 100'000);
  }
  ~ThreadMatchState() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_match_data_free(data);
  }
};

ThreadMatchState& threadState() {
  thread_local ThreadMatchState state;
  return state;
}

std::string pcreMessage(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

}  // namespace

Regex::Regex(const std::string& pattern) : pattern_(pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) throw TokenizersError::invalidRegex(pattern, pcreMessage(error));
  // JIT is optional: when it fails for this build or pattern, findAll falls back to pcre2_match.
  jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::vector<std::pair<std::size_t, std::size_t>> Regex::findAll(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  auto* code = static_cast<pcre2_code*>(code_);
  auto& state = threadState();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t start = 0;
  while (start <= text.size()) {
    int rc = jit_ ? pcre2_jit_match(code, subject, text.size(), start, 0, state.data, state.context)
                  : pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, state.data,
                                state.context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) throw TokenizersError::invalidRegex(pattern_, pcreMessage(rc));
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state.data);
    std::size_t b = ov[0], e = ov[1];
    if (e > b) {
      out.emplace_back(b, e);
      start = e;
    } else {
      // An empty match: step over one whole character.
      if (b >= text.size()) break;
      // Without this step the same empty match would be found at b again and the loop would not
      // end. For "é" at byte 0, b + 1 lands on the continuation byte and the inner loop moves
      // start to 2.
      start = b + 1;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    }
  }
  return out;
}

std::string Regex::escape(std::string_view literal) {
  std::string out = "\\Q";
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 2, "\\E") == 0) {
      // Closes the quote, matches a backslash and an E outside it, then reopens it: the literal
      // a\Eb becomes \Qa\E\\E\Qb\E.
      out += "\\E\\\\E\\Q";
      ++i;
    } else {
      out.push_back(literal[i]);
    }
  }
  out += "\\E";
  return out;
}

}  // namespace lm::tokenizers::detail
