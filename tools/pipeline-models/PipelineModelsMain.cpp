// pipeline-models cohere|qwen3|zh-ctc FOLDER [--variant f32|int8] [--packages]
// Writes one of the tiny pipeline model sets (see PipelineModelSets.h) into FOLDER.

#include <cstring>
#include <iostream>
#include <string>

#include "tools/pipeline-models/PipelineModelSets.h"

namespace {
int usage() {
  std::cerr << "usage: pipeline-models cohere|qwen3|zh-ctc FOLDER [--variant f32|int8] [--packages]\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string set = argv[1];
  const std::string folder = argv[2];
  std::string variant = "f32";
  bool packages = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--variant" && i + 1 < argc) variant = argv[++i];
    else if (a == "--packages") packages = true;
    else return usage();
  }
  if (variant != "f32" && variant != "int8") return usage();
  if ((packages || variant != "f32") && set != "qwen3") return usage();  // only the Qwen3-ASR set has both
  try {
    if (set == "cohere") kelmora::tools::CohereFixture::write(folder);
    else if (set == "qwen3") kelmora::tools::Qwen3Fixture::write(folder, variant == "int8", packages);
    else if (set == "zh-ctc") kelmora::tools::ZhCtcFixture::write(folder);
    else return usage();
  } catch (const std::exception& e) {
    std::cerr << "pipeline-models: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
