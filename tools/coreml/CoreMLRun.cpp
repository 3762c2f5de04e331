// coreml-run MODEL [NAME=FILE.npy ...] [--out DIR] [--function NAME]
//
// MODEL is a compiled bundle (".mlmodelc") or an uncompiled package (".mlpackage" folder, or
// a bare ".mlmodel" file), which is compiled first into a private temporary folder that is
// removed at exit. Loads the bundle and prints its description (inputs, outputs, states with element
// types, shapes and shape constraints). Given inputs as .npy files (float32, float16, int32),
// it runs one prediction and writes each output as NAME.npy into the --out folder (or prints
// the output shapes without --out). A bundle it cannot load or run exits with status 1 and
// the error on standard error.

#include <cstring>
#include <iostream>
#include <map>

#include "platform/coreml/CoreML.h"
#include "tools/coreml/Npy.h"

using namespace coreml;

namespace {

std::string dims(const std::vector<std::int64_t>& s) {
  std::string out = "[";
  for (std::size_t k = 0; k < s.size(); ++k) out += (k ? ", " : "") + std::to_string(s[k]);
  return out + "]";
}

void describe(const std::string& kind, const MLFeatureDescription& d) {
  std::cout << kind << " " << d.name;
  if (d.multiArrayConstraint) {
    const auto& c = *d.multiArrayConstraint;
    std::cout << " " << toString(c.dataType) << " " << dims(c.shape);
    const auto& sc = c.shapeConstraint;
    if (sc.type == MLMultiArrayShapeConstraintType::range) {
      std::cout << " range";
      for (const auto& r : sc.sizeRangeForDimension)
        std::cout << " " << r.lowerBound << "..." << (r.upperBound < 0 ? std::string() : std::to_string(r.upperBound));
    } else if (sc.type == MLMultiArrayShapeConstraintType::enumerated) {
      std::cout << " enumerated";
      for (const auto& s : sc.enumeratedShapes) std::cout << " " << dims(s);
    }
  }
  if (d.stateConstraint) std::cout << " " << toString(d.stateConstraint->dataType) << " " << dims(d.stateConstraint->bufferShape);
  std::cout << "\n";
}

std::shared_ptr<MLMultiArray> toArray(const tools::NpyArray& a) {
  const auto type = a.descr == "<f4" ? MLMultiArrayDataType::float32
                    : a.descr == "<f2" ? MLMultiArrayDataType::float16
                                       : MLMultiArrayDataType::int32;
  auto array = std::make_shared<MLMultiArray>(a.shape, type);
  std::memcpy(array->dataPointer(), a.data.data(), a.data.size());
  return array;
}

tools::NpyArray fromArray(const MLMultiArray& a) {
  tools::NpyArray n;
  n.shape = a.shape();
  if (a.dataType() == MLMultiArrayDataType::int32 || a.dataType() == MLMultiArrayDataType::int8) {
    n.descr = "<i4";
    std::vector<std::int32_t> v(static_cast<std::size_t>(a.count()));
    a.copyTo(v.data());
    n.data.assign(reinterpret_cast<const std::uint8_t*>(v.data()), reinterpret_cast<const std::uint8_t*>(v.data() + v.size()));
  } else if (a.dataType() == MLMultiArrayDataType::float16 && a.isContiguous()) {
    n.descr = "<f2";
    const auto* p = static_cast<const std::uint8_t*>(a.dataPointer());
    n.data.assign(p, p + a.count() * 2);
  } else {
    n.descr = "<f4";
    std::vector<float> v(static_cast<std::size_t>(a.count()));
    a.copyTo(v.data());
    n.data.assign(reinterpret_cast<const std::uint8_t*>(v.data()), reinterpret_cast<const std::uint8_t*>(v.data() + v.size()));
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: coreml-run MODEL [NAME=FILE.npy ...] [--out DIR] [--function NAME]\n";
    return 2;
  }
  struct CompiledFolder {  // the private folder of a compiled package, removed at exit
    std::filesystem::path folder;
    ~CompiledFolder() {
      std::error_code ec;
      if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
  } compiled;
  try {
    std::filesystem::path bundle = argv[1];
    std::map<std::string, std::filesystem::path> inputs;
    std::optional<std::filesystem::path> outDir;
    MLModelConfiguration configuration;
    for (int k = 2; k < argc; ++k) {
      const std::string arg = argv[k];
      if (arg == "--out" && k + 1 < argc) {
        outDir = argv[++k];
      } else if (arg == "--function" && k + 1 < argc) {
        configuration.functionName = argv[++k];
      } else if (auto eq = arg.find('='); eq != std::string::npos && eq > 0) {
        inputs[arg.substr(0, eq)] = arg.substr(eq + 1);
      } else {
        std::cerr << "coreml-run: unexpected argument '" << arg << "'\n";
        return 2;
      }
    }
    std::error_code ec;
    const bool package = bundle.extension() == ".mlpackage" || std::filesystem::is_regular_file(bundle, ec) ||
                         std::filesystem::exists(bundle / "Manifest.json", ec);
    if (package) {
      bundle = MLModel::compileModel(bundle);
      compiled.folder = bundle.parent_path();
    }
    auto model = MLModel::load(bundle, configuration);
    const auto& d = model->modelDescription();
    for (const auto& [name, f] : d.inputDescriptionsByName) describe("input", f);
    for (const auto& [name, f] : d.stateDescriptionsByName) describe("state", f);
    for (const auto& [name, f] : d.outputDescriptionsByName) describe("output", f);
    if (inputs.empty() && !d.inputDescriptionsByName.empty()) return 0;

    std::map<std::string, MLFeatureValue> features;
    for (const auto& [name, file] : inputs) features.emplace(name, MLFeatureValue(toArray(tools::readNpy(file))));
    MLDictionaryFeatureProvider provider(std::move(features));
    std::unique_ptr<MLFeatureProvider> out;
    if (d.stateDescriptionsByName.empty()) {
      out = model->prediction(provider);
    } else {
      auto state = model->makeState();
      out = model->prediction(provider, *state);
    }
    if (outDir) std::filesystem::create_directories(*outDir);
    for (const auto& name : out->featureNames()) {
      const auto array = out->featureValue(name)->multiArrayValue();
      if (!array) continue;
      std::cout << "result " << name << " " << toString(array->dataType()) << " " << dims(array->shape()) << "\n";
      if (outDir) tools::writeNpy(*outDir / (name + ".npy"), fromArray(*array));
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "coreml-run: " << e.what() << "\n";
    return 1;
  }
}
