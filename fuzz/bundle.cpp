// A whole compiled bundle: model.mil, weights/weight.bin and metadata.json, separated by
// "====" lines, loaded as the speech models are (coremldata.bin comes from the bundle
// writer).

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzInput.h"
#include "platform/coreml/MLModel.h"
#include "tools/coreml/BundleWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  static const auto bundle = [] {
    coreml::tools::MilBuilder b;
    b.input("x", "fp32", {1, 4});
    b.op("relu", {{"fp32", {1, 4}, "y"}}, {{"x", "x"}});
    b.output("y");
    b.save(scratch.path() / "B.mlmodelc");
    return scratch.path() / "B.mlmodelc";
  }();
  auto parts = orvek::fuzz::splitParts(data, size, 3);
  scratch.write("B.mlmodelc/model.mil", parts[0]);
  scratch.write("B.mlmodelc/weights/weight.bin", parts[1]);
  scratch.write("B.mlmodelc/metadata.json", parts[2]);
  try {
    coreml::MLModel::load(bundle);
  } catch (const std::exception&) {
  }
  return 0;
}
