// lm-generate FOLDER --prompt-ids 1,2,3 --max-tokens N [--logits FILE.npy]
//   [--temperature T] [--seed S] [--prefill-step N] [--no-cache] [--adapter DIR [--fuse]]
// Runs a model folder on token ids: prints the generated ids as a JSON array on standard
// output (greedy unless a temperature above 0 is given); --logits writes the float32 logits
// of the last prompt position as a one-dimensional .npy file. --no-cache runs every step as one
// forward call over the whole sequence without caches (the cached path's oracle). --adapter
// loads an adapter folder into the model first (--fuse folds it into the weights).
// Diagnostics go to standard error.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lm/common/LanguageModel.h"
#include "lm/models/AdapterLoading.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Transforms.h"
#include "tools/lm/ModelFolderWriter.h"

namespace {

std::vector<std::int32_t> parseIds(const std::string& text) {
  std::vector<std::int32_t> ids;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    std::size_t used = 0;
    long long v = -1;
    try {
      v = std::stoll(item, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != item.size() || v < 0 || v > INT32_MAX) throw std::invalid_argument("bad token id '" + item + "'");
    ids.push_back(static_cast<std::int32_t>(v));
  }
  if (ids.empty()) throw std::invalid_argument("--prompt-ids needs at least one id");
  return ids;
}

void writeNpy(const std::string& file, const std::vector<float>& values) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(values.size()) + ",), }";
  const std::size_t unpadded = 10 + header.size() + 1;
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write("\x93NUMPY\x01\x00", 8);
  const auto length = static_cast<std::uint16_t>(header.size());
  const char len[2] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
  out.write(len, 2);
  out << header;
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: lm-generate FOLDER --prompt-ids IDS --max-tokens N [--logits FILE.npy]"
                 " [--temperature T] [--seed S] [--prefill-step N] [--no-cache] [--adapter DIR [--fuse]]\n";
    return 2;
  }
  try {
    std::vector<std::int32_t> prompt;
    int maxTokens = 0, prefillStep = 512;
    float temperature = 0;
    std::uint64_t seed = 0;
    std::string logitsFile, adapterFolder;
    bool noCache = false, fuseAdapter = false;
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + a);
        return argv[++i];
      };
      if (a == "--prompt-ids") prompt = parseIds(next());
      else if (a == "--max-tokens") maxTokens = std::stoi(next());
      else if (a == "--logits") logitsFile = next();
      else if (a == "--temperature") temperature = std::stof(next());
      else if (a == "--seed") seed = std::stoull(next());
      else if (a == "--prefill-step") prefillStep = std::stoi(next());
      else if (a == "--no-cache") noCache = true;
      else if (a == "--adapter") adapterFolder = next();
      else if (a == "--fuse") fuseAdapter = true;
      else throw std::invalid_argument("unknown option " + a);
    }
    if (prompt.empty()) throw std::invalid_argument("--prompt-ids is required");
    if (maxTokens < 0) throw std::invalid_argument("--max-tokens must not be negative");
    mx::random::seed(seed);

    if (fuseAdapter && adapterFolder.empty()) throw std::invalid_argument("--fuse needs --adapter");
    auto model = lm::fixtures::loadModelFolder(argv[1]);
    if (!adapterFolder.empty()) lm::applyAdapterFolder(*model, adapterFolder, fuseAdapter);
    std::vector<std::int32_t> sequence = prompt;
    // The last position's logits [1, vocab] of the whole sequence, in one call without caches.
    auto wholeSequence = [&] {
      auto all = (*model)(mx::Array(sequence.data(), sequence.size(), {1, static_cast<int>(sequence.size())}, mx::int32),
                          nullptr);
      return mx::take(all, all.shape(1) - 1, 1);
    };
    auto caches = noCache ? lm::KVCacheList{} : model->newCache(std::nullopt);
    mx::Array logits = mx::zeros({1});
    if (noCache) {
      logits = wholeSequence();
    } else {
      lm::LMInput input(mx::Array(prompt.data(), prompt.size(), {static_cast<int>(prompt.size())}, mx::int32));
      auto rest = std::get<lm::LMInput::Text>(model->prepare(input, caches, prefillStep));
      logits = (*model)(mx::reshape(rest.tokens, {1, -1}), &caches);
      logits = mx::take(logits, logits.shape(1) - 1, 1);  // [1, vocab]
    }
    if (!logitsFile.empty()) writeNpy(logitsFile, mx::astype(logits, mx::float32).toVector<float>());

    std::vector<std::int32_t> generated;
    for (int step = 0; step < maxTokens; ++step) {
      mx::Array next = temperature > 0 ? mx::random::categorical(logits * (1.0f / temperature), -1)
                                       : mx::argmax(logits, -1);
      const auto id = mx::astype(next, mx::int32).item<std::int32_t>();
      generated.push_back(id);
      if (step + 1 == maxTokens) break;
      if (noCache) {
        sequence.push_back(id);
        logits = wholeSequence();
      } else {
        logits = (*model)(mx::Array(&id, 1, {1, 1}, mx::int32), &caches);
        logits = mx::take(logits, 0, 1);
      }
    }
    std::cout << "[";
    for (std::size_t i = 0; i < generated.size(); ++i) std::cout << (i ? ", " : "") << generated[i];
    std::cout << "]\n";
  } catch (const std::exception& e) {
    std::cerr << "lm-generate: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
