#pragma once
// Writes uncompiled ML Program packages (".mlpackage" folders) as coremltools saves them:
// "Manifest.json", "Data/com.apple.CoreML/model.mlmodel" (the protobuf message Model with
// the program's MIL.proto messages and its ModelDescription) and the weight files under
// "Data/com.apple.CoreML/weights/". The program comes as "model.mil" text in either dialect
// and is turned into messages through the runtime's parser, so any program the bundle writer
// writes (or any bundle the runtime reads) can be written as a package too.
//
//   coreml::tools::MilBuilder b;  ...
//   b.savePackage(dir / "Tiny.mlpackage");              // or:
//   coreml::tools::packageFromBundle(dir / "Tiny.mlmodelc", dir / "Tiny.mlpackage");

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace coreml::tools {

struct PackageFeature {
  std::string name;
  std::string dataType;  // "Float32", "Float16", "Int32", "Double", "Int8"
  std::vector<std::int64_t> shape;  // -1 where flexible (written as the range's lower bound, or 1)
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // shapeRange, inclusive, upper -1 = unbounded
  std::vector<std::vector<std::int64_t>> enumerated;           // enumeratedShapes
  bool isOptional = false;
};

struct PackageContents {
  std::string programText;
  std::vector<PackageFeature> inputs, outputs, states;
  std::map<std::string, std::string> userDefined;
  // Weight files by name (as in "@model_path/weights/<name>"): contents, or a file to copy.
  std::map<std::string, std::vector<std::uint8_t>> weightBytes;
  std::map<std::string, std::filesystem::path> weightFiles;
};

// The bytes of "model.mlmodel" for the contents (throws std::runtime_error when the program
// text does not parse).
std::string encodeModelFile(const PackageContents& contents);
void writePackage(const std::filesystem::path& package, const PackageContents& contents);
// Reads a compiled bundle (model.mil, coremldata.bin's description or metadata.json, weights/)
// and writes the same program as a package.
void packageFromBundle(const std::filesystem::path& bundle, const std::filesystem::path& package);

}  // namespace coreml::tools
