// An ML Program's model.mil text, loaded (parsed, typed and planned) as the speech models
// are, inside an otherwise well-formed bundle made by the bundle writer.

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
    b.constant("w", "fp32", {4, 4}, std::vector<double>(16, 0.5));
    b.op("linear", {{"fp32", {1, 4}, "y"}}, {{"weight", "w"}, {"x", "x"}});
    b.output("y");
    b.save(scratch.path() / "M.mlmodelc");
    return scratch.path() / "M.mlmodelc";
  }();
  scratch.write("M.mlmodelc/model.mil", data, size);
  try {
    coreml::MLModel::load(bundle);
  } catch (const std::exception&) {
  }
  return 0;
}
