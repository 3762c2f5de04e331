#pragma once
// Decodes a model file ("model.mlmodel", the protobuf message CoreML.Specification.Model)
// holding an ML program: the program becomes the parsed form of mil/Ast.h (ready to print as
// "model.mil"), the ModelDescription the features below.
//
// Everything is checked while decoding: lengths and varints (Protobuf.h), nesting depth, known
// enum values, ranks against their dimensions, element counts of immediate values against
// their types, identifiers that the text grammar can carry, opsets, and that every name an
// operation binds is defined before it. Failures throw proto::ProtoError; a model that is not
// an ML program throws UnsupportedModelType.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreml/detail/Protobuf.h"
#include "platform/coreml/mil/Ast.h"
#include "platform/coreml/mil/Printer.h"

namespace coreml::detail {

struct UnsupportedModelType : std::runtime_error {
  UnsupportedModelType(std::uint32_t field, std::string name, std::string kind)
      : std::runtime_error(name), field(field), name(std::move(name)), kind(std::move(kind)) {}
  std::uint32_t field;
  std::string name;  // the Model member, e.g. "neuralNetwork"
  std::string kind;  // words for it, e.g. "a neural network"
};

struct FeatureInfo {
  enum class Kind { multiArray, image, state, int64, real, string, dictionary, sequence };
  std::string name;
  std::string shortDescription;
  Kind kind = Kind::multiArray;
  std::string dataType;  // metadata spelling ("Float32", "Float16", "Int32", "Double", "Int8"); empty if none
  std::vector<std::int64_t> shape;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // inclusive; upper -1 = unbounded
  std::vector<std::vector<std::int64_t>> enumerated;
  bool isOptional = false;
};

struct FunctionInfo {
  std::string name;
  std::vector<FeatureInfo> inputs, outputs, states;
};

// A weight-file reference of the program, to be checked against the file.
struct BlobReference {
  std::string fileName;  // as written, "@model_path/weights/<file>"
  std::uint64_t offset = 0;
  mil::Type type;
  std::string where;     // "function 'main', op 'w'"
};

struct ModelFile {
  std::int32_t specificationVersion = 0;
  std::string description;  // the ModelDescription message, as stored
  std::vector<FeatureInfo> inputs, outputs, states;
  std::vector<FunctionInfo> functions;
  std::string defaultFunctionName;
  std::string shortDescription, versionString, author, license;
  std::map<std::string, std::string> userDefined;
  mil::Program program;
  mil::TextDialect dialect = mil::TextDialect::program13;
  std::vector<BlobReference> blobs;
};

ModelFile decodeModelFile(std::string_view bytes);

// The Model member name of a model-type field number ("neuralNetwork" for 500), or empty.
std::string modelTypeName(std::uint32_t field);
// Words for a model type named by its member name ("a neural network"), or "an unknown".
std::string modelTypeKind(const std::string& name);

}  // namespace coreml::detail
