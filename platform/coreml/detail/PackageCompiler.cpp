/*
 * Turns a package or a bare model file into a finished bundle folder. The work runs in two halves:
 * first the files are located, decoded, checked and printed in memory, then a private folder is
 * made and filled, so input that fails a check leaves nothing on disk. The helpers report a bad
 * package by throwing PackageError, mostly without the package's name; compilePackage adds the
 * name and turns it into an MLModelError. Paths are made canonical early, because the later
 * containment tests compare them as plain strings.
 */
#include "platform/coreml/detail/PackageCompiler.h"

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/detail/BlobFile.h"
#include "platform/coreml/detail/Constants.h"
#include "platform/coreml/detail/ModelFile.h"
#include "platform/coreml/mil/Printer.h"

namespace coreml::detail {

namespace {

namespace fs = std::filesystem;

// The file caps are whole multiples of 1 MiB because readCapped prints cap >> 20 in its message: 1
// << 20 is shown as 1 MiB, 512 << 20 as 512 MiB.
constexpr std::uintmax_t kMaxManifestBytes = std::uintmax_t{1} << 20;
constexpr std::uintmax_t kMaxModelFileBytes = std::uintmax_t{512} << 20;
constexpr std::size_t kMaxProgramText = std::size_t{512} << 20;  // what the loader reads
// checkWeights requires this prefix on each reference and keeps it in the names it returns;
// compilePackage cuts the same length off again to get the file name.
constexpr const char* kWeightPrefix = "@model_path/weights/";

// A problem of the package, reported as MLModelError::malformedPackage by compilePackage.
struct PackageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Compares the size with the cap before allocating the string, so an oversized file costs no
// memory. A file that shrinks after the size was taken makes the read fall short and throws; bytes
// appended later are not read. An empty file gives an empty string.
std::string readCapped(const fs::path& path, std::uintmax_t cap, const std::string& what) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw PackageError("cannot read " + what);
  if (size > cap) throw PackageError(what + " is larger than " + std::to_string(cap >> 20) + " MiB");
  std::ifstream in(path, std::ios::binary);
  std::string s(static_cast<std::size_t>(size), '\0');
  if (!in.read(s.data(), static_cast<std::streamsize>(size))) throw PackageError("cannot read " + what);
  return s;
}

// `relative` below `base`, which must resolve (links followed) to a place inside `root`.
fs::path inside(const fs::path& root, const fs::path& base, const std::string& relative, const std::string& what) {
  // An empty path would otherwise resolve to `base` itself.
  if (relative.empty()) throw PackageError(what + " is empty");
  // System calls end a path at the first NUL, so the path opened would differ from the one tested
  // here.
  if (relative.find('\0') != std::string::npos) throw PackageError(what + " holds a NUL character");
  const fs::path rel(relative);
  if (rel.is_absolute() || relative[0] == '/') throw PackageError(what + " '" + relative + "' is absolute");
  // Compares whole components, so a name such as "a..b" passes while "a/../b" is refused, before
  // the file system is touched.
  for (const auto& part : rel)
    if (part == ".." || part == ".") throw PackageError(what + " '" + relative + "' leaves the package");
  std::error_code ec;
  // Follows links and needs the target to exist; a missing file and a loop of links both end up in
  // `ec`.
  const fs::path full = fs::canonical(base / rel, ec);
  if (ec) throw PackageError(what + " '" + relative + "' does not exist");
  // The added slash keeps a sibling out: root "/p/Foo" must not match "/p/Foo2/x". `root` has to
  // be canonical already, or the comparison of strings means nothing.
  const std::string r = root.string() + "/";
  if (full.string().compare(0, r.size(), r) != 0) throw PackageError(what + " '" + relative + "' leads outside the package");
  return full;
}

// What locate found. An empty `weights` is not an error by itself; checkWeights complains once the
// program refers to a weight file.
struct Located {
  fs::path modelFile;  // canonical
  fs::path weights;        // canonical, empty when the package has none
};

// "1.0.0" -> {1, 0, 0}; false when not three dot-separated integers.
bool parseVersion(const std::string& s, int (&v)[3]) {
  std::size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    // Wants at least one digit in each part, so "", "1..0" and "-1.0.0" all fail here.
    if (at >= s.size() || s[at] < '0' || s[at] > '9') return false;
    long n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      n = n * 10 + (s[at++] - '0');
      // Stops long before `n` could overflow, however many digits follow: 1000000 passes, 1000001
      // does not.
      if (n > 1000000) return false;
    }
    v[k] = static_cast<int>(n);
    if (k < 2) {
      if (at >= s.size() || s[at] != '.') return false;
      ++at;
    }
  }
  // Text after the third number fails, as in "1.0.0b"; "1.0" has failed earlier for want of its
  // second dot.
  return at == s.size();
}

// Finds the model file and the weights folder. The kind of error tells the cases apart: a path
// that cannot be resolved is packageNotFound, a folder that looks like a finished bundle is
// alreadyCompiled, and the rest are PackageErrors about the manifest or its items.
Located locate(const fs::path& package, const std::string& shown) {
  std::error_code ec;
  Located where;
  if (fs::is_regular_file(package, ec)) {  // a bare model file
    where.modelFile = fs::canonical(package, ec);
    // Taken from the canonical path: when the argument is a link to a model file, the weights are
    // sought beside the link's target.
    const fs::path beside = where.modelFile.parent_path() / "weights";
    if (fs::is_directory(beside, ec)) where.weights = fs::canonical(beside, ec);
    return where;
  }
  const fs::path root = fs::canonical(package, ec);
  if (ec) throw MLModelError::packageNotFound(shown);
  const fs::path manifestPath = root / "Manifest.json";
  // symlink_status does not follow links, so a dangling Manifest.json link counts as present and
  // gets the error of inside() instead of "no Manifest.json".
  if (!fs::exists(fs::symlink_status(manifestPath, ec))) {
    if (package.extension() == ".mlmodelc" || fs::exists(root / "model.mil", ec) || fs::exists(root / "coremldata.bin", ec))
      throw MLModelError::alreadyCompiled(shown);
    throw PackageError("no Manifest.json");
  }
  const fs::path manifestFile = inside(root, root, "Manifest.json", "Manifest.json");
  if (!fs::is_regular_file(manifestFile, ec)) throw PackageError("Manifest.json is not a file");
  nlohmann::json m;
  // Only JSON errors are caught here; the PackageError of readCapped passes through with its own
  // message.
  try {
    m = nlohmann::json::parse(readCapped(manifestFile, kMaxManifestBytes, "Manifest.json"));
  } catch (const nlohmann::json::exception& e) {
    throw PackageError(std::string("Manifest.json is not valid JSON (") + e.what() + ")");
  }
  if (!m.is_object()) throw PackageError("Manifest.json is not a JSON object");
  // Tests contains() first because operator[] on a const JSON object must not be given a missing
  // key.
  auto text = [&](const nlohmann::json& o, const char* key, const std::string& where) -> std::string {
    if (!o.contains(key) || !o[key].is_string()) throw PackageError(where + " has no string \"" + key + "\"");
    return o[key].get<std::string>();
  };
  const std::string version = text(m, "fileFormatVersion", "Manifest.json");
  int v[3];
  if (!parseVersion(version, v)) throw PackageError("Manifest.json has the file format version '" + version + "'");
  // Refuses everything above 1.0.0, such as 1.0.1, 1.1.0 or 2.0.0; lower versions such as 0.9.0 go
  // on.
  if (v[0] > 1 || (v[0] == 1 && (v[1] > 0 || v[2] > 0)))
    throw PackageError("Manifest.json has the file format version " + version + ", newer than the 1.0.0 this runtime reads");
  if (!m.contains("itemInfoEntries") || !m["itemInfoEntries"].is_object())
    throw PackageError("Manifest.json has no \"itemInfoEntries\" object");
  const auto& items = m["itemInfoEntries"];
  const std::string rootId = text(m, "rootModelIdentifier", "Manifest.json");
  if (!items.contains(rootId)) throw PackageError("Manifest.json names the root item '" + rootId + "', which it does not list");
  // Item paths are relative to Data, but itemPath tests containment against the package root, so a
  // link from Data to another place in the package is accepted.
  const fs::path data = root / "Data";
  auto itemPath = [&](const nlohmann::json& item, const std::string& id) {
    if (!item.is_object()) throw PackageError("Manifest.json item '" + id + "' is not an object");
    return inside(root, data, text(item, "path", "Manifest.json item '" + id + "'"), "Manifest.json item path");
  };
  where.modelFile = itemPath(items[rootId], rootId);
  if (!fs::is_regular_file(where.modelFile, ec)) throw PackageError("the root item of Manifest.json is not a file");
  // An item without a name or author is skipped, not refused. If several items match, the last one
  // visited sets the weights folder.
  for (const auto& [id, item] : items.items()) {
    if (!item.is_object() || !item.contains("name") || !item.contains("author")) continue;
    if (item["name"] == "weights" && item["author"] == "com.apple.CoreML") {
      where.weights = itemPath(item, id);
      if (!fs::is_directory(where.weights, ec)) throw PackageError("the weights item of Manifest.json is not a folder");
    }
  }
  // Without a weights item, falls back to a "weights" folder beside the model file. Here something
  // that is not a folder counts as no weights, while a listed item that is not a folder is an
  // error.
  if (where.weights.empty()) {
    const fs::path beside = where.modelFile.parent_path() / "weights";
    if (fs::exists(beside, ec)) {
      where.weights = inside(root, where.modelFile.parent_path(), "weights", "weights folder");
      if (!fs::is_directory(where.weights, ec)) where.weights.clear();
    }
  }
  return where;
}

// The weight files the program references, checked record by record: file name -> path.
std::map<std::string, fs::path> checkWeights(const ModelFile& mf, const fs::path& weights) {
  // `files` has the full reference as its key and is the result; `open` has the bare file name and
  // keeps each file open, so many references to one file open it once.
  std::map<std::string, fs::path> files;
  std::map<std::string, std::unique_ptr<BlobFile>> open;
  for (const auto& ref : mf.blobs) {
    const std::string& n = ref.fileName;
    // A name shorter than the prefix compares unequal, so the substr below starts within the
    // string.
    if (n.compare(0, std::strlen(kWeightPrefix), kWeightPrefix) != 0)
      throw PackageError(ref.where + ": weight path '" + n + "' is not in @model_path/weights/");
    const std::string file = n.substr(std::strlen(kWeightPrefix));
    // What follows the prefix must be one plain file name: "@model_path/weights/a/b" is refused,
    // since the bundle's weights folder is filled flat.
    if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..")
      throw PackageError(ref.where + ": weight path '" + n + "' is not a file of the weights folder");
    auto it = open.find(file);
    if (it == open.end()) {
      if (weights.empty()) throw PackageError(ref.where + ": weight file '" + file + "' not found (the package has no weights)");
      fs::path path;
      try {
        path = inside(weights.parent_path(), weights, file, "weight file");
        // The weights folder itself is inside the package; the file must be inside the folder.
        const std::string w = weights.string() + "/";
        if (path.string().compare(0, w.size(), w) != 0) throw PackageError("weight file '" + file + "' leads outside the package");
      } catch (const PackageError& e) {
        // Also catches the throw just above, so both path errors gain the operation's location.
        throw PackageError(ref.where + ": " + e.what());
      }
      try {
        it = open.emplace(file, std::make_unique<BlobFile>(path)).first;
      } catch (const std::runtime_error& e) {
        throw PackageError(ref.where + ": " + e.what());
      }
      files[n] = path;
    }
    try {
      // Runs for each reference, even when the file is open already, since offset and type differ
      // from one to the next. Just the exception matters here.
      checkedBlob(*it->second, ref.offset, ref.type);
    } catch (const std::runtime_error& e) {
      throw PackageError(ref.where + ": " + e.what());
    }
  }
  return files;
}

// Closes before testing the stream, so that a failure to flush the last buffered bytes is noticed
// too. A failed open shows up in the same test.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.filename().string());
}

// Lays the header out by hand. The fields up to the version take 4 + 4 + 20 + 8 + 7 + 4 = 47
// bytes, padding brings them to 0x4B = 75, the 8-byte length follows, and the description starts
// at byte 83.
std::string compiledDescription(const ModelFile& mf) {
  std::string bin;
  // Copies the number's bytes as they lie in memory, so the file gets the byte order of the
  // machine.
  auto u32 = [&](std::uint32_t v) { bin.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](std::uint64_t v) { bin.append(reinterpret_cast<const char*>(&v), 8); };
  u32(502);
  // Versions below 8 are written as 5 in this field, while the true number goes in after the name:
  // version 7 gives 5 here and 7 there, version 9 gives 9 twice.
  u32(mf.specificationVersion >= 8 ? static_cast<std::uint32_t>(mf.specificationVersion) : 5);
  bin.append(20, '\0');
  // The length of the name on the next line; the two must change together.
  u64(7);
  bin += "generic";
  u32(static_cast<std::uint32_t>(mf.specificationVersion));
  bin.resize(0x4B, '\0');
  u64(mf.description.size());
  bin += mf.description;
  u64(502);
  u64(0);
  return bin;
}

// Gives text, not a JSON array: {1, 80} becomes "[1, 80]" and an empty list "[]".
std::string listText(const std::vector<std::int64_t>& v) {
  std::string s = "[";
  for (std::size_t k = 0; k < v.size(); ++k) s += (k ? ", " : "") + std::to_string(v[k]);
  return s + "]";
}

nlohmann::ordered_json schemaEntry(const FeatureInfo& f) {
  nlohmann::ordered_json e;
  // Indexed by the number of FeatureInfo::Kind, so the order must follow that enum; a kind added
  // there needs its word at the same place here.
  static const char* kinds[] = {"MultiArray", "Image", "State", "Int64", "Double", "String", "Dictionary", "Sequence"};
  const bool array = f.kind == FeatureInfo::Kind::multiArray || f.kind == FeatureInfo::Kind::state;
  e["name"] = f.name;
  e["type"] = kinds[static_cast<int>(f.kind)];
  if (array) {
    if (!f.dataType.empty()) e["dataType"] = f.dataType;
    e["shape"] = listText(f.shape);
    // Shape {1, 80} of Float16 reads "MultiArray (Float16 1 × 80)", wrapped once more in "State
    // (...)" for a state. A missing type is shown as Float32 here, though "dataType" is left out
    // above.
    std::string formatted = "MultiArray (" + (f.dataType.empty() ? std::string("Float32") : f.dataType);
    for (std::size_t k = 0; k < f.shape.size(); ++k) formatted += (k ? " \xC3\x97 " : " ") + std::to_string(f.shape[k]);
    formatted += ")";
    e["formattedType"] = f.kind == FeatureInfo::Kind::state ? "State (" + formatted + ")" : formatted;
  }
  e["hasShapeFlexibility"] = !f.ranges.empty() || !f.enumerated.empty() ? "1" : "0";
  if (!f.ranges.empty()) {
    std::string s = "[";
    // Ranges {1, -1} and {80, 80} give "[[1, -1], [80, 80]]"; the -1 of an unbounded dimension is
    // written as it is.
    for (std::size_t k = 0; k < f.ranges.size(); ++k)
      s += (k ? ", [" : "[") + std::to_string(f.ranges[k].first) + ", " + std::to_string(f.ranges[k].second) + "]";
    e["shapeRange"] = s + "]";
  }
  if (!f.enumerated.empty()) {
    std::string s = "[";
    for (std::size_t k = 0; k < f.enumerated.size(); ++k) s += (k ? ", " : "") + listText(f.enumerated[k]);
    e["enumeratedShapes"] = s + "]";
  }
  e["isOptional"] = f.isOptional ? "1" : "0";
  e["shortDescription"] = f.shortDescription;
  return e;
}

nlohmann::ordered_json schema(const std::vector<FeatureInfo>& features) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& f : features) a.push_back(schemaEntry(f));
  return a;
}

std::string metadata(const ModelFile& mf) {
  nlohmann::ordered_json m;
  m["metadataOutputVersion"] = "3.0";
  m["specificationVersion"] = mf.specificationVersion;
  // The inner braces make an object with one member; a single pair of braces would make an array
  // of two strings.
  m["modelType"] = {{"name", "MLModelType_mlProgram"}};
  if (!mf.shortDescription.empty()) m["shortDescription"] = mf.shortDescription;
  if (!mf.versionString.empty()) m["version"] = mf.versionString;
  if (!mf.author.empty()) m["author"] = mf.author;
  if (!mf.license.empty()) m["license"] = mf.license;
  // Set first, so that the key is there as an empty object when the model has no entries.
  m["userDefinedMetadata"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : mf.userDefined) m["userDefinedMetadata"][k] = v;
  // The top-level schemas describe the default function of a multifunction model.
  const std::vector<FeatureInfo>*inputs = &mf.inputs, *outputs = &mf.outputs, *states = &mf.states;
  // If no listed function bears the default name, the model's own lists stay in use.
  for (const auto& f : mf.functions)
    if (f.name == mf.defaultFunctionName) inputs = &f.inputs, outputs = &f.outputs, states = &f.states;
  m["inputSchema"] = schema(*inputs);
  m["outputSchema"] = schema(*outputs);
  if (!states->empty()) m["stateSchema"] = schema(*states);
  if (!mf.functions.empty()) {
    m["functions"] = nlohmann::ordered_json::array();
    for (const auto& f : mf.functions) {
      nlohmann::ordered_json e;
      e["name"] = f.name;
      e["inputSchema"] = schema(f.inputs);
      e["outputSchema"] = schema(f.outputs);
      if (!f.states.empty()) e["stateSchema"] = schema(f.states);
      m["functions"].push_back(e);
    }
    m["defaultFunctionName"] = mf.defaultFunctionName;
  }
  m["isUpdatable"] = "0";
  m["generatedClassName"] = "Model";
  m["method"] = "predict";
  nlohmann::ordered_json top = nlohmann::ordered_json::array();
  top.push_back(m);
  // dump throws on a string that is not valid UTF-8; compilePackage then reports an io error.
  return top.dump(2);
}

// The description and the program agree on function names.
void checkFunctions(const ModelFile& mf) {
  // Checks one way only: a program function that the description does not list is accepted.
  // Without a default name the program must have "main".
  std::set<std::string> names;
  for (const auto& f : mf.program.functions) names.insert(f.name);
  for (const auto& f : mf.functions)
    if (!names.count(f.name)) throw PackageError("the description lists the function '" + f.name + "', which the program lacks");
  if (!mf.defaultFunctionName.empty() && !names.count(mf.defaultFunctionName))
    throw PackageError("the default function '" + mf.defaultFunctionName + "' is not in the program");
  if (mf.defaultFunctionName.empty() && !names.count("main")) throw PackageError("the program has no function 'main'");
}

std::string bundleStem(const fs::path& package) {
  fs::path name = package.filename();
  // A path ending in a slash has an empty file name, so "Foo.mlpackage/" takes the name from its
  // parent path and still gives "Foo".
  if (name.empty()) name = package.parent_path().filename();
  std::string stem = name.stem().string();
  // A stem that starts with a dot would make a hidden bundle, so it is replaced.
  if (stem.empty() || stem == "." || stem == ".." || stem[0] == '.') stem = "Model";
  return stem;
}

// A fresh private folder in the temporary directory, removed again unless released.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "coreml-compile-XXXXXX").string();
    // mkdtemp replaces the X's in `tmpl` itself and creates the folder for this user alone. A
    // throw here skips the destructor, and there is nothing to remove yet.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a private folder in " + base.string());
    path_ = tmpl;
  }
  ~PrivateFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      // Errors go into `ec` and are dropped, as a destructor must not throw.
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }
  // Empties the path, so path() is of no use afterwards; `bundle` is built before the call.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

fs::path compilePackage(const fs::path& package) {
  const std::string shown = package.string();
  std::error_code ec;
  if (!fs::exists(package, ec)) throw MLModelError::packageNotFound(shown);
  try {
    const Located where = locate(package, shown);
    ModelFile mf;
    // UnsupportedModelType becomes an MLModelError at once, which the outer handlers let through,
    // so the caller can tell it from a damaged package.
    try {
      mf = decodeModelFile(readCapped(where.modelFile, kMaxModelFileBytes, "the model file"));
    } catch (const proto::ProtoError& e) {
      throw PackageError(where.modelFile.filename().string() + ": " + e.what());
    } catch (const UnsupportedModelType& e) {
      throw MLModelError::unsupportedModelType("Model package " + shown, e.kind, e.name);
    }
    checkFunctions(mf);
    const auto weightFiles = checkWeights(mf, where.weights);
    const std::string text = mil::printProgram(mf.program, mf.dialect);
    if (text.size() > kMaxProgramText) throw PackageError("the program's text would be larger than 512 MiB");

    PrivateFolder folder;
    const std::string stem = bundleStem(package);
    // Both names lie in the same folder, so the rename stays within one file system, and the final
    // name does not exist before all files are written.
    const fs::path partial = folder.path() / ("." + stem + ".mlmodelc-partial");
    const fs::path bundle = folder.path() / (stem + ".mlmodelc");
    try {
      // Makes both folders in one call; "weights" exists even when the program refers to no file.
      fs::create_directories(partial / "weights");
      writeFile(partial / "model.mil", text);
      for (const auto& [name, from] : weightFiles) {
        const std::string file = name.substr(std::strlen(kWeightPrefix));
        fs::copy_file(from, partial / "weights" / file, fs::copy_options::overwrite_existing);
      }
      writeFile(partial / "coremldata.bin", compiledDescription(mf));
      writeFile(partial / "metadata.json", metadata(mf));
      fs::rename(partial, bundle);
    } catch (const std::exception& e) {
      // Covers every standard exception while writing, std::bad_alloc included; the memory handler
      // below serves the steps before the folder is made.
      throw MLModelError(MLModelError::Code::io, "Cannot write the compiled bundle of " + shown + ": " + e.what());
    }
    // Comes after the rename: any throw before this point removes the folder with the partial
    // bundle in it.
    folder.release();
    return bundle;
  } catch (const PackageError& e) {
    throw MLModelError::malformedPackage(shown, e.what());
  } catch (const std::bad_alloc&) {
    throw MLModelError::malformedPackage(shown, "not enough memory to compile it");
  }
}

}  // namespace coreml::detail
