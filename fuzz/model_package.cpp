// An uncompiled ML Program package: Manifest.json, Data/com.apple.CoreML/model.mlmodel and its
// weights/weight.bin, separated by "====" lines, compiled as the model loaders compile a
// downloaded package, and the compiled bundle then loaded.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>

#include "fuzz/FuzzInput.h"
#include "platform/coreml/MLModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  const auto package = scratch.path() / "P.mlpackage";
  std::error_code ignored;
  std::filesystem::remove_all(package, ignored);
  auto parts = orvek::fuzz::splitParts(data, size, 3);
  scratch.write("P.mlpackage/Manifest.json", parts[0]);
  scratch.write("P.mlpackage/Data/com.apple.CoreML/model.mlmodel", parts[1]);
  scratch.write("P.mlpackage/Data/com.apple.CoreML/weights/weight.bin", parts[2]);
  try {
    const auto bundle = coreml::MLModel::compileModel(package);
    try {
      coreml::MLModel::load(bundle);
    } catch (const std::exception&) {
    }
    std::filesystem::remove_all(bundle.parent_path(), ignored);
  } catch (const std::exception&) {
  }
  return 0;
}
