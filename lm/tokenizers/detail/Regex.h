#pragma once
// A compiled Unicode regular expression (PCRE2 in UTF mode with Unicode properties), shared
// between threads; each thread matches with match data of its own.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lm::tokenizers::detail {

class Regex {
 public:
  // Throws TokenizersError::invalidRegex when PCRE2 rejects the pattern.
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Every non-overlapping match in `text` (valid UTF-8), as [begin, end) byte offsets.
  // Empty matches are skipped. A pattern that backtracks without end hits PCRE2's match
  // limit and throws TokenizersError::invalidRegex rather than hanging.
  std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view text) const;
  static std::string escape(std::string_view literal);

 private:
  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8
  bool jit_ = false;
};

}  // namespace lm::tokenizers::detail
