#pragma once
// Writes compiled ML Program bundles (".mlmodelc" folders) in the real formats: "model.mil"
// text in either dialect, "weights/weight.bin" (blob storage version 2), "metadata.json" and
// "coremldata.bin". Tests build tiny models with it; benchmarks and later fixtures build
// full-size ones.
//
//   coreml::tools::MilBuilder b(coreml::tools::Dialect::program13, "ios18");
//   b.input("x", "fp32", {1, 4});
//   auto w = b.constant("w", "fp16", {3, 4}, weights);       // 12 values: stored in the blob file
//   b.op("linear", {{"fp32", {1, 3}, "y"}}, {{"x", "x"}, {"weight", w}});
//   b.output("y");
//   b.save(dir / "Tiny.mlmodelc");                   // or b.savePackage(dir / "Tiny.mlpackage")

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace coreml::tools {

enum class Dialect { program10, program13 };

// One declared output of an operation. A dimension of -1 is written as "?".
struct OutputDecl {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::string name;
};

struct SaveOptions {
  bool writeMetadata = true;
  bool writeCompiledDescription = true;  // coremldata.bin
  // Extra keys for inputSchema entries, by input name (for example "shapeRange").
  std::map<std::string, std::map<std::string, std::string>> inputSchemaExtras;
};

class MilBuilder {
 public:
  explicit MilBuilder(Dialect dialect = Dialect::program13, std::string opset = "ios18",
                      std::string functionName = "main");

  // Type and literal text in this builder's dialect.
  std::string type(const std::string& dtype, const std::vector<std::int64_t>& shape) const;
  std::string scalarType(const std::string& dtype) const;
  std::string intLiteral(std::int64_t v, const std::string& dtype = "int32") const;
  std::string floatLiteral(double v, const std::string& dtype = "fp32") const;
  std::string boolLiteral(bool v) const;
  std::string stringLiteral(const std::string& v) const;
  std::string intsLiteral(const std::vector<std::int64_t>& v) const;
  std::string boolsLiteral(const std::vector<bool>& v) const;

  // Function parameters.
  void input(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape);
  void state(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape);
  // A raw function attribute, written as `[name = value]` after the parameters.
  void functionAttribute(const std::string& name, const std::string& valueText);

  // A tensor constant. Blob-eligible types (fp16, fp32, int8, uint8 and, for ios18, int16,
  // uint16, int32, uint32) with 10 or more elements go to the weight file; the rest is inline.
  // Returns the variable name.
  std::string constant(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape,
                       const std::vector<double>& values);
  std::string constInts(const std::string& name, const std::vector<std::int64_t>& values);
  std::string constInt(const std::string& name, std::int64_t value);
  std::string constFloat(const std::string& name, double value, const std::string& dtype = "fp32");
  std::string constBool(const std::string& name, bool value);
  std::string constBools(const std::string& name, const std::vector<bool>& values);
  std::string constString(const std::string& name, const std::string& value);

  // Literal text of a blob-backed tensor of any stored type; `bytes` is the payload as stored
  // (packed for sub-byte types). Used as an argument or attribute value.
  std::string blobLiteral(const std::string& dtype, const std::vector<std::int64_t>& shape,
                          const std::vector<std::uint8_t>& bytes, std::uint64_t paddingBits = 0);
  // Encodes values to the stored bytes of a type (fp16, fp32, int8, uint8, int16, uint16, int32,
  // uint32, int4, uint4, uint1, uint2, uint3, uint6).
  static std::vector<std::uint8_t> encode(const std::string& dtype, const std::vector<double>& values);

  // An operation. Arguments are (parameter, binding text): a variable name, a literal, or
  // "(a, b)" for a tuple. Attributes beyond `name` are (attribute, value text).
  void op(const std::string& type, const std::vector<OutputDecl>& outputs,
          const std::vector<std::pair<std::string, std::string>>& arguments,
          const std::vector<std::pair<std::string, std::string>>& attributes = {});
  void output(const std::string& name);
  // Appends raw statement text to the function body (for malformed-input tests).
  void rawStatement(const std::string& text);

  // A declared input, output or state of the function, as the description files list it.
  struct Feature {
    std::string name, dataType;  // dataType as metadata spells it ("Float32", ...)
    std::vector<std::int64_t> shape;
    bool state = false;
  };

  std::string programText() const;
  const std::vector<std::uint8_t>& weightFile() const { return weights_; }
  void save(const std::filesystem::path& bundle, const SaveOptions& options = {}) const;
  // The same program as an uncompiled package (".mlpackage" folder, see PackageWriter.h);
  // `options.inputSchemaExtras` may give "shapeRange", "enumeratedShapes" and "isOptional".
  void savePackage(const std::filesystem::path& package, const SaveOptions& options = {}) const;

 private:
  struct Port {
    std::string name, dtype;
    std::vector<std::int64_t> shape;
    bool isState = false;
  };
  void features(std::vector<Feature>& inputs, std::vector<Feature>& outputs, std::vector<Feature>& states) const;
  std::uint64_t addBlob(std::uint32_t typeCode, const std::vector<std::uint8_t>& bytes, std::uint64_t paddingBits);
  std::string blobRef(std::uint64_t offset) const;

  Dialect dialect_;
  std::string opset_;
  std::string function_;
  std::vector<Port> params_;
  std::vector<std::string> functionAttributes_;
  std::vector<std::string> statements_;
  std::vector<std::string> outputs_;
  std::map<std::string, OutputDecl> declared_;
  std::map<std::string, int> histogram_;
  std::vector<std::uint8_t> weights_;
  std::uint32_t blobCount_ = 0;
  int opCounter_ = 0;
};

// A bundle that runs a registered scripted function (see platform/coreml/ScriptedModel.h).
struct ScriptedFeature {
  std::string name;
  std::string dataType;  // "Float32", "Float16", "Int32"
  std::vector<std::int64_t> shape;
};
void writeScriptedBundle(const std::filesystem::path& bundle, const std::string& functionName,
                         const std::vector<ScriptedFeature>& inputs, const std::vector<ScriptedFeature>& outputs,
                         const std::vector<ScriptedFeature>& states = {});

}  // namespace coreml::tools
