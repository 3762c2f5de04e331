/*
 * Turns MIL text, feature descriptions and weights into an uncompiled model package, either from
 * contents given by the caller or from an existing compiled bundle. The text is parsed into a
 * syntax tree, and small functions then encode that tree as protobuf from the inside out: each
 * builds the bytes of one message in a string, which its caller embeds as a field. The field
 * numbers are the wire format, so changing one makes the model unreadable. The package writer
 * stores the encoded model beside its weights and adds a manifest that points to both.
 */
#include "tools/coreml/PackageWriter.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/coreml/mil/Ast.h"
#include "tools/coreml/ProtoWriter.h"
#include "tools/coreml/WriterSupport.h"

namespace coreml::tools {

namespace {

namespace fs = std::filesystem;
using coreml::mil::DType;
using coreml::mil::Literal;
using proto::field;
using proto::mapEntry;
using proto::varintField;
using detail::arrayTypeCode;
using detail::toHalf;
using detail::writeBytes;

// Fixed item identifiers: published packages use UUID strings, compared as opaque text.
constexpr const char* kModelFileId = "5D7E1C2A-8B3F-4E6D-9A0B-1C2D3E4F5A6B";
constexpr const char* kWeightsId = "9F8E7D6C-5B4A-4938-8271-6A5B4C3D2E1F";

// These are wire values of the model format, not positions in DType, so reordering the enum is
// harmless but renumbering here is not. The switch has no default, which lets a compiler warn
// about a type that is not handled.
std::uint64_t dataTypeCode(DType t) {
  switch (t) {
    case DType::Bool: return 1;
    case DType::String: return 2;
    case DType::F16: return 10;
    case DType::F32: return 11;
    case DType::F64: return 12;
    case DType::BF16: return 13;
    case DType::I8: return 21;
    case DType::I16: return 22;
    case DType::I32: return 23;
    case DType::I64: return 24;
    case DType::I4: return 25;
    case DType::U8: return 31;
    case DType::U16: return 32;
    case DType::U32: return 33;
    case DType::U64: return 34;
    case DType::U4: return 35;
    case DType::U2: return 36;
    case DType::U1: return 37;
    case DType::U6: return 38;
    case DType::U3: return 39;
  }
  return 0;
}

// The results must keep seven characters and a single final digit: specificationVersion reads the
// digit at index 6, and program compares the names as strings. For "ios18" the digit is 8, so the
// version is 8 - 5 + 6 = 9.
std::string specOpset(const std::string& textOpset) {
  if (textOpset == "ios15") return "CoreML5";
  if (textOpset == "ios16") return "CoreML6";
  if (textOpset == "ios17") return "CoreML7";
  if (textOpset == "ios18") return "CoreML8";
  if (textOpset == "ios26") return "CoreML9";
  throw std::runtime_error("no model-file opset for '" + textOpset + "'");
}

// CoreML5 -> 6 ... CoreML9 -> 10 (9 for a program without functions).
int specificationVersion(const std::string& opset) { return opset.size() == 7 ? opset[6] - '5' + 6 : 9; }

// A negative size becomes the unknown dimension; zero and above are written as constants.
std::string dimension(std::int64_t d) {
  std::string inner, dim;
  if (d < 0) {
    field(dim, 2, "");  // unknown {}
  } else {
    varintField(inner, 1, static_cast<std::uint64_t>(d));
    field(dim, 1, inner);
  }
  return dim;
}

// The outer field number tells the reader which kind follows: 1 tensor, 2 list, 3 tuple, 4 dict, 5
// state. Containers recurse into their element types. A tensor [1, ?] of fp16 becomes data type
// 10, rank 2 and two dimensions, while a scalar has neither rank nor dimensions.
std::string valueType(const mil::Type& t) {
  std::string body, out;
  switch (t.kind) {
    case mil::Type::Kind::Tensor:
      varintField(body, 1, dataTypeCode(t.dtype));
      if (!t.shape.empty()) varintField(body, 2, t.shape.size());
      for (auto d : t.shape) field(body, 3, dimension(d));
      field(out, 1, body);
      return out;
    case mil::Type::Kind::List:
      field(body, 1, valueType(t.elements.at(0)));
      // A list keeps its length in shape[0]; without one the length is written as unknown.
      field(body, 2, dimension(t.shape.empty() ? -1 : t.shape[0]));
      field(out, 2, body);
      return out;
    case mil::Type::Kind::Tuple:
      for (const auto& e : t.elements) field(body, 1, valueType(e));
      field(out, 3, body);
      return out;
    case mil::Type::Kind::Dict:
      field(body, 1, valueType(t.elements.at(0)));
      field(body, 2, valueType(t.elements.at(1)));
      field(out, 4, body);
      return out;
    case mil::Type::Kind::State:
      field(body, 1, valueType(t.elements.at(0)));
      field(out, 5, body);
      return out;
  }
  return out;
}

// Flattens nested literals in reading order, so [[1, 2], [3, 4]] yields 1, 2, 3, 4. The pointers
// refer into l, which must outlive the result. Empty literals add nothing.
void leaves(const Literal& l, std::vector<const Literal*>& out) {
  if (l.kind == Literal::Kind::Array || l.kind == Literal::Kind::Tuple) {
    for (const auto& item : l.items) leaves(item, out);
    return;
  }
  if (l.kind != Literal::Kind::Empty) out.push_back(&l);
}

// TensorValue with the member coremltools uses for the element type.
std::string tensorValue(const mil::Type& t, const Literal& payload) {
  std::vector<const Literal*> items;
  leaves(payload, items);
  std::string values, member, out;
  // A literal may be spelled as an integer where a float is needed, or the reverse, so both
  // accessors convert. A float read as an integer loses its fraction.
  auto num = [](const Literal* l) { return l->kind == Literal::Kind::Integer ? static_cast<double>(l->integer) : l->number; };
  auto integer = [](const Literal* l) { return l->kind == Literal::Kind::Float ? static_cast<std::int64_t>(l->number) : l->integer; };
  // Field 7 holds raw bytes and serves the types that have no typed member below.
  int memberField = 7;
  switch (t.dtype) {
    case DType::F32:
      memberField = 1;
      for (auto* l : items) {
        // Floats are copied as they lie in memory, which matches the little-endian wire order on a
        // little-endian host.
        const float f = static_cast<float>(num(l));
        values.append(reinterpret_cast<const char*>(&f), 4);
      }
      break;
    case DType::F64:
      memberField = 6;
      for (auto* l : items) {
        const double d = num(l);
        values.append(reinterpret_cast<const char*>(&d), 8);
      }
      break;
    case DType::I16: case DType::U16: case DType::I32:
      memberField = 2;
      // Protobuf sends a negative int32 sign-extended to 64 bits, hence the chain of casts: -1
      // takes ten bytes. A uint16 such as 65535 stays positive because it fits in an int32.
      for (auto* l : items) proto::varint(values, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(integer(l)))));
      break;
    case DType::I64: case DType::U64:
      memberField = 5;
      for (auto* l : items) proto::varint(values, static_cast<std::uint64_t>(integer(l)));
      break;
    case DType::Bool:
      memberField = 3;
      for (auto* l : items) proto::varint(values, num(l) != 0 ? 1 : 0);
      break;
    case DType::String:
      memberField = 4;
      // Strings cannot be packed, so each is its own entry in member, and the wrapping of values
      // after the switch is skipped for them.
      for (auto* l : items) field(member, 1, l->text);
      break;
    default: {  // raw bytes: fp16, bf16, int8, uint8, uint32, sub-byte types
      const int bits = mil::dtypeBits(t.dtype);
      std::vector<std::uint8_t> bytes;
      // Sub-byte elements are packed without gaps, lowest bit first, and may cross byte
      // boundaries. Two 3-bit values 5 and 3 give 5 + (3 << 3) = 29 in one byte. The mask cuts
      // negative values to their low bits, so a 4-bit -1 is stored as 15.
      if (bits < 8) {
        bytes.assign((items.size() * static_cast<std::size_t>(bits) + 7) / 8, 0);
        for (std::size_t k = 0; k < items.size(); ++k) {
          const auto v = static_cast<std::uint32_t>(integer(items[k])) & ((1u << bits) - 1);
          for (int b = 0; b < bits; ++b) {
            const std::size_t s = k * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
            if (v & (1u << b)) bytes[s / 8] = static_cast<std::uint8_t>(bytes[s / 8] | (1u << (s % 8)));
          }
        }
      } else {
        for (auto* l : items) {
          std::uint64_t u = 0;
          if (t.dtype == DType::F16) {
            u = toHalf(static_cast<float>(num(l)));
          } else if (t.dtype == DType::BF16) {
            // A bf16 is the upper half of a float's bits, so the lower half is cut off without
            // rounding: 1.0 is 0x3F800000 and becomes 0x3F80.
            const float f = static_cast<float>(num(l));
            std::uint32_t w;
            std::memcpy(&w, &f, 4);
            u = w >> 16;
          } else {
            u = static_cast<std::uint64_t>(integer(l));
          }
          // Writes the low byte first: fp16 1.0 is 0x3C00 and is stored as 00 3C.
          for (int b = 0; b < bits / 8; ++b) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
        }
      }
      values.assign(bytes.begin(), bytes.end());
      break;
    }
  }
  if (memberField != 4) field(member, 1, values);
  field(out, memberField, member);
  return out;
}

// Declared early because value() and element() call each other for nested containers.
std::string value(const mil::Value& v);

// An element of a container, typed by the container's element type.
std::string element(const mil::Type& type, const Literal& payload) {
  mil::Value v;
  v.type = type;
  v.payload = payload;
  return value(v);
}

// Writes the type first, then either a reference to a weight file or the immediate content. The
// path and offset of a reference are copied unchanged, so the weight file has to reach the package
// with the same layout.
std::string value(const mil::Value& v) {
  std::string out, body;
  field(out, 2, valueType(v.type));
  if (v.payload.kind == Literal::Kind::Blob) {
    field(body, 1, v.payload.text);
    varintField(body, 2, v.payload.blobOffset);
    field(out, 5, body);
    return out;
  }
  std::string immediate;
  switch (v.type.kind) {
    case mil::Type::Kind::Tensor: field(immediate, 1, tensorValue(v.type, v.payload)); break;
    case mil::Type::Kind::Tuple:
      // When there are more items than element types, the last type is used for the rest. With no
      // types at all, at() throws.
      for (std::size_t k = 0; k < v.payload.items.size(); ++k)
        field(body, 1, element(v.type.elements.at(std::min(k, v.type.elements.size() - 1)), v.payload.items[k]));
      field(immediate, 2, body);
      break;
    case mil::Type::Kind::List:
      for (const auto& item : v.payload.items) field(body, 1, element(v.type.elements.at(0), item));
      field(immediate, 3, body);
      break;
    case mil::Type::Kind::Dict:
      // Keys and values alternate in items, so four items make two pairs.
      for (std::size_t k = 0; k + 1 < v.payload.items.size(); k += 2) {
        std::string kv;
        field(kv, 1, element(v.type.elements.at(0), v.payload.items[k]));
        field(kv, 2, element(v.type.elements.at(1), v.payload.items[k + 1]));
        field(body, 1, kv);
      }
      field(immediate, 4, body);
      break;
    case mil::Type::Kind::State: throw std::runtime_error("a state type cannot hold a value");
  }
  field(out, 3, immediate);
  return out;
}

std::string namedValueType(const mil::Type& t, const std::string& name) {
  std::string out;
  field(out, 1, name);
  field(out, 2, valueType(t));
  return out;
}

// Operations can contain blocks and blocks contain operations, so one of the two must be declared
// ahead.
std::string block(const mil::Block& b);

std::string operation(const mil::Operation& op) {
  std::string out;
  field(out, 1, op.type);
  for (const auto& [name, binding] : op.arguments) {
    std::string argument;
    // A tuple argument has several items, and each is either a literal value or the name of a
    // variable.
    for (const auto& item : binding.items) {
      std::string b;
      if (item.literal) field(b, 2, value(*item.literal));
      else field(b, 1, item.variable);
      field(argument, 1, b);
    }
    field(out, 2, mapEntry(name, argument));
  }
  for (const auto& [type, name] : op.outputs) field(out, 3, namedValueType(type, name));
  for (const auto& nested : op.blocks) field(out, 4, block(nested));
  for (const auto& [name, v] : op.attributes) field(out, 5, mapEntry(name, value(v)));
  return out;
}

std::string block(const mil::Block& b) {
  std::string out;
  for (const auto& [type, name] : b.parameters) field(out, 1, namedValueType(type, name));
  for (const auto& o : b.outputs) field(out, 2, o);
  for (const auto& op : b.operations) field(out, 3, operation(op));
  return out;
}

// Encodes each function and raises highestOpset to the newest opset seen. Plain string comparison
// works because the names differ only in their last digit, and the empty starting string sorts
// below all of them.
std::string program(const mil::Program& p, std::string& highestOpset) {
  std::string out;
  varintField(out, 1, 1);
  for (const auto& f : p.functions) {
    std::string fn;
    for (const auto& [type, name] : f.parameters) field(fn, 1, namedValueType(type, name));
    const std::string opset = specOpset(f.opset);
    if (opset > highestOpset) highestOpset = opset;
    field(fn, 2, opset);
    // The body is stored under the same opset name that the function declares in field 2, so a
    // reader can look it up; the two must stay equal.
    field(fn, 3, mapEntry(opset, block(f.body)));
    for (const auto& [name, v] : f.attributes) field(fn, 4, mapEntry(name, value(v)));
    field(out, 2, mapEntry(f.name, fn));
  }
  for (const auto& [name, v] : p.attributes) field(out, 4, mapEntry(name, value(v)));
  return out;
}

std::string featureDescription(const PackageFeature& f, bool state) {
  std::string array, packed;
  for (std::size_t k = 0; k < f.shape.size(); ++k) {
    std::int64_t d = f.shape[k];
    // The default shape needs concrete sizes, so a flexible dimension takes the lower end of its
    // range, or 1 without a range. Shape [1, -1] with ranges 1 to 1 and 16 to 512 becomes [1, 16].
    if (d < 0) d = k < f.ranges.size() ? f.ranges[k].first : 1;
    proto::varint(packed, static_cast<std::uint64_t>(d));
  }
  field(array, 1, packed);
  varintField(array, 2, static_cast<std::uint64_t>(arrayTypeCode(f.dataType)));
  // Enumerated shapes take precedence: when both kinds of flexibility are given, the ranges are
  // not written.
  if (!f.enumerated.empty()) {
    std::string shapes;
    for (const auto& s : f.enumerated) {
      std::string p, shape;
      for (auto d : s) proto::varint(p, static_cast<std::uint64_t>(d));
      field(shape, 1, p);
      field(shapes, 1, shape);
    }
    field(array, 21, shapes);
  } else if (!f.ranges.empty()) {
    std::string ranges;
    for (const auto& [lo, hi] : f.ranges) {
      std::string r;
      varintField(r, 1, static_cast<std::uint64_t>(lo));
      // A negative upper bound means unbounded; the cast keeps its bits, so it reads back as the
      // same negative number.
      varintField(r, 2, static_cast<std::uint64_t>(hi));
      field(ranges, 1, r);
    }
    field(array, 31, ranges);
  }
  std::string type;
  // A state wraps the array description in one more message and has its own field number in the
  // type.
  if (state) {
    std::string st;
    field(st, 1, array);
    field(type, 8, st);
  } else {
    field(type, 5, array);
  }
  if (f.isOptional) varintField(type, 1000, 1);
  std::string fd;
  field(fd, 1, f.name);
  field(fd, 3, type);
  return fd;
}

// The metadata may hold a list as JSON or as a string containing JSON, such as "[1, 4]", and both
// give the same result.
std::vector<std::int64_t> intList(const nlohmann::json& j) {
  nlohmann::json v = j.is_string() ? nlohmann::json::parse(j.get<std::string>()) : j;
  std::vector<std::int64_t> out;
  for (const auto& x : v) out.push_back(x.get<std::int64_t>());
  return out;
}

// Reads one schema list from the bundle's metadata. Anything but an array yields no features, and
// entries without a data type count as Float32.
std::vector<PackageFeature> features(const nlohmann::json& schema) {
  std::vector<PackageFeature> out;
  if (!schema.is_array()) return out;
  for (const auto& e : schema) {
    PackageFeature f;
    f.name = e.value("name", "");
    f.dataType = e.value("dataType", "Float32");
    if (e.contains("shape")) f.shape = intList(e["shape"]);
    // The flag is expected as a string, so only "1" marks the input as optional.
    f.isOptional = e.value("isOptional", "0") == "1";
    if (e.contains("shapeRange")) {
      nlohmann::json r = e["shapeRange"].is_string() ? nlohmann::json::parse(e["shapeRange"].get<std::string>()) : e["shapeRange"];
      for (const auto& pair : r) {
        // Each range needs a lower and an upper bound; at() throws if one is absent.
        const auto v = intList(pair);
        f.ranges.emplace_back(v.at(0), v.at(1));
      }
    }
    if (e.contains("enumeratedShapes")) {
      nlohmann::json r = e["enumeratedShapes"].is_string() ? nlohmann::json::parse(e["enumeratedShapes"].get<std::string>())
                                                            : e["enumeratedShapes"];
      for (const auto& s : r) f.enumerated.push_back(intList(s));
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::string encodeModelFile(const PackageContents& contents) {
  mil::Program parsed;
  try {
    // The parser's own error type is turned into a runtime_error that carries the line of the
    // program text, so callers handle a single kind of failure.
    parsed = mil::parseProgram(contents.programText);
  } catch (const mil::ParseError& e) {
    throw std::runtime_error("model.mil line " + std::to_string(e.line) + ": " + e.message);
  }
  std::string opset;
  // Has to run before the version is computed below, because it fills opset. With no functions,
  // opset stays empty and the version is 9.
  const std::string prog = program(parsed, opset);
  std::string description;
  // Inputs, outputs and states go into separate repeated fields of the description, numbered 1, 10
  // and 13.
  for (const auto& f : contents.inputs) field(description, 1, featureDescription(f, false));
  for (const auto& f : contents.outputs) field(description, 10, featureDescription(f, false));
  for (const auto& f : contents.states) field(description, 13, featureDescription(f, true));
  std::string metadata;
  for (const auto& [k, v] : contents.userDefined) {
    // Named copies, not the bindings: Clang 14 cannot capture structured bindings.
    field(metadata, 100, [&key = k, &value = v] {
      std::string e;
      field(e, 1, key);
      field(e, 2, value);
      return e;
    }());
  }
  field(description, 100, metadata);
  std::string model;
  varintField(model, 1, static_cast<std::uint64_t>(specificationVersion(opset)));
  field(model, 2, description);
  // The field number also selects the model type: 502 marks an ML Program.
  field(model, 502, prog);
  return model;
}

void writePackage(const fs::path& package, const PackageContents& contents) {
  // Encoding comes before any folder is created, so a program that does not parse leaves nothing
  // on disk.
  const std::string bytes = encodeModelFile(contents);
  const fs::path data = package / "Data" / "com.apple.CoreML";
  // Creates the parent folders too, and the weights folder even when there are no weights, because
  // the manifest lists it in either case.
  fs::create_directories(data / "weights");
  writeBytes(data / "model.mlmodel", bytes);
  for (const auto& [name, bytes] : contents.weightBytes) writeBytes(data / "weights" / name, std::string(bytes.begin(), bytes.end()));
  // Files are copied after the in-memory weights and overwrite them, so a file wins when both use
  // the same name.
  for (const auto& [name, from] : contents.weightFiles)
    fs::copy_file(from, data / "weights" / name, fs::copy_options::overwrite_existing);
  nlohmann::ordered_json m;
  m["fileFormatVersion"] = "1.0.0";
  m["itemInfoEntries"] = nlohmann::ordered_json::object();
  // The paths in these entries are relative to the package's Data folder and must match the
  // folders created above.
  m["itemInfoEntries"][kModelFileId] = {{"author", "com.apple.CoreML"},
                                            {"description", "CoreML Model Specification"},
                                            {"name", "model.mlmodel"},
                                            {"path", "com.apple.CoreML/model.mlmodel"}};
  m["itemInfoEntries"][kWeightsId] = {{"author", "com.apple.CoreML"},
                                      {"description", "CoreML Model Weights"},
                                      {"name", "weights"},
                                      {"path", "com.apple.CoreML/weights"}};
  // Must be the key of the model entry, since this is how a reader tells the model from the
  // weights.
  m["rootModelIdentifier"] = kModelFileId;
  writeBytes(package / "Manifest.json", m.dump(2));
}

// Rebuilds a package from a compiled bundle. The program text is required, while metadata and
// weights are optional: without metadata.json the model is written with no inputs, outputs or
// states in its description.
void packageFromBundle(const fs::path& bundle, const fs::path& package) {
  PackageContents c;
  std::ifstream in(bundle / "model.mil", std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + (bundle / "model.mil").string());
  c.programText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::ifstream meta(bundle / "metadata.json", std::ios::binary);
  if (meta) {
    auto j = nlohmann::json::parse(meta);
    // The metadata is usually an array holding one object; a bare object is accepted as well.
    if (j.is_array() && !j.empty()) j = j[0];
    c.inputs = features(j.value("inputSchema", nlohmann::json::array()));
    c.outputs = features(j.value("outputSchema", nlohmann::json::array()));
    c.states = features(j.value("stateSchema", nlohmann::json::array()));
    if (j.contains("userDefinedMetadata") && j["userDefinedMetadata"].is_object())
      for (const auto& [k, v] : j["userDefinedMetadata"].items())
        if (v.is_string()) c.userDefined[k] = v.get<std::string>();
  }
  // With an error code, a bundle that has no weights folder counts as having no weights instead of
  // throwing. Weights are keyed by file name alone, and subfolders are skipped.
  std::error_code ec;
  if (fs::is_directory(bundle / "weights", ec))
    for (const auto& e : fs::directory_iterator(bundle / "weights"))
      if (e.is_regular_file()) c.weightFiles[e.path().filename().string()] = e.path();
  writePackage(package, c);
}

}  // namespace coreml::tools
