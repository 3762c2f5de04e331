// Uncompiled packages: compileModel turns them into bundles that predict exactly as the same
// program written compiled; hostile and damaged packages fail with their reason, never a crash.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/coreml/detail/Protobuf.h"
#include "platform/coreml/tests/TestSupport.h"
#include "platform/testing/ExpectThrow.h"
#include "tools/coreml/PackageWriter.h"
#include "tools/coreml/ProtoWriter.h"

using namespace coreml;
using namespace coreml::testsupport;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;
using orvek::testing::expectThrowWhat;
using orvek::testing::readFile;
using orvek::testing::TempDir;
using orvek::testing::writeFile;
namespace fs = std::filesystem;
namespace pw = coreml::tools::proto;

namespace {

// Removes the private folder compileModel made for a bundle.
struct Compiled {
  // Path of the bundle itself; the folder to remove is its parent, so this must only ever hold a
  // path that compileModel returned.
  fs::path bundle;
  // If compileModel throws, construction does not finish and the destructor does not run, so the
  // error reaches the test with no path to remove.
  explicit Compiled(const fs::path& package) : bundle(MLModel::compileModel(package)) {}
  ~Compiled() {
    // The overload taking an error code reports a failed removal without throwing, which matters
    // in a destructor: an exception leaving it would end the process.
    std::error_code ec;
    fs::remove_all(bundle.parent_path(), ec);
  }
};

// Several features at once: fp16 weights in the blob file, an iOS 16 style constexpr with its
// parameters as attributes, int32 and bool inline constants, strings, a tuple binding.
MilBuilder mixedModel(Dialect dialect, const std::string& opset) {
  // The dialect and opset are parameters so that one program can be checked in both text forms.
  // Its two linear results are joined, so an error in either the plain or the quantized weights
  // reaches y.
  MilBuilder b(dialect, opset);
  b.input("x", "fp32", {2, 4});
  b.input("k", "int32", {2});
  b.constString("to16", "fp16");
  b.op("cast", {{"fp16", {2, 4}, "x16"}}, {{"dtype", "to16"}, {"x", "x"}});
  b.constant("w", "fp16", {3, 4}, toDouble(randomValues(12, 7)));
  b.constant("bias", "fp16", {3}, {0.25, -0.5, 0.125});
  b.op("linear", {{"fp16", {2, 3}, "h"}}, {{"bias", "bias"}, {"weight", "w"}, {"x", "x16"}});
  const std::vector<double> q = {3, -2, 7, 1, 0, -8, 5, 4, 2, -1, 6, -3};
  // Each row has its own scale and zero point, and a weight is scale * (q - zero point). The first
  // weights of the three rows are 0.125 * (3 - 0) = 0.375, 0.25 * (0 - 1) = -0.25 and 0.0625 * (2
  // + 1) = 0.1875. The argument list is empty because all parameters go in the attribute list.
  b.op("constexpr_affine_dequantize", {{"fp16", {3, 4}, "wq"}}, {},
       {{"axis", b.intLiteral(0)}, {"quantized_data", b.blobLiteral("int8", {3, 4}, MilBuilder::encode("int8", q))},
        {"scale", "tensor<fp16, [3]>([0x1p-3, 0x1p-2, 0x1p-4])"}, {"zero_point", "tensor<int8, [3]>([0, 1, -1])"}});
  // No bias is bound here, so this also covers a linear operation with that argument left out.
  b.op("linear", {{"fp16", {2, 3}, "g"}}, {{"weight", "wq"}, {"x", "x16"}});
  b.op("concat", {{"fp16", {2, 6}, "hg"}}, {{"axis", b.constInt("ax", 1)}, {"interleave", b.constBool("il", false)}, {"values", "(h, g)"}});
  b.constString("to32", "fp32");
  b.op("cast", {{"fp32", {2, 6}, "y"}}, {{"dtype", "to32"}, {"x", "hg"}});
  // Integer arithmetic with a known answer: k = [5, -7] gives [15, 21].
  b.op("mul", {{"int32", {2}, "k2"}}, {{"x", "k"}, {"y", b.constInts("three", {3, -3})}});
  b.output("y");
  b.output("k2");
  return b;
}

// A stateful cache update (slice_update with its begin from an input).
MilBuilder cacheModel() {
  // Writes one row of a four-row cache per prediction and returns the whole cache, so every result
  // also shows the rows written by earlier calls.
  MilBuilder b;
  b.state("cache", "fp16", {4, 2});
  b.input("x", "fp16", {1, 2});
  b.input("pos", "int32", {1});
  b.op("read_state", {{"fp16", {4, 2}, "old"}}, {{"input", "cache"}});
  // begin is [pos, 0] and end is begin + [1, 2]: pos = 2 gives [2, 0] to [3, 2], which is row 2
  // with both columns. pos has to stay between 0 and 3.
  b.op("concat", {{"int32", {2}, "begin"}}, {{"axis", b.constInt("ax", 0)}, {"interleave", b.constBool("il", false)},
                                             {"values", "(pos, " + b.constInts("zero", {0}) + ")"}});
  b.op("add", {{"int32", {2}, "end"}}, {{"x", "begin"}, {"y", b.constInts("one", {1, 2})}});
  b.op("slice_update", {{"fp16", {4, 2}, "updated"}}, {{"begin", "begin"}, {"end", "end"}, {"update", "x"}, {"x", "old"}});
  // The slice update only produces a new value; this step stores it in the state, and it has to
  // precede the second read for y to show the new row.
  b.op("write_state", {}, {{"data", "updated"}, {"input", "cache"}});
  b.op("read_state", {{"fp16", {4, 2}, "now"}}, {{"input", "cache"}});
  b.constString("to32", "fp32");
  b.op("cast", {{"fp32", {4, 2}, "y"}}, {{"dtype", "to32"}, {"x", "now"}});
  b.output("y");
  return b;
}

// A flexible time axis described by FlexibleShapeInformation (tuple, dict and list values).
MilBuilder flexibleModel() {
  MilBuilder b;
  b.input("x", "fp32", {1, -1});
  // The attribute holds the default length 3 and the range 1 to 8, written as nested MIL values,
  // so a package has to carry tuples, dictionaries and lists through to the printed text.
  b.functionAttribute("FlexibleShapeInformation",
                      "tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>("
                      "((\"DefaultShapes\", {{\"x\", [1, 3]}}), (\"RangeDims\", {{\"x\", [[1, 1], [1, 8]]}})))");
  b.op("mul", {{"fp32", {1, -1}, "y"}}, {{"x", "x"}, {"y", b.constFloat("two", 2.0)}});
  b.output("y");
  return b;
}

// Copies the raw storage from the start, so the array must be packed, without padding between
// rows. Float16 elements count as 2 bytes and all other types as 4, which fits the float32 and
// int32 outputs used here.
std::vector<std::uint8_t> bytesOf(const MLMultiArray& a) {
  const auto* p = static_cast<const std::uint8_t*>(a.dataPointer());
  const std::size_t width = a.dataType() == MLMultiArrayDataType::float16 ? 2 : 4;
  return {p, p + a.count() * static_cast<std::int64_t>(width)};
}

// Returns copies of all outputs by name, so two runs can be compared exactly, down to the sign of
// a zero. A null state selects the stateless prediction.
std::map<std::string, std::vector<std::uint8_t>> predictBytes(const MLModel& model, const MLFeatureProvider& in, MLState* state) {
  auto out = state ? model.prediction(in, *state) : model.prediction(in);
  std::map<std::string, std::vector<std::uint8_t>> r;
  for (const auto& n : out->featureNames()) r[n] = bytesOf(*out->featureValue(n)->multiArrayValue());
  return r;
}

// Encodes only the program text: weight blobs are not part of the model file and have to be put
// beside it separately.
std::string modelFileOf(const MilBuilder& b) {
  coreml::tools::PackageContents c;
  c.programText = b.programText();
  return coreml::tools::encodeModelFile(c);
}

// A package holding `modelFile` bytes as its model (weights of `b`).
void writeRawPackage(const fs::path& package, const MilBuilder& b, const std::string& modelFile) {
  // Saving first creates the manifest and the weights; only then is the model file overwritten.
  // The other order would lose the given bytes.
  b.savePackage(package);
  writeFile(package / "Data" / "com.apple.CoreML" / "model.mlmodel", modelFile);
}

// The prefix shared by errors about a damaged package; callers append the specific reason to it.
std::string malformed(const fs::path& package) { return "Malformed model package " + package.string() + ": "; }

// A Model message with the given type member and an empty body.
std::string modelOfType(int field) {
  // Field 1 is the specification version. The value 4 is below the minimum for ML programs, so a
  // test using this message also shows that the model type is reported before the version.
  std::string m;
  pw::varintField(m, 1, 4);
  pw::field(m, field, "");
  return m;
}

}  // namespace

TEST(PackageTest, PackagesPredictExactlyAsTheirCompiledBundles) {
  TempDir dir;
  const auto x = randomValues(8, 3);
  for (auto [dialect, opset] : {std::pair{Dialect::program10, "ios16"}, std::pair{Dialect::program13, "ios18"}}) {
    const MilBuilder b = mixedModel(dialect, opset);
    // The same builder is saved in both forms, so any difference in the outputs has to come from
    // the way through the package.
    b.save(dir / "M.mlmodelc");
    b.savePackage(dir / "M.mlpackage");
    Compiled compiled(dir / "M.mlpackage");
    auto fromBundle = MLModel::load(dir / "M.mlmodelc");
    auto fromPackage = MLModel::load(compiled.bundle);
    MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({2, 4}, x))}, {"k", MLFeatureValue(intArray({2}, {5, -7}))}});
    const auto want = predictBytes(*fromBundle, in, nullptr);
    // Exact bytes are compared, with no tolerance: the compiled package has to hold the same
    // constants and operations, not just close ones.
    EXPECT_EQ(predictBytes(*fromPackage, in, nullptr), want) << opset;
    // Equality alone would also hold if both bundles were wrong in the same way, so k2 is checked
    // against its known values.
    EXPECT_EQ(values(*fromPackage->prediction(in)->featureValue("k2")->multiArrayValue()), (std::vector<float>{15, 21}));
    // The program text opens in the dialect of its opset.
    EXPECT_EQ(readFile(compiled.bundle / "model.mil").rfind(dialect == Dialect::program13 ? "program(1.3)\n" : "program(1.0)\n", 0), 0u);
    // The second pass reuses the same names, so both forms are removed to keep files of the first
    // dialect out of it.
    fs::remove_all(dir / "M.mlmodelc");
    fs::remove_all(dir / "M.mlpackage");
  }

  cacheModel().save(dir / "C.mlmodelc");
  cacheModel().savePackage(dir / "C.mlpackage");
  Compiled cache(dir / "C.mlpackage");
  auto a = MLModel::load(dir / "C.mlmodelc"), p = MLModel::load(cache.bundle);
  ASSERT_EQ(p->modelDescription().stateDescriptionsByName.count("cache"), 1u);
  // Each model gets its own state, because a prediction changes the state it is given and both
  // caches must see the same sequence of writes.
  auto sa = a->makeState(), sp = p->makeState();
  // The positions include the last row, 3, and come back to row 2. For pos = 3 the values written
  // are 1.5 and -4.
  for (int pos : {0, 2, 3, 2}) {
    MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array({1, 2}, {0.5f * pos, -1.0f - pos}, MLMultiArrayDataType::float16))},
                                    {"pos", MLFeatureValue(intArray({1}, {pos}))}});
    EXPECT_EQ(predictBytes(*p, in, sp.get()), predictBytes(*a, in, sa.get())) << pos;
  }

  flexibleModel().save(dir / "F.mlmodelc");
  flexibleModel().savePackage(dir / "F.mlpackage");
  Compiled flexible(dir / "F.mlpackage");
  auto f = MLModel::load(flexible.bundle);
  const auto& c = f->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint.value();
  EXPECT_EQ(c.shape, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(c.shapeConstraint.sizeRangeForDimension, (std::vector<MLSizeRange>{{1, 1}, {1, 8}}));
  // Length 5 differs from the default of 3, so the range is used when predicting and not just
  // reported.
  EXPECT_EQ(values(*predictOne(*f, {{"x", array({1, 5}, {1, 2, 3, 4, 5})}}, "y")), (std::vector<float>{2, 4, 6, 8, 10}));
}

// The program has no FlexibleShapeInformation here: the allowed shapes are given in the package's
// model description, and compiling must carry them into the bundle.
TEST(PackageTest, ShapeFlexibilityOfTheDescriptionReachesTheBundle) {
  MilBuilder b;
  b.input("x", "fp32", {1, -1});
  b.op("relu", {{"fp32", {1, -1}, "y"}}, {{"x", "x"}});
  b.output("y");
  TempDir dir;
  tools::SaveOptions options;
  options.inputSchemaExtras["x"] = {{"enumeratedShapes", "[[1, 3], [1, 5]]"}};
  b.savePackage(dir / "E.mlpackage", options);
  Compiled e(dir / "E.mlpackage");
  auto model = MLModel::load(e.bundle);
  const auto& c = model->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint.value();
  EXPECT_EQ(c.shapeConstraint.type, MLMultiArrayShapeConstraintType::enumerated);
  EXPECT_EQ(c.shapeConstraint.enumeratedShapes, (std::vector<std::vector<std::int64_t>>{{1, 3}, {1, 5}}));
  expectThrowWhat<MLModelError>([&] { predictOne(*model, {{"x", array({1, 4}, {1, 2, 3, 4})}}, "y"); },
                                "Input feature x has an unsupported shape: [1, 4] is not one of the enumerated shapes");

  options.inputSchemaExtras["x"] = {{"shapeRange", "[[1, 1], [2, 6]]"}};
  b.savePackage(dir / "R.mlpackage", options);
  Compiled r(dir / "R.mlpackage");
  auto ranged = MLModel::load(r.bundle);
  const auto& rc = ranged->modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint.value();
  // No default shape was given with the range, so the description reports the lower ends: 1 and 2.
  EXPECT_EQ(rc.shape, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(rc.shapeConstraint.sizeRangeForDimension, (std::vector<MLSizeRange>{{1, 1}, {2, 6}}));
  expectThrowWhat<MLModelError>([&] { predictOne(*ranged, {{"x", array({1, 7}, std::vector<float>(7, 1))}}, "y"); },
                                "Input feature x has an unsupported shape: [1, 7] is outside the allowed range of dimension 1");
}

TEST(PackageTest, ProgramTextIsPrintedAsTheFormatNotesShow) {
  // Two operations of a converted detector (opset CoreML5, so dialect 1.0).
  MilBuilder b(Dialect::program10, "ios15");
  b.input("image", "fp32", {1, 3, 2, 2});
  b.rawStatement("tensor<fp32, []> image__scaled___y_0 = const()[name = tensor<string, []>(\"image__scaled___y_0\"), "
                 "val = tensor<fp32, []>(0x1.010102p-8)];");
  // The arguments are written here as y, x while the expected text below has x, y, so the
  // printer's own order is tested and not an echo of the source statement.
  b.rawStatement("tensor<fp32, [1, 3, 2, 2]> image__scaled__ = mul(y = image__scaled___y_0, x = image)"
                 "[name = tensor<string, []>(\"image__scaled__\")];");
  b.output("image__scaled__");
  TempDir dir;
  b.savePackage(dir / "Detector.mlpackage");
  Compiled c(dir / "Detector.mlpackage");
  // The whole file is compared, so indentation, build information, hexadecimal float digits and
  // the lack of a newline after the last brace are all fixed by this test.
  EXPECT_EQ(readFile(c.bundle / "model.mil"),
            "program(1.0)\n"
            "[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremlc-component-MIL\", \"3405.2.1\"}, "
            "{\"coremltools-version\", \"8.3.0\"}})]\n"
            "{\n"
            "    func main<ios15>(tensor<fp32, [1, 3, 2, 2]> image) {\n"
            "            tensor<fp32, []> image__scaled___y_0 = const()[name = tensor<string, []>(\"image__scaled___y_0\"), "
            "val = tensor<fp32, []>(0x1.010102p-8)];\n"
            "            tensor<fp32, [1, 3, 2, 2]> image__scaled__ = mul(x = image, y = image__scaled___y_0)"
            "[name = tensor<string, []>(\"image__scaled__\")];\n"
            "        } -> (image__scaled__);\n"
            "}");
}

TEST(PackageTest, TheBundleIsWrittenIntoAPrivateFolderUnderThePackagesName) {
  TempDir dir;
  mixedModel(Dialect::program13, "ios18").savePackage(dir / "Joint.mlpackage");
  Compiled c(dir / "Joint.mlpackage/");
  // The path passed in ends with a slash, for which filename() is empty, so the bundle's name has
  // to be taken from the last real component.
  EXPECT_EQ(c.bundle.filename(), "Joint.mlmodelc");
  struct stat st {};
  ASSERT_EQ(::stat(c.bundle.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: full access for the
  // owner and none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(c.bundle.parent_path())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"Joint.mlmodelc"});  // no partial folder left behind
  // The list includes the weight file in its subfolder, so the layout is checked as well as the
  // presence of the program.
  for (const char* f : {"model.mil", "coremldata.bin", "metadata.json", "weights/weight.bin"})
    EXPECT_TRUE(fs::is_regular_file(c.bundle / f)) << f;
  // The weights travel byte for byte.
  EXPECT_EQ(readFile(c.bundle / "weights" / "weight.bin"), readFile(dir / "Joint.mlpackage/Data/com.apple.CoreML/weights/weight.bin"));
  // A bare model file with its weights beside it compiles too.
  Compiled bare(dir / "Joint.mlpackage/Data/com.apple.CoreML/model.mlmodel");
  // The name comes from the model file itself, not from the package folder around it.
  EXPECT_EQ(bare.bundle.filename(), "model.mlmodelc");
  EXPECT_NO_THROW(MLModel::load(bare.bundle));
}

TEST(PackageTest, HostileAndBrokenFoldersFailWithTheirReason) {
  TempDir dir;
  const MilBuilder b = mixedModel(Dialect::program13, "ios18");
  const fs::path p = dir / "H.mlpackage";
  const fs::path manifest = p / "Manifest.json";
  // Nothing has been saved at this path yet, so this has to stay ahead of the cases that create
  // the package.
  expectThrowWhat<MLModelError>([&] { MLModel::compileModel(p); }, "Model package not found: " + p.string());
  b.save(dir / "Already.mlmodelc");
  expectThrowWhat<MLModelError>([&] { MLModel::compileModel(dir / "Already.mlmodelc"); },
                                "Model " + (dir / "Already.mlmodelc").string() +
                                    " is already a compiled bundle (.mlmodelc), not a package: load it with MLModel::load");
  // A complete, well-formed model just outside the package. The path and link cases point to it,
  // so they fail because of where the file lies, not because it is missing or unreadable.
  writeFile(dir / "outside.mlmodel", modelFileOf(b));
  // damage changes a freshly saved package in one way, and error is the text expected after the
  // shared prefix.
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {"no manifest", [&] { fs::remove(manifest); }, "no Manifest.json"},
      {"not JSON", [&] { writeFile(manifest, "{\"fileFormatVersion\": "); }, ""},
      {"newer format", [&] {
         auto m = nlohmann::json::parse(readFile(manifest));
         m["fileFormatVersion"] = "2.0.0";
         writeFile(manifest, m.dump());
       }, "Manifest.json has the file format version 2.0.0, newer than the 1.0.0 this runtime reads"},
      {"bad version", [&] {
         auto m = nlohmann::json::parse(readFile(manifest));
         // Two components instead of three: this is reported as a malformed version, not as a
         // newer one.
         m["fileFormatVersion"] = "1.0";
         writeFile(manifest, m.dump());
       }, "Manifest.json has the file format version '1.0'"},
      {"unknown root", [&] {
         auto m = nlohmann::json::parse(readFile(manifest));
         m["rootModelIdentifier"] = "nobody";
         writeFile(manifest, m.dump());
       }, "Manifest.json names the root item 'nobody', which it does not list"},
      {"absolute path", [&] {
         auto m = nlohmann::json::parse(readFile(manifest));
         // Entries are keyed by identifier, so the root's identifier is read from the manifest
         // first to find the entry to change.
         m["itemInfoEntries"][m["rootModelIdentifier"].get<std::string>()]["path"] = (dir / "outside.mlmodel").string();
         writeFile(manifest, m.dump());
       }, "Manifest.json item path '" + (dir / "outside.mlmodel").string() + "' is absolute"},
      {"parent path", [&] {
         auto m = nlohmann::json::parse(readFile(manifest));
         // Item paths are relative to the Data folder: two steps up from H.mlpackage/Data reach
         // the temporary folder, where outside.mlmodel really exists.
         m["itemInfoEntries"][m["rootModelIdentifier"].get<std::string>()]["path"] = "../../outside.mlmodel";
         writeFile(manifest, m.dump());
       }, "Manifest.json item path '../../outside.mlmodel' leaves the package"},
      {"link out of the package", [&] {
         const auto file = p / "Data" / "com.apple.CoreML" / "model.mlmodel";
         // The original has to go first, because creating a link fails when the name is already
         // taken.
         fs::remove(file);
         fs::create_symlink(dir / "outside.mlmodel", file);
       }, "Manifest.json item path 'com.apple.CoreML/model.mlmodel' leads outside the package"},
      {"weights link out of the package", [&] {
         const auto weights = p / "Data" / "com.apple.CoreML" / "weights";
         // The weights are moved, not altered, so the link leads to a complete folder and its
         // location is the only thing wrong.
         fs::rename(weights, dir / "stolen-weights");
         fs::create_symlink(dir / "stolen-weights", weights);
       }, "Manifest.json item path 'com.apple.CoreML/weights' leads outside the package"},
      {"missing weight file", [&] { fs::remove(p / "Data" / "com.apple.CoreML" / "weights" / "weight.bin"); },
       "function 'main', op 'w' (const), attribute 'val': weight file 'weight.bin' does not exist"},
      {"missing model file", [&] { fs::remove(p / "Data" / "com.apple.CoreML" / "model.mlmodel"); },
       "Manifest.json item path 'com.apple.CoreML/model.mlmodel' does not exist"},
  };
  for (const auto& c : cases) {
    // Every case starts from a newly saved package, so damage never adds up. Removing the package
    // removes only the link, not its target, so the moved weights folder needs its own removal.
    fs::remove_all(p);
    fs::remove_all(dir / "stolen-weights");
    b.savePackage(p);
    c.damage();
    // The rest of this message comes from the JSON parser, so only its beginning is compared and
    // the case carries an empty error text.
    if (std::string(c.what) == "not JSON") {
      try {
        MLModel::compileModel(p);
        // Without this, a compile that wrongly succeeds would pass unnoticed, because the
        // comparison sits in the catch block.
        ADD_FAILURE() << c.what;
      } catch (const MLModelError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(malformed(p) + "Manifest.json is not valid JSON", 0), 0u) << e.what();
      }
      continue;
    }
    expectThrowWhat<MLModelError>([&] { MLModel::compileModel(p); }, malformed(p) + c.error);
  }
}

TEST(PackageTest, ModelsThatAreNotProgramsAreNamed) {
  TempDir dir;
  const MilBuilder b = mixedModel(Dialect::program13, "ios18");
  const fs::path p = dir / "N.mlpackage";
  const std::string tail = "), which this runtime does not support: it runs ML programs only";
  struct Case {
    // Number of the Model message's type member; modelOfType writes it with an empty body, so the
    // number alone has to be enough to name the kind of model.
    int field;
    std::string words;
  } cases[] = {{500, "a neural network model ('neuralNetwork'"}, {403, "a neural network model ('neuralNetworkClassifier'"},
               {202, "a pipeline model ('pipeline'"}, {200, "a pipeline model ('pipelineClassifier'"},
               {300, "a linear regressor model ('glmRegressor'"}};
  for (const auto& c : cases) {
    fs::remove_all(p);
    writeRawPackage(p, b, modelOfType(c.field));
    // These are intact files of an unsupported kind, so the message does not use the prefix for
    // malformed packages.
    expectThrowWhat<MLModelError>([&] { MLModel::compileModel(p); }, "Model package " + p.string() + " holds " + c.words + tail);
  }
}

TEST(PackageTest, HostileModelFilesFailWithTheirReason) {
  TempDir dir;
  const MilBuilder b = mixedModel(Dialect::program13, "ios18");
  const std::string good = modelFileOf(b);
  const fs::path p = dir / "S.mlpackage";
  const std::string prefix = malformed(p) + "model.mlmodel: ";

  // The program of a tiny function `main(x) -> relu(x)`, with pieces replaceable.
  auto tensorType = [](int dtype, std::vector<std::int64_t> dims) {
    // t is the tensor type: field 1 the element type, field 2 the rank, and field 3 repeated for
    // each dimension. v wraps it as field 1 of a value type.
    std::string t, v;
    pw::varintField(t, 1, static_cast<std::uint64_t>(dtype));
    pw::varintField(t, 2, dims.size());
    for (auto d : dims) {
      std::string c, dim;
      // A dimension takes two layers: the size goes into c, and c into dim as its constant form.
      pw::varintField(c, 1, static_cast<std::uint64_t>(d));
      pw::field(dim, 1, c);
      pw::field(t, 3, dim);
    }
    pw::field(v, 1, t);
    return v;
  };
  auto named = [](const std::string& name, const std::string& type) {
    std::string n;
    pw::field(n, 1, name);
    pw::field(n, 2, type);
    return n;
  };
  struct Pieces {
    // The defaults describe a valid program, so a case that changes one member fails for that
    // change alone. An empty inputType means the default tensor type.
    std::string opType = "relu", argument = "x", opset = "CoreML8", inputType;
    std::int64_t version = 1;
    int specVersion = 9;
  };
  auto with = [](const std::function<void(Pieces&)>& edit) {
    // Starts from fresh defaults on each call, so edits do not carry over from one case to the
    // next.
    Pieces s;
    edit(s);
    return s;
  };
  auto program = [&](const Pieces& s) {
    // Built from the inside out: a nested message is written with its length in front, so its
    // bytes must be complete before it is put into the enclosing one.
    std::string binding, argument, op, block, fn, prog, model;
    pw::field(binding, 1, s.argument);
    pw::field(argument, 1, binding);
    pw::field(op, 1, s.opType);
    pw::field(op, 2, pw::mapEntry("x", argument));
    pw::field(op, 3, named("y", tensorType(11, {1, 4})));
    pw::field(block, 2, "y");
    pw::field(block, 3, op);
    pw::field(fn, 1, named("x", s.inputType.empty() ? tensorType(11, {1, 4}) : s.inputType));
    pw::field(fn, 2, s.opset);
    // The same name is used as the function's opset and as the key of its block. An unknown opset
    // is therefore consistent within the file, and the name itself is what gets reported.
    pw::field(fn, 3, pw::mapEntry(s.opset, block));
    pw::varintField(prog, 1, static_cast<std::uint64_t>(s.version));
    pw::field(prog, 2, pw::mapEntry("main", fn));
    pw::varintField(model, 1, static_cast<std::uint64_t>(s.specVersion));
    pw::field(model, 502, prog);
    return model;
  };
  {  // the hand-made program itself compiles and runs
    // Run first as the control: if the unchanged program did not compile and compute relu, the
    // failures below would prove nothing about their edits.
    writeRawPackage(p, b, program({}));
    Compiled c(p);
    EXPECT_EQ(values(*predictOne(*MLModel::load(c.bundle), {{"x", array({1, 4}, {-1, 2, -3, 4})}}, "y")),
              (std::vector<float>{0, 2, 0, 4}));
    fs::remove_all(p);
  }
  std::string nested = tensorType(11, {1, 4});
  // Each round wraps two messages around the last, so 60 rounds add 120 levels, well past the
  // limit of 48.
  for (int k = 0; k < 60; ++k) {  // a tuple of a tuple of ... a tensor
    std::string t, v;
    pw::field(t, 1, nested);
    pw::field(v, 3, t);
    nested = v;
  }
  std::string longVarint = good;
  // 0x08 opens field 1 as a varint. Ten bytes with the continuation bit set follow, and an
  // eleventh ends it, while a 64-bit value needs at most ten.
  longVarint.insert(0, std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12));
  const auto lengthPastEnd = [&] {
    std::string m;
    pw::varintField(m, 1, 9);
    // The key and the length are written by hand because pw::field would store the true length.
    // The header promises 1000 bytes and only the two appended below follow.
    pw::key(m, 502, 2);
    pw::varint(m, 1000);
    return m + "\x08\x01";
  }();
  // bytes is the entire model file. A key byte is field number * 8 + wire type: 0x08 is field 1 as
  // a varint, 0x0b is field 1 with type 3 (a group), and 0x0e is field 1 with the undefined type
  // 6.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"length past the end", lengthPastEnd, "field 502: length 1000 runs past the end (2 bytes left)"},
      {"no model", std::string("\x08\x09", 2), "the file holds no model"},
      {"group", std::string("\x08\x09\x0b", 3), "field 1 is a group, which model files never hold"},
      {"bad wire type", std::string("\x08\x09\x0e", 3), "field 1 has the invalid wire type 6"},
      {"long varint", longVarint, "field: varint is longer than 64 bits"},
      {"old specification", program(with([](Pieces& s) { s.specVersion = 5; })), "specificationVersion 5 is too old for an ML program (6 or later)"},
      {"new specification", program(with([](Pieces& s) { s.specVersion = 11; })), "specificationVersion 11 is newer than this runtime knows (10)"},
      {"program version", program(with([](Pieces& s) { s.version = 2; })), "program version 2 is not supported (expected 1)"},
      {"unknown opset", program(with([](Pieces& s) { s.opset = "CoreML99"; })), "function 'main': unknown opset 'CoreML99'"},
      {"injected text", program(with([](Pieces& s) { s.opType = "relu(x = x)[name = string(\"a\")]; tensor<fp32, [1]> z = relu"; })),
       "function 'main', op 0: operation type 'relu(x = x)[name = string(\"a\")]; tensor<fp32, [1]> z = relu' is not an identifier"},
      {"undefined name", program(with([](Pieces& s) { s.argument = "nowhere"; })),
       "function 'main', op 'y' (relu): argument 'x' binds 'nowhere', which is not defined before it"},
      {"deep nesting", program(with([&](Pieces& s) { s.inputType = nested; })), "messages nest deeper than 48 levels"},
      {"unknown element type", program(with([&](Pieces& s) { s.inputType = tensorType(99, {1, 4}); })),
       "function 'main', input, 'x': unknown element type code 99"},
      {"rank disagrees", program(with([&](Pieces& s) {
         s.inputType = tensorType(11, {1, 4});
         // Byte 5 is the rank: bytes 0 and 1 are the key and length of the wrapper, 2 and 3 the
         // element type, and 4 the key of the rank. A change to the fields that tensorType writes
         // first would move it.
         s.inputType[5] = 3;  // rank 3, two dimensions
       })), "function 'main', input, 'x': tensor type of rank 3 lists 2 dimensions"},
  };
  for (const auto& c : cases) {
    fs::remove_all(p);
    writeRawPackage(p, b, c.bytes);
    // Errors from inside the model file also name the file, which prefix already includes after
    // the package path.
    expectThrowWhat<MLModelError>([&] { MLModel::compileModel(p); }, prefix + c.error);
  }
}

TEST(PackageTest, BadWeightReferencesFailWhenCompiling) {
  TempDir dir;
  const fs::path p = dir / "W.mlpackage";
  // Adds one constant to a valid program and saves it as a new package. No operation reads the
  // constant, so the errors below show that weight references are checked even when unused.
  auto withConst = [&](const std::string& statement) {
    MilBuilder b = mixedModel(Dialect::program13, "ios18");
    b.rawStatement(statement);
    fs::remove_all(p);
    b.savePackage(p);
  };
  const std::string where = "function 'main', op 'far' (const), attribute 'val': ";
  // The path is right and only the offset is wrong: 1000000 lies far beyond the 320 bytes of the
  // file.
  withConst("tensor<fp32, [16]> far = const()[name = string(\"far\"), val = tensor<fp32, [16]>(BLOBFILE(path = "
            "string(\"@model_path/weights/weight.bin\"), offset = uint64(1000000)))];");
  expectThrowWhat<MLModelError>([&] { MLModel::compileModel(p); },
                                malformed(p) + where + "blob record at offset 1000000 lies outside the weight file (320 bytes)");
  // The path starts with the expected prefix and leaves the folder only through its .. parts, so
  // checking the prefix alone would let it through.
  withConst("tensor<fp32, [16]> far = const()[name = string(\"far\"), val = tensor<fp32, [16]>(BLOBFILE(path = "
            "string(\"@model_path/weights/../../../etc/passwd\"), offset = uint64(64)))];");
  expectThrowWhat<MLModelError>([&] { MLModel::compileModel(p); },
                                malformed(p) + where + "weight path '@model_path/weights/../../../etc/passwd' is not a file of the weights folder");
  withConst("tensor<fp32, [16]> far = const()[name = string(\"far\"), val = tensor<fp32, [16]>(BLOBFILE(path = "
            "string(\"/etc/passwd\"), offset = uint64(64)))];");
  expectThrowWhat<MLModelError>([&] { MLModel::compileModel(p); },
                                malformed(p) + where + "weight path '/etc/passwd' is not in @model_path/weights/");
  // The record at offset 64 exists, but its element type differs from the one declared, so the
  // type stored in the file must be compared with the program's.
  withConst("tensor<fp32, [3]> far = const()[name = string(\"far\"), val = tensor<fp32, [3]>(BLOBFILE(path = "
            "string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];");
  expectThrowWhat<MLModelError>([&] { MLModel::compileModel(p); },
                                malformed(p) + where + "blob at offset 64 has element type code 1, expected 2 (fp32)");
}

TEST(PackageTest, EveryTruncationAndDamagedByteFailsCleanly) {
  TempDir dir;
  const MilBuilder b = mixedModel(Dialect::program13, "ios18");
  const fs::path p = dir / "T.mlpackage";
  b.savePackage(p);
  const fs::path modelPath = p / "Data" / "com.apple.CoreML" / "model.mlmodel";
  const std::string good = readFile(modelPath);
  int compiled = 0;
  // cut runs from the empty file to one byte short of the full one, so no version is complete and
  // none may compile.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    writeFile(modelPath, good.substr(0, cut));
    try {
      Compiled c(p);
      // Reached only if compiling did not throw. Counting gives one failure at the end in place of
      // one per length.
      ++compiled;
    } catch (const MLModelError&) {
    }
  }
  EXPECT_EQ(compiled, 0);
  // Every byte damaged in turn: compiling and loading either succeed or fail with a model error.
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Three replacement values are tried per byte. One may equal the byte already there, or change
    // only a name, so success is allowed and nothing is asserted about it.
    for (unsigned char v : {0x00, 0xFF, 0x7F}) {
      std::string damaged = good;
      damaged[at] = static_cast<char>(v);
      writeFile(modelPath, damaged);
      try {
        Compiled c(p);
        // Damage can pass the compiler and surface on loading, so both calls share the try block.
        // An exception of any other type is not caught and fails the test.
        MLModel::load(c.bundle);
      } catch (const MLModelError&) {
      }
    }
  }
  writeFile(modelPath, good);
  Compiled c(p);
  // With the original bytes back the same package compiles and loads, so the failures above came
  // from the model file and not from the rest of the package.
  EXPECT_NO_THROW(MLModel::load(c.bundle));
}

TEST(ProtobufTest, WireReaderChecksEveryLength) {
  using coreml::detail::proto::ProtoError;
  using coreml::detail::proto::WireField;
  using coreml::detail::proto::WireReader;
  std::string m;
  // 300 takes two varint bytes, so this field occupies bytes 0 to 2 with its key; the next one,
  // with key, length and "abc", occupies bytes 3 to 7.
  pw::varintField(m, 1, 300);
  pw::field(m, 2, "abc");
  m += std::string("\x1d\x00\x00\x80\x3f", 5);  // field 3, fixed32 1.0f
  WireReader r(m);
  WireField f;
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(f.number, 1u);
  EXPECT_EQ(f.varint("a"), 300u);
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(f.bytes("b"), "abc");
  // The accessor checks the wire type: asking a length-delimited field for a number throws instead
  // of returning its length.
  EXPECT_THROW(f.varint("b"), ProtoError);
  ASSERT_TRUE(r.next(f));
  // The four bytes 00 00 80 3f are read with the lowest first and kept as raw bits; nothing is
  // converted to a float here.
  EXPECT_EQ(f.value, 0x3f800000u);
  EXPECT_FALSE(r.next(f));
  for (std::size_t cut = 1; cut < m.size(); ++cut) {
    // Cuts after 3 or 8 bytes leave one or two whole fields, which is valid input with no error to
    // expect. Changing the fields above moves these numbers.
    if (cut == 3 || cut == 8) continue;  // field boundaries
    // Taking substr of a string_view yields a view into m, which outlives the reader; substr of
    // the string would make a temporary copy.
    WireReader t(std::string_view(m).substr(0, cut));
    EXPECT_THROW(while (t.next(f)) {}, ProtoError) << cut;
  }
  std::vector<std::uint64_t> packed;
  std::string p;
  // Four bytes hold three numbers: 0x96 0x01 is 22 + 1 * 128 = 150, while 0x01 and 0x7f stand
  // alone as 1 and 127.
  pw::field(p, 1, std::string("\x01\x96\x01\x7f", 4));
  WireReader pr(p);
  ASSERT_TRUE(pr.next(f));
  coreml::detail::proto::appendVarints(f, packed, 16, "shape");
  EXPECT_EQ(packed, (std::vector<std::uint64_t>{1, 150, 127}));
  // packed still holds the three values from before, so three more would make six, over the limit
  // of 4. The limit applies to the total, as the three new values alone would fit.
  EXPECT_THROW(coreml::detail::proto::appendVarints(f, packed, 4, "shape"), ProtoError);
}
