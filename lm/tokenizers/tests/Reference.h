#pragma once
// Runs the reference implementations installed by scripts/test-data.sh (npm packages under
// tests/npm) and returns their answers. A missing installation fails the calling test.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lm::tokenizers::testing {

// The folder of a real tokenizer shipped by an npm package ("qwen3", "llama3", "gemma3").
// Adds a test failure and returns an empty path when the packages are not installed.
std::filesystem::path familyFolder(const std::string& family);

struct ReferenceEncoding {
  // -1 where the reference gives a word-level model's unknown word no id; the texts are then
  // left empty.
  std::vector<int64_t> ids;    // special tokens added
  std::vector<int64_t> plain;  // without special tokens
  std::string decoded, decodedSkip;
};
std::vector<ReferenceEncoding> referenceEncode(const std::filesystem::path& folder,
                                               const std::vector<std::string>& texts);

// Renders with the reference template engine; an error is returned as `error`.
struct ReferenceRender {
  std::optional<std::string> text;
  std::string error;
};
std::vector<ReferenceRender> referenceRender(const std::string& templateSource,
                                             const std::vector<nlohmann::ordered_json>& contexts);
// The same with Python's Jinja2 (Debian's python3-jinja2) in a sandboxed environment, for
// several templates in one run: one list of renders per template.
std::vector<std::vector<ReferenceRender>> pythonRender(const std::vector<std::string>& templates,
                                                       const std::vector<nlohmann::ordered_json>& contexts);

}  // namespace lm::tokenizers::testing
