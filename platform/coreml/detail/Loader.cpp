// Opens a bundle folder: the program ("model.mil" + weight files) or, for tests, a scripted
// function; reads "metadata.json" for the public description; builds the runtime.

#include <cctype>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/ScriptedModel.h"
#include "platform/coreml/detail/Constants.h"
#include "platform/coreml/detail/ModelFile.h"
#include "platform/coreml/detail/ModelRuntime.h"
#include "platform/coreml/detail/Program.h"
#include "platform/coreml/mil/Ast.h"

namespace coreml::detail {

namespace {

// Shifting by 20 turns the figures into MiB, so a program may take 512 MiB and the metadata 16
// MiB.
constexpr std::uintmax_t kMaxProgramBytes = std::uintmax_t{512} << 20;
constexpr std::uintmax_t kMaxMetadataBytes = std::uintmax_t{16} << 20;

// Reads a whole file in one go. The size is compared with the cap before the string is allocated,
// so an oversized file costs no memory. A file that cannot be opened, or that shrank after the
// size was taken, fails the read and is reported as a malformed bundle; an empty file gives an
// empty string.
std::string readFileCapped(const std::filesystem::path& path, std::uintmax_t cap, const std::string& bundle) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw MLModelError::malformedBundle(bundle, "cannot read " + path.filename().string());
  if (size > cap) throw MLModelError::malformedBundle(bundle, path.filename().string() + " is too large");
  std::ifstream in(path, std::ios::binary);
  std::string s(static_cast<std::size_t>(size), '\0');
  if (!in.read(s.data(), static_cast<std::streamsize>(size)))
    throw MLModelError::malformedBundle(bundle, "cannot read " + path.filename().string());
  return s;
}

// The mutex and the map are function-local statics, so they are built on first use and a static
// initialiser in another source file can already register a function.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// Touch the map only while holding registryMutex(); loading, registering and unregistering all
// follow this.
std::map<std::string, ScriptedFunction>& registry() {
  static std::map<std::string, ScriptedFunction> r;
  return r;
}

// Element types without a public array type give nullopt. Callers treat that differently:
// loadRuntime refuses such an input or state but reports such an output as int32.
std::optional<MLMultiArrayDataType> arrayTypeOf(mil::DType t) {
  switch (t) {
    case mil::DType::F16: return MLMultiArrayDataType::float16;
    case mil::DType::F32: return MLMultiArrayDataType::float32;
    case mil::DType::F64: return MLMultiArrayDataType::float64;
    case mil::DType::I32: return MLMultiArrayDataType::int32;
    case mil::DType::I8: return MLMultiArrayDataType::int8;
    default: return std::nullopt;
  }
}

// The match is exact and case-sensitive. An unknown name gives nullopt, not an error, and the
// scripted path of loadRuntime then falls back to float32.
std::optional<MLMultiArrayDataType> arrayTypeFromName(const std::string& n) {
  if (n == "Float32") return MLMultiArrayDataType::float32;
  if (n == "Float16") return MLMultiArrayDataType::float16;
  if (n == "Double" || n == "Float64") return MLMultiArrayDataType::float64;
  if (n == "Int32") return MLMultiArrayDataType::int32;
  if (n == "Int8") return MLMultiArrayDataType::int8;
  return std::nullopt;
}

// A JSON list of integers, given as a list or as a string holding one.
std::vector<std::int64_t> intList(const nlohmann::json& j) {
  // The string "[1, 80]" and the list [1, 80] give the same result. A parse error here is thrown
  // as an exception that readMetadata turns into a malformed-bundle error.
  nlohmann::json v = j.is_string() ? nlohmann::json::parse(j.get<std::string>()) : j;
  std::vector<std::int64_t> out;
  if (!v.is_array()) throw std::runtime_error("expected a list of integers");
  for (const auto& x : v) {
    // A number written as 2.0 is refused too, because JSON stores it as a float.
    if (!x.is_number_integer()) throw std::runtime_error("expected a list of integers");
    out.push_back(x.get<std::int64_t>());
  }
  return out;
}

// One input, output or state as the metadata lists it. Fields left empty mean the metadata did not
// say, and loadRuntime then uses what the program declares. If both ranges and enumerated are
// filled, ranges win there.
struct SchemaEntry {
  std::string name;
  std::string type;
  std::optional<MLMultiArrayDataType> dataType;
  std::vector<std::int64_t> shape;
  bool isOptional = false;
  std::vector<MLSizeRange> ranges;
  std::vector<std::vector<std::int64_t>> enumerated;
};

struct Metadata {
  std::map<std::string, SchemaEntry> inputs, outputs, states;
  std::vector<std::string> inputOrder, outputOrder, stateOrder;
  std::string defaultFunctionName;
  MLModelMetadata model;
};

// A missing metadata.json is not an error: the empty result makes loadRuntime rely on the program
// alone. Once the file exists, anything wrong in its structure is rethrown as one malformed-bundle
// error prefixed with the file name.
Metadata readMetadata(const std::filesystem::path& bundle, const std::string& name) {
  Metadata m;
  const auto path = bundle / "metadata.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return m;
  const std::string text = readFileCapped(path, kMaxMetadataBytes, name);
  try {
    auto j = nlohmann::json::parse(text);
    // The description may be wrapped in a list, of which only the first element counts; an empty
    // list acts like a missing file. The element is copied before the old list is released, so
    // assigning j from its own child works.
    if (j.is_array()) {
      if (j.empty()) return m;
      j = j[0];
    }
    if (!j.is_object()) throw std::runtime_error("not an object");
    // An absent key or a value that is not a string reads as an empty string. For
    // defaultFunctionName, empty later means "main".
    auto str = [&](const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string(); };
    m.model.author = str("author");
    m.model.description = str("shortDescription");
    m.model.versionString = str("version");
    m.model.license = str("license");
    m.defaultFunctionName = str("defaultFunctionName");
    if (j.contains("userDefinedMetadata") && j["userDefinedMetadata"].is_object())
      for (const auto& [k, v] : j["userDefinedMetadata"].items())
        if (v.is_string()) m.model.creatorDefined[k] = v.get<std::string>();
    // Reads one schema list into a map for lookup by name. An absent key leaves the map empty,
    // while a key that holds something other than a list is an error.
    auto schema = [&](const char* key, std::map<std::string, SchemaEntry>& out, std::vector<std::string>& order) {
      if (!j.contains(key)) return;
      if (!j[key].is_array()) throw std::runtime_error(std::string(key) + " is not a list");
      for (const auto& e : j[key]) {
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string())
          throw std::runtime_error(std::string(key) + " holds an entry without a name");
        SchemaEntry s;
        s.name = e["name"].get<std::string>();
        if (e.contains("type") && e["type"].is_string()) s.type = e["type"].get<std::string>();
        if (e.contains("dataType") && e["dataType"].is_string()) s.dataType = arrayTypeFromName(e["dataType"].get<std::string>());
        if (e.contains("shape")) s.shape = intList(e["shape"]);
        // The flag is the text "1"; other text, or a JSON value that is not a string, leaves the
        // entry required.
        if (e.contains("isOptional") && e["isOptional"].is_string()) s.isOptional = e["isOptional"].get<std::string>() == "1";
        if (e.contains("shapeRange")) {
          // Like the shapes, the ranges may come as JSON text inside a string. "[[1, 4], [80,
          // 80]]" gives the ranges 1 to 4 and 80 to 80, one per dimension.
          nlohmann::json r = e["shapeRange"].is_string() ? nlohmann::json::parse(e["shapeRange"].get<std::string>()) : e["shapeRange"];
          if (!r.is_array()) throw std::runtime_error("shapeRange of " + s.name + " is not a list");
          for (const auto& pair : r) {
            const auto v = intList(pair);
            if (v.size() != 2) throw std::runtime_error("shapeRange of " + s.name + " needs [lower, upper] pairs");
            s.ranges.push_back({v[0], v[1]});
          }
        }
        if (e.contains("enumeratedShapes")) {
          nlohmann::json r = e["enumeratedShapes"].is_string() ? nlohmann::json::parse(e["enumeratedShapes"].get<std::string>()) : e["enumeratedShapes"];
          if (!r.is_array()) throw std::runtime_error("enumeratedShapes of " + s.name + " is not a list");
          for (const auto& shape : r) s.enumerated.push_back(intList(shape));
        }
        for (auto d : s.shape)
          if (d < 0 || d > (std::int64_t{1} << 32)) throw std::runtime_error("shape of " + s.name + " is out of range");
        order.push_back(s.name);
        // std::move is only a cast here, so s.name is still intact when the key is looked up. A
        // later entry of the same name replaces the earlier one.
        out[s.name] = std::move(s);
      }
    };
    schema("inputSchema", m.inputs, m.inputOrder);
    schema("outputSchema", m.outputs, m.outputOrder);
    schema("stateSchema", m.states, m.stateOrder);
  } catch (const std::exception& e) {
    throw MLModelError::malformedBundle(name, std::string("metadata.json: ") + e.what());
  }
  return m;
}

// Ranges and default shapes from a function's FlexibleShapeInformation attribute.
void readFlexibleShapes(const mil::Function& f, std::map<std::string, std::vector<std::int64_t>>& defaults,
                        std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>>& ranges) {
  // Without the attribute both maps stay empty, and the caller falls back to the metadata or to
  // the declared dimensions.
  auto it = f.attributes.find("FlexibleShapeInformation");
  if (it == f.attributes.end()) return;
  using L = mil::Literal;
  std::vector<const L*> entries;
  const L& top = it->second.payload;
  // ((("DefaultShapes", {...}), ("RangeDims", {...}))) or a single entry.
  std::function<void(const L&)> collect = [&](const L& l) {
    if (l.kind != L::Kind::Tuple) return;
    // A pair of a string and a dictionary is an entry; any other tuple is searched item by item,
    // so the depth of nesting around the entries does not matter. The pointers refer into f, which
    // outlives them.
    if (l.items.size() == 2 && l.items[0].kind == L::Kind::String && l.items[1].kind == L::Kind::Dict) {
      entries.push_back(&l);
      return;
    }
    for (const auto& x : l.items) collect(x);
  };
  collect(top);
  // Items that are not integers are dropped without an error. The result then comes out shorter,
  // and the length checks on pairs and ranks discard it.
  auto ints = [](const L& l) {
    std::vector<std::int64_t> v;
    for (const auto& x : l.items)
      if (x.kind == L::Kind::Integer) v.push_back(x.integer);
    return v;
  };
  for (const L* e : entries) {
    const std::string& kind = e->items[0].text;
    const auto& dict = e->items[1].items;
    // A dictionary literal keeps keys and values alternately, key0, value0, key1, value1, hence
    // the step of two. Testing k + 1 skips a last key that has no value.
    for (std::size_t k = 0; k + 1 < dict.size(); k += 2) {
      if (dict[k].kind != L::Kind::String) continue;
      const std::string& input = dict[k].text;
      if (kind == "DefaultShapes") {
        defaults[input] = ints(dict[k + 1]);
      } else if (kind == "RangeDims") {
        std::vector<std::pair<std::int64_t, std::int64_t>> r;
        for (const auto& pair : dict[k + 1].items) {
          const auto v = ints(pair);
          if (v.size() == 2) r.emplace_back(v[0], v[1]);
        }
        ranges[input] = std::move(r);
      }
    }
  }
}

// Leaves the shape constraint at its default; loadRuntime fills it in afterwards for the inputs of
// a program.
MLFeatureDescription arrayDescription(const std::string& name, MLMultiArrayDataType type, std::vector<std::int64_t> shape) {
  MLFeatureDescription d;
  d.name = name;
  d.type = MLFeatureType::multiArray;
  MLMultiArrayConstraint c;
  c.shape = std::move(shape);
  c.dataType = type;
  d.multiArrayConstraint = std::move(c);
  return d;
}

// Lets a registered function stand behind the same interface as a planned program. It holds its
// own copy of the function, so unregistering the name does not affect a runtime that is already
// loaded.
class ScriptedRuntime : public ModelRuntime {
 public:
  explicit ScriptedRuntime(ScriptedFunction f) : f_(std::move(f)) {}
  std::map<std::string, MLFeatureValue> predict(const MLFeatureProvider& inputs, MLState* state,
                                                std::map<std::string, std::shared_ptr<MLMultiArray>>*,
                                                const MLPredictionOptions& options) const override {
    auto out = f_(inputs, state);
    for (auto& [name, value] : out) {
      auto b = options.outputBackings.find(name);
      const auto& array = value.multiArrayValue();
      // Nothing is copied when the caller gave no backing for this output, when the output is not
      // an array, or when the function already returned the backing itself.
      if (b == options.outputBackings.end() || !b->second || !array || array == b->second) continue;
      if (b->second->shape() != array->shape())
        throw MLModelError::outputBackingMismatch(name, "shape differs from the output's");
      // The values travel through a temporary float buffer of count() elements, and the shapes
      // were compared first so that both arrays hold the same number.
      std::vector<float> tmp(static_cast<std::size_t>(array->count()));
      array->copyTo(tmp.data());
      b->second->copyFrom(tmp.data());
      // Done last, because array may refer into the value replaced here. The caller then gets back
      // its own backing array.
      value = MLFeatureValue(b->second);
    }
    return out;
  }

 private:
  ScriptedFunction f_;
};

}  // namespace

// Fills description as it goes and returns the runtime. The metadata is read first because both
// the scripted and the program branch draw on it. After an exception, description may be partly
// filled.
std::unique_ptr<ModelRuntime> loadRuntime(const std::filesystem::path& bundle, const MLModelConfiguration& configuration,
                                          MLModelDescription& description) {
  const std::string name = bundle.string();
  std::error_code ec;
  const Metadata meta = readMetadata(bundle, name);
  description.metadata = meta.model;
  const auto milPath = bundle / "model.mil";
  const auto scriptPath = bundle / "scripted-function.txt";

  // A bundle that has a model.mil never takes the scripted path, even if a script file lies next
  // to it.
  if (!std::filesystem::exists(milPath, ec) && std::filesystem::is_regular_file(scriptPath, ec)) {
    // The file holds just the registered name. Trailing white space is trimmed below, so a final
    // newline does not spoil the lookup.
    std::string fname = readFileCapped(scriptPath, 4096, name);
    while (!fname.empty() && std::isspace(static_cast<unsigned char>(fname.back()))) fname.pop_back();
    ScriptedFunction f;
    {
      std::lock_guard<std::mutex> lock(registryMutex());
      auto it = registry().find(fname);
      if (it == registry().end()) throw MLModelError::unregisteredScriptedFunction(name, fname);
      // Copied under the lock, so the runtime needs neither the lock nor the registry afterwards.
      f = it->second;
    }
    auto fill = [](const std::map<std::string, SchemaEntry>& from, std::map<std::string, MLFeatureDescription>& to,
                   bool state) {
      for (const auto& [n, e] : from) {
        auto d = arrayDescription(n, e.dataType.value_or(MLMultiArrayDataType::float32), e.shape);
        d.isOptional = e.isOptional;
        if (state) {
          d.type = MLFeatureType::state;
          // The element type is taken from the array constraint before that constraint is dropped;
          // swapping the two lines would read an empty optional.
          d.stateConstraint = MLStateConstraint{e.shape, d.multiArrayConstraint->dataType};
          d.multiArrayConstraint.reset();
        }
        to[n] = std::move(d);
      }
    };
    fill(meta.inputs, description.inputDescriptionsByName, false);
    fill(meta.outputs, description.outputDescriptionsByName, false);
    fill(meta.states, description.stateDescriptionsByName, true);
    return std::make_unique<ScriptedRuntime>(std::move(f));
  }

  if (!std::filesystem::is_regular_file(milPath, ec)) {
    // Another kind of model: the first word of coremldata.bin names its type; pipelines keep
    // their sub-models in numbered folders, neural networks their graph in espresso files.
    std::uint32_t typeField = 0;
    std::ifstream archive(bundle / "coremldata.bin", std::ios::binary);
    // A failed read may have left some bytes in the field, so it is set back to zero, which stands
    // for no known type.
    if (!archive.read(reinterpret_cast<char*>(&typeField), 4)) typeField = 0;
    // 502 is the ML program itself. Its name is blanked so that such a bundle, unless a probe
    // below matches, is reported as lacking model.mil and not as an unsupported type.
    std::string type = typeField == 502 ? std::string() : modelTypeName(typeField);
    if (type.empty() && std::filesystem::is_directory(bundle / "model0", ec)) type = "pipeline";
    if (type.empty() && std::filesystem::exists(bundle / "model.espresso.net", ec)) type = "neuralNetwork";
    if (!type.empty()) throw MLModelError::unsupportedModelType("Model bundle " + name, modelTypeKind(type), type);
    throw MLModelError::malformedBundle(name, "no model.mil");
  }
  const std::string text = readFileCapped(milPath, kMaxProgramBytes, name);
  mil::Program program;
  try {
    program = mil::parseProgram(text);
  } catch (const mil::ParseError& e) {
    throw MLModelError::malformedBundle(name, "model.mil line " + std::to_string(e.line) + ": " + e.message);
  }
  // The caller's choice comes first, then the default named in the metadata, then "main".
  std::string fn = configuration.functionName.value_or(meta.defaultFunctionName.empty() ? "main" : meta.defaultFunctionName);
  const mil::Function* function = nullptr;
  for (const auto& f : program.functions)
    if (f.name == fn) function = &f;
  if (function == nullptr) throw MLModelError::functionNotFound(name, fn);

  ConstantReader constants(bundle);
  auto planned = std::make_unique<PlannedProgram>(*function, constants, name);

  std::map<std::string, std::vector<std::int64_t>> defaults;
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;
  readFlexibleShapes(*function, defaults, ranges);

  for (const auto& port : planned->inputs()) {
    const auto type = arrayTypeOf(port.type.dtype);
    if (!type) throw MLModelError::malformedBundle(name, std::string("input '") + port.name + "' has element type " +
                                                             mil::dtypeName(port.type.dtype) + ", which a caller cannot pass");
    const std::size_t rank = port.type.shape.size();
    auto m = meta.inputs.find(port.name);
    // The default shape comes from the program's DefaultShapes, else from the metadata, else from
    // the declared type. A candidate whose rank differs from the declared one is ignored.
    std::vector<std::int64_t> shape = port.type.shape;
    if (defaults.count(port.name) && defaults[port.name].size() == rank) shape = defaults[port.name];
    else if (m != meta.inputs.end() && m->second.shape.size() == rank) shape = m->second.shape;
    MLFeatureDescription d = arrayDescription(port.name, *type, shape);
    auto& c = d.multiArrayConstraint->shapeConstraint;
    std::vector<std::pair<std::int64_t, std::int64_t>> r;
    // Size limits are sought in a fixed order: RangeDims in the program, ranges in the metadata,
    // enumerated shapes, and last the unknown dimensions of the type. The first three are also
    // passed to the planned program, so that it and the description hold the same limits.
    if (ranges.count(port.name) && ranges[port.name].size() == rank) {
      r = ranges[port.name];
    } else if (m != meta.inputs.end() && m->second.ranges.size() == rank) {
      for (const auto& s : m->second.ranges) r.emplace_back(s.lowerBound, s.upperBound);
    }
    if (!r.empty()) {
      c.type = MLMultiArrayShapeConstraintType::range;
      for (const auto& [lo, hi] : r) c.sizeRangeForDimension.push_back({lo, hi});
      planned->setInputRanges(port.name, r);
    } else if (m != meta.inputs.end() && !m->second.enumerated.empty()) {
      c.type = MLMultiArrayShapeConstraintType::enumerated;
      c.enumeratedShapes = m->second.enumerated;
      planned->setEnumeratedShapes(port.name, m->second.enumerated);
    } else {
      bool flexible = false;
      for (auto dd : port.type.shape) flexible = flexible || dd < 0;
      // With no limits listed, a declared shape of [-1, 80] gives the ranges {1, -1} and {80, 80}.
      // A fully known shape gets no constraint.
      if (flexible) {
        c.type = MLMultiArrayShapeConstraintType::range;
        for (auto dd : port.type.shape) c.sizeRangeForDimension.push_back(dd < 0 ? MLSizeRange{1, -1} : MLSizeRange{dd, dd});
      }
    }
    // Removes negative sizes from the public shape: under a range constraint [-1, 80] becomes [1,
    // 80], otherwise the unknown size is shown as 0.
    for (auto& dd : d.multiArrayConstraint->shape)
      if (dd < 0) dd = c.type == MLMultiArrayShapeConstraintType::range && !c.sizeRangeForDimension.empty() ? 1 : 0;
    d.isOptional = m != meta.inputs.end() && m->second.isOptional;
    description.inputDescriptionsByName[port.name] = std::move(d);
  }
  for (const auto& port : planned->states()) {
    const auto type = arrayTypeOf(port.type.dtype);
    if (!type) throw MLModelError::malformedBundle(name, "state '" + port.name + "' has an unsupported element type");
    MLFeatureDescription d;
    d.name = port.name;
    d.type = MLFeatureType::state;
    d.stateConstraint = MLStateConstraint{port.type.shape, *type};
    description.stateDescriptionsByName[port.name] = std::move(d);
  }
  for (const auto& port : planned->outputs()) {
    // Kept optional on purpose of the fallback below: an output type without a public counterpart
    // is described as int32 and does not stop the load.
    auto type = arrayTypeOf(port.type.dtype);
    auto m = meta.outputs.find(port.name);
    std::vector<std::int64_t> shape = port.type.shape;
    if (m != meta.outputs.end() && m->second.shape.size() == shape.size()) shape = m->second.shape;
    // An output size that is not known in advance is shown as 0.
    for (auto& dd : shape)
      if (dd < 0) dd = 0;
    description.outputDescriptionsByName[port.name] =
        arrayDescription(port.name, type.value_or(MLMultiArrayDataType::int32), shape);
  }
  return planned;
}

}  // namespace coreml::detail

namespace coreml {

// Registering a name again replaces the function for later loads; runtimes already built keep the
// old one.
void registerScriptedFunction(const std::string& name, ScriptedFunction function) {
  std::lock_guard<std::mutex> lock(detail::registryMutex());
  detail::registry()[name] = std::move(function);
}

// Removing a name that is not registered does nothing.
void unregisterScriptedFunction(const std::string& name) {
  std::lock_guard<std::mutex> lock(detail::registryMutex());
  detail::registry().erase(name);
}

}  // namespace coreml
