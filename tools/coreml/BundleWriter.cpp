/*
 * Builds a Core ML program as text, one statement at a time, and saves it as a compiled bundle or
 * as a package. Callers declare inputs and states, add constants and operations in the order in
 * which they must run, name the outputs and then call save or savePackage. Larger constants go
 * into a weight buffer, and the program text refers to them by byte offset. The builder also
 * remembers the type and shape of what it declares, from which the feature descriptions and the
 * metadata are made. A separate function writes those same descriptions for a bundle that holds no
 * program, just the name of a scripted function.
 */
#include "tools/coreml/BundleWriter.h"

#include "tools/coreml/PackageWriter.h"
#include "tools/coreml/ProtoWriter.h"
#include "tools/coreml/WriterSupport.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace coreml::tools {

namespace {

using detail::arrayTypeCode;
using detail::toHalf;
using detail::writeBytes;

// Gives the number that addBlob stores in a blob record for the element type. A name that is not
// in the table gives 0 instead of an error, unlike bitsOf.
std::uint32_t typeCode(const std::string& n) {
  static const std::map<std::string, std::uint32_t> codes = {
      {"fp16", 1}, {"fp32", 2}, {"uint8", 3}, {"int8", 4}, {"bf16", 5}, {"int16", 6}, {"uint16", 7}, {"int4", 8},
      {"uint1", 9}, {"uint2", 10}, {"uint4", 11}, {"uint3", 12}, {"uint6", 13}, {"int32", 14}, {"uint32", 15}};
  auto it = codes.find(n);
  return it == codes.end() ? 0 : it->second;
}

// Gives the width of one stored element; encode uses it to choose between bit packing and whole
// bytes. Throws for a type without a stored form, such as bool.
int bitsOf(const std::string& n) {
  static const std::map<std::string, int> bits = {
      {"fp16", 16}, {"fp32", 32}, {"uint8", 8}, {"int8", 8}, {"bf16", 16}, {"int16", 16}, {"uint16", 16}, {"int4", 4},
      {"uint1", 1}, {"uint2", 2}, {"uint4", 4}, {"uint3", 3}, {"uint6", 6}, {"int32", 32}, {"uint32", 32}};
  auto it = bits.find(n);
  if (it == bits.end()) throw std::invalid_argument("no stored form for " + n);
  return it->second;
}

// Hexadecimal notation keeps every bit of the double, where a short decimal form could round it:
// 0.5 becomes 0x1p-1. NaN and the infinities are spelled out first, so that their text does not
// depend on the printf of the platform.
std::string hexFloat(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// A negative dimension means an unknown size and is written as a question mark: {1, -1, 80} gives
// "[1, ?, 80]".
std::string dimsText(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
  }
  return s + "]";
}

// Translates a type name of the program text into the one used in feature descriptions. Names
// without a translation pass through unchanged.
std::string metaType(const std::string& dtype) {
  if (dtype == "fp16") return "Float16";
  if (dtype == "fp32") return "Float32";
  if (dtype == "int32") return "Int32";
  if (dtype == "fp64") return "Double";
  if (dtype == "int8") return "Int8";
  return dtype;
}

// The ModelDescription inside coremldata.bin.
using proto::field;
using proto::varint;
// Builds the nested protobuf messages from the inside out, because each enclosing field needs the
// finished bytes of its content: the array first, then the type around it, then the named feature.
std::string featureDescription(const std::string& name, const std::string& dataType, const std::vector<std::int64_t>& shape,
                               bool state) {
  std::string array, packed;
  // A description needs a concrete size, so an unknown dimension is stored as 1: the shape {1, -1}
  // becomes the two bytes 01 01.
  for (auto d : shape) varint(packed, static_cast<std::uint64_t>(d < 0 ? 1 : d));
  field(array, 1, packed);
  // A protobuf tag is the field number shifted left by three plus the wire type. This is field 2
  // with wire type 0, a varint, and the type code follows as its value.
  varint(array, 2 << 3);
  varint(array, static_cast<std::uint64_t>(arrayTypeCode(dataType)));
  std::string type;
  // A state wraps its array in one more message and is stored under another field number than a
  // plain array.
  if (state) {
    std::string st;
    field(st, 1, array);
    field(type, 8, st);
  } else {
    field(type, 5, array);
  }
  std::string fd;
  field(fd, 1, name);
  field(fd, 3, type);
  return fd;
}

using Feature = MilBuilder::Feature;

// Writes coremldata.bin: a header, the length of the description, the description and a trailer.
// The inputs list may also hold states; the state flag of each feature picks its field number.
void writeCompiledDescription(const std::filesystem::path& bundle, const std::vector<Feature>& inputs,
                              const std::vector<Feature>& outputs, int specificationVersion) {
  std::string desc;
  for (const auto& f : inputs) field(desc, f.state ? 13 : 1, featureDescription(f.name, f.dataType, f.shape, f.state));
  for (const auto& f : outputs) field(desc, 10, featureDescription(f.name, f.dataType, f.shape, false));
  std::string bin;
  // These helpers append the integers in the byte order of the host.
  auto u32 = [&](std::uint32_t v) { bin.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](std::uint64_t v) { bin.append(reinterpret_cast<const char*>(&v), 8); };
  u32(502);
  u32(5);
  bin.append(20, '\0');
  // The length of the string that follows; "generic" has seven characters, so the two must change
  // together.
  u64(7);
  bin += "generic";
  u32(static_cast<std::uint32_t>(specificationVersion));
  // The parts so far take 4 + 4 + 20 + 8 + 7 + 4 = 47 bytes. Zeros fill the header up to 75, so
  // the length of the description lies at offset 75 and its first byte at offset 83.
  bin.resize(0x4B, '\0');
  u64(desc.size());
  bin += desc;
  u64(502);
  u64(0);
  writeBytes(bundle / "coremldata.bin", bin);
}

// Makes the metadata entry for one feature. A Float32 feature of shape {1, -1} gets the shape "[1,
// 1]", the formatted type "MultiArray (Float32 1 × 1)" and the flexibility flag "1". The ordered
// JSON type keeps the keys in the order in which they are set here.
nlohmann::ordered_json schemaEntry(const Feature& f, const std::map<std::string, std::string>& extras) {
  nlohmann::ordered_json e;
  std::string shape = "[", formatted = "MultiArray (" + f.dataType;
  bool flexible = false;
  for (std::size_t i = 0; i < f.shape.size(); ++i) {
    const auto d = f.shape[i] < 0 ? 1 : f.shape[i];
    flexible = flexible || f.shape[i] < 0;
    shape += (i ? ", " : "") + std::to_string(d);
    formatted += (i ? " \xC3\x97 " : " ") + std::to_string(d);
  }
  shape += "]";
  formatted += ")";
  e["hasShapeFlexibility"] = flexible ? "1" : "0";
  e["isOptional"] = "0";
  e["dataType"] = f.dataType;
  e["formattedType"] = f.state ? "State (" + formatted + ")" : formatted;
  e["shortDescription"] = "";
  e["shape"] = shape;
  e["name"] = f.name;
  e["type"] = f.state ? "State" : "MultiArray";
  // The extras come last so that they can replace a default set above, for example isOptional, as
  // well as add new keys.
  for (const auto& [k, v] : extras) e[k] = v;
  return e;
}

// Writes metadata.json. The extras are looked up by feature name and applied to inputs alone;
// outputs and states get plain entries.
void writeMetadata(const std::filesystem::path& bundle, const std::vector<Feature>& inputs,
                   const std::vector<Feature>& outputs, const std::vector<Feature>& states, int specificationVersion,
                   const std::map<std::string, int>& histogram,
                   const std::map<std::string, std::map<std::string, std::string>>& extras) {
  nlohmann::ordered_json m;
  m["metadataOutputVersion"] = "3.0";
  m["storagePrecision"] = "Mixed (Float16, Float32)";
  m["outputSchema"] = nlohmann::ordered_json::array();
  for (const auto& f : outputs) m["outputSchema"].push_back(schemaEntry(f, {}));
  m["modelParameters"] = nlohmann::ordered_json::array();
  m["specificationVersion"] = specificationVersion;
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  for (const auto& [k, v] : histogram) h[k] = v;
  m["mlProgramOperationTypeHistogram"] = h;
  m["computePrecision"] = "Mixed (Float16, Float32, Int32)";
  m["isUpdatable"] = "0";
  m["availability"] = {{"macOS", "15.0"}, {"iOS", "18.0"}};
  m["modelType"] = {{"name", "MLModelType_mlProgram"}};
  m["userDefinedMetadata"] = {{"com.github.apple.coremltools.version", "8.3.0"}};
  m["inputSchema"] = nlohmann::ordered_json::array();
  for (const auto& f : inputs) {
    auto it = extras.find(f.name);
    m["inputSchema"].push_back(schemaEntry(f, it == extras.end() ? std::map<std::string, std::string>{} : it->second));
  }
  // The key is left out altogether when there are no states, instead of holding an empty list.
  if (!states.empty()) {
    m["stateSchema"] = nlohmann::ordered_json::array();
    for (const auto& f : states) m["stateSchema"].push_back(schemaEntry(f, {}));
  }
  m["generatedClassName"] = "Model";
  m["method"] = "predict";
  // The file holds a list with a single model object in it, not the bare object.
  nlohmann::ordered_json top = nlohmann::ordered_json::array();
  top.push_back(m);
  writeBytes(bundle / "metadata.json", top.dump(2));
}

// Every opset other than the four listed gives 10, which covers ios26 but also any misspelled
// name.
int specificationVersionOf(const std::string& opset) {
  if (opset == "ios15") return 6;
  if (opset == "ios16") return 7;
  if (opset == "ios17") return 8;
  if (opset == "ios18") return 9;
  return 10;
}

// Drops the underscores and capitalizes the letter after each: "reduce_mean" becomes
// "Ios18.reduceMean".
std::string histogramKey(const std::string& op) {
  std::string s = "Ios18.";
  bool up = false;
  for (char c : op) {
    if (c == '_') {
      up = true;
      continue;
    }
    s += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return s;
}

}  // namespace

// Starts the weight buffer with a 64-byte file header: the blob count in bytes 0 to 3, zero for
// now and kept up to date by addBlob, and the version in bytes 4 to 7. The other bytes stay zero.
MilBuilder::MilBuilder(Dialect dialect, std::string opset, std::string functionName)
    : dialect_(dialect), opset_(std::move(opset)), function_(std::move(functionName)) {
  weights_.assign(64, 0);
  const std::uint32_t version = 2;
  std::memcpy(weights_.data() + 4, &version, 4);
}

// The dialects differ in how they write scalars: program13 uses the bare name, as in int32, and
// the other form is a tensor without dimensions, tensor<int32, []>. The literal helpers go through
// here so that their scalars follow the dialect.
std::string MilBuilder::scalarType(const std::string& dtype) const {
  return dialect_ == Dialect::program13 ? dtype : "tensor<" + dtype + ", []>";
}

// An empty shape means a scalar, not an empty tensor.
std::string MilBuilder::type(const std::string& dtype, const std::vector<std::int64_t>& shape) const {
  if (shape.empty()) return scalarType(dtype);
  return "tensor<" + dtype + ", " + dimsText(shape) + ">";
}

std::string MilBuilder::intLiteral(std::int64_t v, const std::string& dtype) const {
  return scalarType(dtype) + "(" + std::to_string(v) + ")";
}
std::string MilBuilder::floatLiteral(double v, const std::string& dtype) const {
  return scalarType(dtype) + "(" + hexFloat(v) + ")";
}
std::string MilBuilder::boolLiteral(bool v) const { return scalarType("bool") + (v ? "(true)" : "(false)"); }
std::string MilBuilder::stringLiteral(const std::string& v) const { return scalarType("string") + "(\"" + v + "\")"; }

// Writes a one-dimensional list together with its length: {2, 3} becomes "tensor<int32, [2]>([2,
// 3])".
std::string MilBuilder::intsLiteral(const std::vector<std::int64_t>& v) const {
  std::string s = "tensor<int32, [" + std::to_string(v.size()) + "]>([";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "])";
}

std::string MilBuilder::boolsLiteral(const std::vector<bool>& v) const {
  std::string s = "tensor<bool, [" + std::to_string(v.size()) + "]>([";
  for (std::size_t i = 0; i < v.size(); ++i) s += std::string(i ? ", " : "") + (v[i] ? "true" : "false");
  return s + "])";
}

void MilBuilder::input(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape) {
  params_.push_back({name, dtype, shape, false});
}

void MilBuilder::state(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape) {
  params_.push_back({name, dtype, shape, true});
}

// The value is inserted as it stands, so it must already be literal text, such as the result of
// one of the literal helpers.
void MilBuilder::functionAttribute(const std::string& name, const std::string& valueText) {
  functionAttributes_.push_back(name + " = " + valueText);
}

// Turns the values into the bytes stored in the weight file. Types under 8 bits are packed without
// gaps, lowest bit first; the others are written one after another in the byte order of the host.
std::vector<std::uint8_t> MilBuilder::encode(const std::string& dtype, const std::vector<double>& values) {
  std::vector<std::uint8_t> out;
  auto put = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  const int bits = bitsOf(dtype);
  if (bits < 8) {
    // Rounds up to whole bytes: three uint3 values need 9 bits and so 2 bytes. The zero fill
    // matters, because the loop only ever sets bits.
    out.assign((values.size() * static_cast<std::size_t>(bits) + 7) / 8, 0);
    for (std::size_t k = 0; k < values.size(); ++k) {
      // The cast to a signed integer comes first so that negative values keep their two's
      // complement bits under the mask: -3 as int4 becomes 13, binary 1101.
      const auto v = static_cast<std::uint32_t>(static_cast<std::int64_t>(values[k])) & ((1u << bits) - 1);
      for (int b = 0; b < bits; ++b) {
        // The position of the bit in the whole stream. With 3-bit values, the value at index 2
        // uses bits 6, 7 and 8 and so crosses from byte 0 into byte 1. The uint4 values 1 and 2
        // share one byte, 0x21.
        const std::size_t s = k * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
        if (v & (1u << b)) out[s / 8] = static_cast<std::uint8_t>(out[s / 8] | (1u << (s % 8)));
      }
    }
    return out;
  }
  // A type can have a width in bitsOf and still have no branch here; bf16 is one and ends in the
  // exception.
  for (double v : values) {
    if (dtype == "fp16") { const auto h = toHalf(static_cast<float>(v)); put(&h, 2); }
    else if (dtype == "fp32") { const auto f = static_cast<float>(v); put(&f, 4); }
    else if (dtype == "int8") { const auto x = static_cast<std::int8_t>(v); put(&x, 1); }
    else if (dtype == "uint8") { const auto x = static_cast<std::uint8_t>(v); put(&x, 1); }
    else if (dtype == "int16") { const auto x = static_cast<std::int16_t>(v); put(&x, 2); }
    else if (dtype == "uint16") { const auto x = static_cast<std::uint16_t>(v); put(&x, 2); }
    else if (dtype == "int32") { const auto x = static_cast<std::int32_t>(v); put(&x, 4); }
    else if (dtype == "uint32") { const auto x = static_cast<std::uint32_t>(v); put(&x, 4); }
    else throw std::invalid_argument("cannot encode " + dtype);
  }
  return out;
}

// Appends a 64-byte record header and then the data, and returns the offset of the header, not of
// the data; the program text must refer to that offset. A first blob of 40 bytes gets its record
// at 64 and its data at 128, ends at 168 and is padded to 192, where the next record begins.
std::uint64_t MilBuilder::addBlob(std::uint32_t code, const std::vector<std::uint8_t>& bytes, std::uint64_t paddingBits) {
  const std::uint64_t record = (weights_.size() + 63) / 64 * 64;
  weights_.resize(record + 64, 0);
  const std::uint32_t sentinel = 0xDEADBEEFu;
  // The size is the number of real bytes, without the padding added below, and the data offset
  // counts from the start of the file.
  const std::uint64_t size = bytes.size(), data = record + 64;
  std::memcpy(weights_.data() + record, &sentinel, 4);
  std::memcpy(weights_.data() + record + 4, &code, 4);
  std::memcpy(weights_.data() + record + 8, &size, 8);
  std::memcpy(weights_.data() + record + 16, &data, 8);
  std::memcpy(weights_.data() + record + 24, &paddingBits, 8);
  weights_.insert(weights_.end(), bytes.begin(), bytes.end());
  // Padding keeps the next record, and thus its data, on a multiple of 64.
  weights_.resize((weights_.size() + 63) / 64 * 64, 0);
  ++blobCount_;
  // The count in the file header is renewed with every blob, so the buffer is a complete file at
  // any moment and saving needs no closing step.
  std::memcpy(weights_.data(), &blobCount_, 4);
  return record;
}

// The path must match the place where save writes the weights, and the file name must match the
// key that savePackage uses.
std::string MilBuilder::blobRef(std::uint64_t offset) const {
  return "BLOBFILE(path = " + stringLiteral("@model_path/weights/weight.bin") + ", offset = " +
         scalarType("uint64") + "(" + std::to_string(offset) + "))";
}

// Each call adds a new record, even for bytes that are already stored. The caller supplies bytes
// already encoded for dtype, along with the count of padding bits to record.
std::string MilBuilder::blobLiteral(const std::string& dtype, const std::vector<std::int64_t>& shape,
                                    const std::vector<std::uint8_t>& bytes, std::uint64_t paddingBits) {
  const std::uint64_t offset = addBlob(typeCode(dtype), bytes, paddingBits);
  return type(dtype, shape) + "(" + blobRef(offset) + ")";
}

// Declares a constant and returns its name for use as an argument. The values come in row-major
// order, and their number must equal the product of the dimensions; for an empty shape that
// product is 1, so a scalar needs exactly one value.
std::string MilBuilder::constant(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape,
                                 const std::vector<double>& values) {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  if (static_cast<std::int64_t>(values.size()) != n) throw std::invalid_argument("constant " + name + ": wrong value count");
  const bool ios18 = opset_ == "ios18" || opset_ == "ios26";
  // The wider integer types go to the weight file only under ios18 and ios26. An int32 constant of
  // 20 values is therefore written inline under ios17 but stored as a blob under ios18.
  const bool blobType = dtype == "fp16" || dtype == "fp32" || dtype == "int8" || dtype == "uint8" ||
                        (ios18 && (dtype == "int16" || dtype == "uint16" || dtype == "int32" || dtype == "uint32"));
  std::string value;
  // Fewer than ten values stay inline in the program text, whatever their type.
  if (blobType && n >= 10) {
    value = blobLiteral(dtype, shape, encode(dtype, values));
  } else {
    const bool isFloat = dtype == "fp16" || dtype == "fp32" || dtype == "fp64";
    auto item = [&](double v) {
      if (dtype == "bool") return std::string(v != 0 ? "true" : "false");
      return isFloat ? hexFloat(v) : std::to_string(static_cast<std::int64_t>(v));
    };
    if (shape.empty()) {
      value = type(dtype, shape) + "(" + item(values[0]) + ")";
    } else {
      // Nested brackets, one level per dimension.
      std::size_t k = 0;
      // The counter k is shared by all levels and moves on once per element, so the values are
      // used in row-major order: shape {2, 2} with 1 to 4 gives [[1, 2], [3, 4]]. A std::function
      // is used because the lambda must call itself by name.
      std::function<std::string(std::size_t)> nest = [&](std::size_t d) -> std::string {
        std::string s = "[";
        for (std::int64_t i = 0; i < shape[d]; ++i) {
          if (i) s += ", ";
          s += d + 1 == shape.size() ? item(values[k++]) : nest(d + 1);
        }
        return s + "]";
      };
      value = type(dtype, shape) + "(" + nest(0) + ")";
    }
  }
  statements_.push_back(type(dtype, shape) + " " + name + " = const()[name = " + stringLiteral(name) + ", val = " + value + "];");
  // Recorded so that features can describe the constant if it is named as an output.
  declared_[name] = {dtype, shape, name};
  return name;
}

// The values pass through double on their way to constant, which is exact for everything in the
// int32 range.
std::string MilBuilder::constInts(const std::string& name, const std::vector<std::int64_t>& values) {
  return constant(name, "int32", {static_cast<std::int64_t>(values.size())},
                  std::vector<double>(values.begin(), values.end()));
}
std::string MilBuilder::constInt(const std::string& name, std::int64_t value) {
  return constant(name, "int32", {}, {static_cast<double>(value)});
}
std::string MilBuilder::constFloat(const std::string& name, double value, const std::string& dtype) {
  return constant(name, dtype, {}, {value});
}
std::string MilBuilder::constBool(const std::string& name, bool value) { return constant(name, "bool", {}, {value ? 1.0 : 0.0}); }
std::string MilBuilder::constBools(const std::string& name, const std::vector<bool>& values) {
  std::vector<double> v;
  for (bool b : values) v.push_back(b ? 1.0 : 0.0);
  return constant(name, "bool", {static_cast<std::int64_t>(values.size())}, v);
}
// Writes its statement directly, because constant takes numbers as values. The name is not
// recorded in declared_, so features cannot describe it as an output.
std::string MilBuilder::constString(const std::string& name, const std::string& value) {
  statements_.push_back(scalarType("string") + " " + name + " = const()[name = " + stringLiteral(name) +
                        ", val = " + stringLiteral(value) + "];");
  return name;
}

// Appends one operation. Argument and attribute values are inserted as text, so each must be a
// declared name or a finished literal. The outputs are recorded with their type and shape for
// features.
void MilBuilder::op(const std::string& type_, const std::vector<OutputDecl>& outputs,
                    const std::vector<std::pair<std::string, std::string>>& arguments,
                    const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::string s;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    s += (i ? ", " : "") + type(outputs[i].dtype, outputs[i].shape) + " " + outputs[i].name;
    declared_[outputs[i].name] = outputs[i];
  }
  if (!outputs.empty()) s += " = ";
  s += type_ + "(";
  for (std::size_t i = 0; i < arguments.size(); ++i) s += (i ? ", " : "") + arguments[i].first + " = " + arguments[i].second;
  s += ")[";
  std::vector<std::pair<std::string, std::string>> attrs = attributes;
  // The counter gives each operation its own name. It is added before the sort so that it takes
  // its alphabetical place among the other attributes.
  attrs.emplace_back("name", stringLiteral("op_" + std::to_string(opCounter_++)));
  std::sort(attrs.begin(), attrs.end());
  for (std::size_t i = 0; i < attrs.size(); ++i) s += (i ? ", " : "") + attrs[i].first + " = " + attrs[i].second;
  s += "];";
  statements_.push_back(s);
  // Operations whose name begins with constexpr_ are left out of the histogram in the metadata, as
  // are constants, which do not pass through here.
  if (type_.rfind("constexpr_", 0) != 0) ++histogram_[histogramKey(type_)];
}

// Stores the name alone; its type is looked up when saving, so the output may be named before the
// statement that defines it. The order of the calls is the order of the results.
void MilBuilder::output(const std::string& name) { outputs_.push_back(name); }
// The text goes into the program unexamined: its operations are not counted in the histogram and
// its results are not recorded for features.
void MilBuilder::rawStatement(const std::string& text) { statements_.push_back(text); }

// Assembles the text from the collected parts without changing the builder, so it can be called
// again after more statements have been added.
std::string MilBuilder::programText() const {
  std::string s = dialect_ == Dialect::program13 ? "program(1.3)\n" : "program(1.0)\n";
  const std::string str = scalarType("string");
  s += "[buildInfo = dict<" + str + ", " + str + ">({{\"coremlc-component-MIL\", \"3405.2.1\"}, {\"coremltools-version\", \"8.3.0\"}})]\n{\n";
  // Sorts a copy by name for the function signature; params_ itself keeps the order of
  // declaration, which features passes on to the descriptions.
  std::vector<Port> sorted = params_;
  std::sort(sorted.begin(), sorted.end(), [](const Port& a, const Port& b) { return a.name < b.name; });
  s += "    func " + function_ + "<" + opset_ + ">(";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto t = type(sorted[i].dtype, sorted[i].shape);
    s += (i ? ", " : "") + (sorted[i].isState ? "state<" + t + ">" : t) + " " + sorted[i].name;
  }
  s += ")";
  if (!functionAttributes_.empty()) {
    s += " [";
    for (std::size_t i = 0; i < functionAttributes_.size(); ++i) s += (i ? ", " : "") + functionAttributes_[i];
    s += "]";
  }
  s += " {\n";
  for (const auto& st : statements_) s += "            " + st + "\n";
  s += "        } -> (";
  for (std::size_t i = 0; i < outputs_.size(); ++i) s += (i ? ", " : "") + outputs_[i];
  s += ");\n}";
  return s;
}

// Appends to the three lists, so callers start with empty ones. Inputs and states are split by
// their flag, and the types are translated for the descriptions.
void MilBuilder::features(std::vector<Feature>& inputs, std::vector<Feature>& outputs, std::vector<Feature>& states) const {
  for (const auto& p : params_) (p.isState ? states : inputs).push_back({p.name, metaType(p.dtype), p.shape, p.isState});
  for (const auto& o : outputs_) {
    auto it = declared_.find(o);
    if (it != declared_.end()) {
      outputs.push_back({o, metaType(it->second.dtype), it->second.shape, false});
    } else {
      // An output that no statement declared may be a parameter returned directly; it then takes
      // the type and shape of that parameter.
      for (const auto& p : params_)
        if (p.name == o) outputs.push_back({o, metaType(p.dtype), p.shape, false});
    }
  }
}

// Hands the same program text and weights as save to the package writer. The schema extras, which
// are strings meant for the metadata, are turned back into structured values here.
void MilBuilder::savePackage(const std::filesystem::path& package, const SaveOptions& options) const {
  std::vector<Feature> inputs, outputs, states;
  features(inputs, outputs, states);
  PackageContents c;
  c.programText = programText();
  c.weightBytes["weight.bin"] = weights_;
  c.userDefined["com.github.apple.coremltools.version"] = "8.3.0";
  auto convert = [&](const std::vector<Feature>& from, std::vector<PackageFeature>& to) {
    for (const auto& f : from) {
      PackageFeature p{f.name, f.dataType, f.shape, {}, {}, false};
      auto it = options.inputSchemaExtras.find(f.name);
      if (it != options.inputSchemaExtras.end()) {
        for (const auto& [k, v] : it->second) {
          if (k == "isOptional") p.isOptional = v == "1";
          if (k != "shapeRange" && k != "enumeratedShapes") continue;
          // The text is a JSON list of lists whose meaning depends on the key. "[[1, 1], [1,
          // 3000]]" as shapeRange gives a lowest and a highest size for each of two dimensions; as
          // enumeratedShapes it gives two complete shapes. Text that is not valid JSON makes the
          // parser throw, and at() throws for a range with fewer than two numbers.
          for (const auto& item : nlohmann::json::parse(v)) {
            std::vector<std::int64_t> dims = item.get<std::vector<std::int64_t>>();
            if (k == "shapeRange") p.ranges.emplace_back(dims.at(0), dims.at(1));
            else p.enumerated.push_back(std::move(dims));
          }
        }
      }
      to.push_back(std::move(p));
    }
  };
  convert(inputs, c.inputs);
  convert(outputs, c.outputs);
  convert(states, c.states);
  writePackage(package, c);
}

// Writes the bundle folder. Creating the weights folder first also creates the bundle itself,
// which the files written next need. The weight file is written even without blobs and then holds
// just the 64-byte header.
void MilBuilder::save(const std::filesystem::path& bundle, const SaveOptions& options) const {
  std::filesystem::create_directories(bundle / "weights");
  writeBytes(bundle / "model.mil", programText());
  writeBytes(bundle / "weights" / "weight.bin", std::string(weights_.begin(), weights_.end()));
  std::vector<Feature> inputs, outputs, states;
  features(inputs, outputs, states);
  const int specificationVersion = specificationVersionOf(opset_);
  if (options.writeMetadata) writeMetadata(bundle, inputs, outputs, states, specificationVersion, histogram_, options.inputSchemaExtras);
  if (options.writeCompiledDescription) {
    // The compiled description takes states and inputs in one list and tells them apart by their
    // flag, while the metadata above takes them separately.
    std::vector<Feature> all = inputs;
    all.insert(all.end(), states.begin(), states.end());
    writeCompiledDescription(bundle, all, outputs, specificationVersion);
  }
}

// Writes both descriptions without a choice, with the specification version 9 that ios18 also
// gives and an empty operation histogram. The data types are copied without translation, so
// callers must pass the description names, such as Float32, and not fp32.
void writeScriptedBundle(const std::filesystem::path& bundle, const std::string& functionName,
                         const std::vector<ScriptedFeature>& inputs, const std::vector<ScriptedFeature>& outputs,
                         const std::vector<ScriptedFeature>& states) {
  std::filesystem::create_directories(bundle);
  writeBytes(bundle / "scripted-function.txt", functionName + "\n");
  auto conv = [](const std::vector<ScriptedFeature>& v, bool state) {
    std::vector<Feature> out;
    for (const auto& f : v) out.push_back({f.name, f.dataType, f.shape, state});
    return out;
  };
  const auto in = conv(inputs, false), out = conv(outputs, false), st = conv(states, true);
  writeMetadata(bundle, in, out, st, 9, {}, {});
  std::vector<Feature> all = in;
  all.insert(all.end(), st.begin(), st.end());
  writeCompiledDescription(bundle, all, out, 9);
}

}  // namespace coreml::tools
