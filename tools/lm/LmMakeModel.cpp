// lm-make-model FOLDER [--type T] [--bits B] [--group G] [--mode affine|mxfp4] [--bfloat16]
//   [--layers N] [--hidden N] [--intermediate N] [--heads N] [--kv-heads N] [--head-dim N]
//   [--vocab N] [--tied] [--seed S] [--layout plain|stacked|checkpoint]
// Writes a random-weight model folder (config.json + model.safetensors) of any type the
// fixture writer lays out (qwen3 by default; olmo2, phi, granite, ...). The family's other
// required keys get small valid values. "--layout checkpoint" writes the layout of the
// family's own checkpoints that its weight sanitizing accepts (Mistral3's combined FP8 folder;
// the routed-expert families' experts one tensor per expert).
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/lm/ModelFolderWriter.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: lm-make-model FOLDER [--type T] [--bits B] [--group G] [--mode M] [--bfloat16]"
                 " [--layers N] [--hidden N]"
                 " [--intermediate N] [--heads N] [--kv-heads N] [--head-dim N] [--vocab N] [--tied] [--seed S]"
                 " [--layout plain|stacked|checkpoint]\n";
    return 2;
  }
  lm::fixtures::TinyModelSpec spec;
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + a);
        return argv[++i];
      };
      if (a == "--type") {
        spec.modelType = next();
      } else if (a == "--bits") {
        spec.quantizationBits = std::stoi(next());
      } else if (a == "--mode") {
        spec.quantizationMode = mx::quantizationModeFromString(next());
      } else if (a == "--bfloat16") {
        spec.bfloat16 = true;
      } else if (a == "--group") {
        spec.quantizationGroupSize = std::stoi(next());
      } else if (a == "--layers") {
        spec.hiddenLayers = std::stoi(next());
      } else if (a == "--hidden") {
        spec.hiddenSize = std::stoi(next());
      } else if (a == "--intermediate") {
        spec.intermediateSize = std::stoi(next());
      } else if (a == "--heads") {
        spec.attentionHeads = std::stoi(next());
      } else if (a == "--kv-heads") {
        spec.kvHeads = std::stoi(next());
      } else if (a == "--head-dim") {
        spec.headDim = std::stoi(next());
      } else if (a == "--vocab") {
        spec.vocabularySize = std::stoi(next());
      } else if (a == "--tied") {
        spec.tieWordEmbeddings = true;
      } else if (a == "--seed") {
        spec.seed = std::stoull(next());
      } else if (a == "--layout") {
        const std::string layout = next();
        if (layout != "plain" && layout != "stacked" && layout != "checkpoint") {
          throw std::invalid_argument("unknown layout " + layout);
        }
        spec.checkpointLayout = layout == "checkpoint";
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
    lm::fixtures::writeModelFolder(argv[1], spec);
  } catch (const std::exception& e) {
    std::cerr << "lm-make-model: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
