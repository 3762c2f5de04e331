// pocket-say: Pocket speech synthesis from the command line. Prints JSON lines on standard
// output; logs go to standard error. A failure prints its description on standard error and
// exits with status 1 (2 for a usage error).
//
//   pocket-say TEXT --tokenize [--models-dir DIR]     {"ids"} of the text as given
//   pocket-say TEXT --plan [--models-dir DIR]         one line per chunk:
//       {"chunk","text","normalized","framesAfterEos","ids","maxFrames"}
//
// --tokenize and --plan read only the tokenizer ("constants_bin/tokenizer.model" of the
// repository folder) and never touch the network. The repository folder is
// DIR/Models/pocket-tts, or the synthesis cache's when --models-dir is not given.

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/pocket/PocketTtsConstants.h"
#include "speech/pocket/PocketTtsResourceDownloader.h"
#include "speech/pocket/PocketTtsSynthesizer.h"
#include "speech/pocket/SentencePieceTokenizer.h"

namespace {

using namespace kelmora;
namespace fs = std::filesystem;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* const usage =
    "usage: pocket-say TEXT --tokenize|--plan [--models-dir DIR]\n";

struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  Arguments(int argc, char** argv) {
    static const std::vector<std::string> flags = {"--tokenize", "--plan"};
    static const std::vector<std::string> valued = {"--models-dir"};
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        options[a] = "";
      } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
        if (i + 1 >= argc) throw UsageError(a + " needs a value");
        options[a] = argv[++i];
      } else if (a.size() > 1 && a.rfind("--", 0) == 0) {
        throw UsageError("unknown option " + a);
      } else {
        positional.push_back(a);
      }
    }
  }
  bool has(const std::string& name) const { return options.count(name) > 0; }
  std::optional<std::string> value(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

std::string readFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path repositoryDirectory(const Arguments& args) {
  const auto dir = args.value("--models-dir");
  return PocketTtsResourceDownloader::repositoryDirectory(dir ? std::optional<fs::path>(*dir) : std::nullopt);
}

SentencePieceTokenizer loadTokenizer(const fs::path& repo) {
  const fs::path file = repo / "constants_bin" / "tokenizer.model";
  if (!fs::exists(file)) throw std::runtime_error("no tokenizer at " + file.string());
  try {
    return SentencePieceTokenizer(readFileBytes(file));
  } catch (const SentencePieceProto::ParseError& e) {
    throw std::runtime_error(file.string() + ": " + e.what());
  }
}

void printLine(const nlohmann::json& line) {
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
}

int tokenizeCommand(const std::string& text, const Arguments& args) {
  const auto tokenizer = loadTokenizer(repositoryDirectory(args));
  printLine({{"ids", tokenizer.encode(text)}});
  return 0;
}

int planCommand(const std::string& text, const Arguments& args) {
  const auto tokenizer = loadTokenizer(repositoryDirectory(args));
  const auto chunks = PocketTtsSynthesizer::chunkText(text, tokenizer, PocketTtsConstants::maxTokensPerChunk);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto normalized = PocketTtsSynthesizer::normalizeText(chunks[i]);
    printLine({{"chunk", i},
               {"text", chunks[i]},
               {"normalized", normalized.text},
               {"framesAfterEos", normalized.framesAfterEos},
               {"ids", normalized.text.empty() ? std::vector<int>{} : tokenizer.encode(normalized.text)},
               {"maxFrames", PocketTtsSynthesizer::estimateMaxFrames(chunks[i])}});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Arguments args(argc, argv);
    if (args.positional.size() != 1) throw UsageError("expected one TEXT");
    const std::string& text = args.positional.front();
    if (args.has("--tokenize")) return tokenizeCommand(text, args);
    if (args.has("--plan")) return planCommand(text, args);
    throw UsageError("nothing to do");
  } catch (const UsageError& e) {
    std::cerr << "pocket-say: " << e.what() << "\n" << usage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
