/*
 * Checks that model bundles which are damaged, incomplete or of another kind are refused with an
 * MLModelError whose text names the cause. Most tests start from the small valid program of
 * goodModel, save it into a temporary folder, and spoil it either through the builder before
 * saving or on disk afterwards. MLModel::load then runs on the result. The expected texts contain
 * byte offsets, line numbers and op names that follow from goodModel, so a change to that program
 * changes many of them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/coreml/tests/TestSupport.h"
#include "platform/testing/ExpectThrow.h"

using namespace coreml;
using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;

namespace {

// x [1, 16] fp32 -> linear with a 4 x 16 fp32 weight from the blob file (record at 64).
MilBuilder goodModel() {
  MilBuilder b;
  b.input("x", "fp32", {1, 16});
  // The 64 values are 4 x 16 elements, or 256 bytes of fp32. With the data at offset 128 the
  // weight file ends at 384, the size quoted in the expected messages.
  b.constant("w", "fp32", {4, 16}, toDouble(randomValues(64, 1)));
  b.op("linear", {{"fp32", {1, 4}, "y"}}, {{"weight", "w"}, {"x", "x"}});
  b.output("y");
  return b;
}

// Overwrites bytes in place. Opening for both input and output keeps the rest of the file, where
// output alone would truncate it, and requires that the file already exists. Nothing reports a
// failed open, so the bundle must be saved first.
void patchFile(const std::filesystem::path& p, std::size_t offset, const std::string& bytes) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Starts the messages about a bundle with broken content. Messages that begin with "Model bundle"
// are written out in full instead.
std::string prefix(const std::filesystem::path& bundle) { return "Malformed model bundle " + bundle.string() + ": "; }

}  // namespace

TEST(BundleErrorsTest, DamagedWeightFilesFailTheLoad) {
  TempDir dir;
  const auto bundle = dir / "M.mlmodelc";
  const auto weights = bundle / "weights" / "weight.bin";
  // The line number is the place of the constant w in the program text that goodModel produces.
  const std::string where = "function 'main': op 'w' (const, line 5): ";
  // The patches rely on the file layout: the version at byte 4, the record at 64, and inside it
  // the sentinel at +0, the element type at +4, the byte size at +8 and the data offset at +16,
  // all little-endian. Thus 0x80 at 64 + 8 reads as 128 bytes. Strings with zero bytes are given
  // an explicit length, since they would otherwise end at the first zero.
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {"truncated", [&] { std::filesystem::resize_file(weights, 200); },
       where + "blob data at offset 128 (256 bytes) lies outside the weight file (200 bytes)"},
      {"no header", [&] { std::filesystem::resize_file(weights, 10); },
       where + "weight file weight.bin is truncated (10 bytes, no header)"},
      {"bad sentinel", [&] { patchFile(weights, 64, "\x01\x02\x03\x04"); }, where + "blob record at offset 64 has a bad sentinel"},
      {"wrong version", [&] { patchFile(weights, 4, std::string("\x01\0\0\0", 4)); },
       where + "weight file weight.bin has storage version 1, expected 2"},
      {"data offset past the end", [&] { patchFile(weights, 64 + 16, std::string("\xff\xff\xff\xff\0\0\0\0", 8)); },
       where + "blob data at offset 4294967295 (256 bytes) lies outside the weight file (384 bytes)"},
      {"size disagrees", [&] { patchFile(weights, 64 + 8, std::string("\x80\0\0\0\0\0\0\0", 8)); },
       where + "blob at offset 64 holds 128 bytes, expected 256 for [4, 16] fp32"},
      {"element type disagrees", [&] { patchFile(weights, 64 + 4, std::string("\x01\0\0\0", 4)); },
       where + "blob at offset 64 has element type code 1, expected 2 (fp32)"},
  };
  for (const auto& c : cases) {
    // The bundle is rebuilt for each case, so the damage of one does not carry over into the next
    // and hide its error.
    std::filesystem::remove_all(bundle);
    goodModel().save(bundle);
    c.damage();
    expectThrowWhat<MLModelError>([&] { MLModel::load(bundle); }, prefix(bundle) + c.error);
  }
}

TEST(BundleErrorsTest, BadProgramsFailTheLoadWithTheirReason) {
  TempDir dir;
  const auto bundle = dir / "P.mlmodelc";
  struct Case {
    const char* what;
    std::function<void(MilBuilder&)> edit;
    std::string error;  // after the bundle prefix, or the whole text when it starts with "Model bundle"
  } cases[] = {
      {"unknown op", [](MilBuilder& b) { b.op("fancy_op", {{"fp32", {1, 4}, "z"}}, {{"x", "y"}}); },
       "Model bundle " + bundle.string() + " uses the operation 'fancy_op' (function 'main'), which this runtime does not support"},
      {"wrong rank", [](MilBuilder& b) {
         // The 16 zeros fill 1 x 4 x 4 exactly, so the constant itself is consistent and the rank
         // is what the linear op has to reject.
         b.constant("w3", "fp32", {1, 4, 4}, std::vector<double>(16, 0));
         b.op("linear", {{"fp32", {1, 4}, "z"}}, {{"weight", "w3"}, {"x", "y"}});
       }, "function 'main': op 'op_1' (linear, line 8): [linear] weight must have rank 2, got 3"},
      {"declared shape disagrees", [](MilBuilder& b) { b.op("relu", {{"fp32", {1, 5}, "z"}}, {{"x", "y"}}); },
       "function 'main': op 'op_1' (relu, line 7): output 'z' is declared [1, 5] but the operation gives [1, 4]"},
      {"huge declared shape", [](MilBuilder& b) { b.input("big", "fp32", {100000, 100000, 100000}); },
       "function 'main': input 'big': declared shape [100000, 100000, 100000] is too large"},
      {"blob offset past the end", [](MilBuilder& b) {
         // Written as raw text because the offset must point outside the 384-byte weight file,
         // whereas the constants added through the builder refer to data it has stored.
         b.rawStatement("tensor<fp32, [16]> far = const()[name = string(\"far\"), val = tensor<fp32, [16]>(BLOBFILE(path = "
                        "string(\"@model_path/weights/weight.bin\"), offset = uint64(1000000)))];");
       }, "function 'main': op 'far' (const, line 7): blob record at offset 1000000 lies outside the weight file (384 bytes)"},
      {"path leaves the bundle", [](MilBuilder& b) {
         // The path has the required @model_path/ start and the offset is that of a real record,
         // so the ".." step is the only reason to refuse it.
         b.rawStatement("tensor<fp32, [16]> far = const()[name = string(\"far\"), val = tensor<fp32, [16]>(BLOBFILE(path = "
                        "string(\"@model_path/../weights/weight.bin\"), offset = uint64(64)))];");
       }, "function 'main': op 'far' (const, line 7): weight path '@model_path/../weights/weight.bin' leaves the bundle"},
      {"absolute path", [](MilBuilder& b) {
         // Here the path lacks the @model_path/ start, which gives a different message from the
         // ".." case.
         b.rawStatement("tensor<fp32, [16]> far = const()[name = string(\"far\"), val = tensor<fp32, [16]>(BLOBFILE(path = "
                        "string(\"/etc/passwd\"), offset = uint64(64)))];");
       }, "function 'main': op 'far' (const, line 7): weight path '/etc/passwd' does not start with @model_path/"},
      {"inline count", [](MilBuilder& b) { b.rawStatement("tensor<int32, [3]> k = const()[name = string(\"k\"), val = tensor<int32, [3]>([1, 2])];"); },
       "function 'main': op 'k' (const, line 7): inline tensor [3] has 2 values, expected 3"},
      // Declared far larger than the values given: refused without reserving the declared size.
      {"huge inline count", [](MilBuilder& b) {
         // 2^30 fp32 elements would take 4 GiB, while the text supplies two values.
         b.rawStatement("tensor<fp32, [1073741824]> k = const()[name = string(\"k\"), val = tensor<fp32, [1073741824]>([1, 2])];");
       }, "function 'main': op 'k' (const, line 7): inline tensor [1073741824] has 2 values, expected 1073741824"},
      {"pad value beyond the integers", [](MilBuilder& b) {
         b.constant("ki", "int32", {2}, {1, 2});
         // One element of padding on both sides of two values gives the declared length, 1 + 2 + 1
         // = 4, so the shape is right and only 1e10, far above the int32 maximum of 2147483647, is
         // wrong.
         b.op("pad", {{"int32", {4}, "z"}},
              {{"constant_val", b.constFloat("cv", 1e10)}, {"pad", b.constInts("pp", {1, 1})}, {"x", "ki"}});
       }, "function 'main': op 'op_1' (pad, line 10): [pad] constant_val 10000000000.000000 does not fit the integer input"},
      {"fill value beyond the integers", [](MilBuilder& b) {
         // The expected text shows 2147483648, one more than the largest int32, and not the 1e10
         // passed in.
         b.op("fill", {{"int32", {2}, "z"}}, {{"shape", b.constInts("fs", {2})}, {"value", b.constFloat("fv", 1e10, "int32")}});
       }, "function 'main': op 'op_1' (fill, line 9): [fill] value 2147483648.000000 does not fit the integer result"},
      {"undefined variable", [](MilBuilder& b) { b.op("relu", {{"fp32", {1, 4}, "z"}}, {{"x", "nowhere"}}); },
       "function 'main': op 'op_1' (relu, line 7): unknown variable 'nowhere'"},
      {"syntax", [](MilBuilder& b) { b.rawStatement("tensor<fp32, [1, 4]> z = relu(x = y"); },
       "model.mil line 8: expected ')', found '}'"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(bundle);
    MilBuilder b = goodModel();
    // The edit comes before the save, so constants added by a case are written into the bundle
    // along with the program.
    c.edit(b);
    b.save(bundle);
    // rfind with position 0 can only match at the start, so this asks whether the text begins with
    // "Model bundle". The syntax case starts with a lower-case "model.mil" and therefore gets the
    // prefix.
    const std::string want = c.error.rfind("Model bundle", 0) == 0 ? c.error : prefix(bundle) + c.error;
    expectThrowWhat<MLModelError>([&] { MLModel::load(bundle); }, want);
  }
}

// The steps share one folder and depend on their order: no folder, a folder without its
// description, a complete bundle asked for an unknown function, then single files spoiled or
// removed.
TEST(BundleErrorsTest, MissingPiecesFailClearly) {
  TempDir dir;
  const auto bundle = dir / "Q.mlmodelc";
  expectThrowWhat<MLModelError>([&] { MLModel::load(bundle); }, "Model bundle not found: " + bundle.string());
  coreml::tools::SaveOptions noDescription;
  noDescription.writeCompiledDescription = false;
  goodModel().save(bundle, noDescription);
  expectThrowWhat<MLModelError>([&] { MLModel::load(bundle); }, "Model bundle " + bundle.string() + " has no coremldata.bin");
  goodModel().save(bundle);
  expectThrowWhat<MLModelError>([&] { MLModel::load(bundle, {.functionName = "other"}); },
                                "Model bundle " + bundle.string() + " has no function 'other'");
  // The JSON itself is valid, but inputSchema is a number where a list is required.
  orvek::testing::writeFile(bundle / "metadata.json", "[{\"inputSchema\": 3}]");
  expectThrowWhat<MLModelError>([&] { MLModel::load(bundle); }, prefix(bundle) + "metadata.json: inputSchema is not a list");
  // The bad metadata has to go before model.mil is removed; otherwise the bundle would have two
  // faults and the message could be about the wrong one.
  std::filesystem::remove(bundle / "metadata.json");
  std::filesystem::remove(bundle / "model.mil");
  expectThrowWhat<MLModelError>([&] { MLModel::load(bundle); }, prefix(bundle) + "no model.mil");
}

TEST(BundleErrorsTest, EveryTruncationOfTheProgramFailsCleanly) {
  TempDir dir;
  const auto bundle = dir / "T.mlmodelc";
  MilBuilder b = goodModel();
  // The softmax and its inline axis constant add a second op and a second output, giving the cuts
  // more kinds of syntax to fall into.
  b.op("softmax", {{"fp32", {1, 4}, "z"}}, {{"axis", b.constInt("ax", -1)}, {"x", "y"}});
  b.output("z");
  b.save(bundle);
  const std::string text = b.programText();
  int loaded = 0;
  // Cuts at every third length, starting with an empty file and stopping short of the full text.
  // Only MLModelError is caught, so any other exception fails the test, and a prefix that loads is
  // counted.
  for (std::size_t cut = 0; cut < text.size(); cut += 3) {
    orvek::testing::writeFile(bundle / "model.mil", text.substr(0, cut));
    try {
      MLModel::load(bundle);
      ++loaded;
    } catch (const MLModelError&) {
    }
  }
  EXPECT_EQ(loaded, 0);
  // Restoring the whole text shows that the refusals came from the cuts and not from something
  // else in the bundle.
  orvek::testing::writeFile(bundle / "model.mil", text);
  EXPECT_NO_THROW(MLModel::load(bundle));
}

TEST(BundleErrorsTest, DamagedWeightRecordsNeverCrash) {
  TempDir dir;
  const auto bundle = dir / "W.mlmodelc";
  goodModel().save(bundle);
  const auto weights = bundle / "weights" / "weight.bin";
  const std::string original = orvek::testing::readFile(weights);
  // Every byte of the header and the record, set to 0xFF in turn.
  for (std::size_t at = 0; at < 128; ++at) {
    // Each round starts again from the intact bytes, so exactly one position is overwritten. The
    // weight data from byte 128 on is left alone.
    std::string damaged = original;
    damaged[at] = '\xff';
    orvek::testing::writeFile(weights, damaged);
    try {
      auto model = MLModel::load(bundle);
      // Some of these changes may still load. The model is then run as well, so that a bad record
      // accepted by the loader has to either give an output or raise an MLModelError.
      auto y = predictOne(*model, {{"x", array({1, 16}, randomValues(16, 1))}}, "y");
      EXPECT_TRUE(y);
    } catch (const MLModelError&) {
    }
  }
}

// fancy_op is used twice but expected once in the list, and the supported relu between the unknown
// ops is not named. One load has to report both unknown ops, instead of stopping at the first.
TEST(BundleErrorsTest, EveryUnsupportedOperationIsNamedAtOnce) {
  TempDir dir;
  const auto bundle = dir / "U.mlmodelc";
  MilBuilder b = goodModel();
  b.op("fancy_op", {{"fp32", {1, 4}, "z"}}, {{"x", "y"}});
  b.op("relu", {{"fp32", {1, 4}, "r"}}, {{"x", "z"}});
  b.op("other_op", {{"fp32", {1, 4}, "q"}}, {{"x", "r"}});
  b.op("fancy_op", {{"fp32", {1, 4}, "q2"}}, {{"x", "q"}});
  b.save(bundle);
  expectThrowWhat<MLModelError>([&] { MLModel::load(bundle); },
                                "Model bundle " + bundle.string() +
                                    " uses the operations 'fancy_op', 'other_op' (function 'main'), which this runtime does not support");
}

TEST(BundleErrorsTest, OtherModelTypesAreNamedNotCalledMalformed) {
  TempDir dir;
  // Closes the parenthesis that the expected texts below open before the quoted type name.
  const std::string tail = "), which this runtime does not support: it runs ML programs only";
  // Builds a minimal description file: the type as four bytes in the machine's own order, followed
  // by 80 zero bytes.
  auto archive = [](std::uint32_t type) { return std::string(reinterpret_cast<const char*>(&type), 4) + std::string(80, '\0'); };
  // A compiled neural network: its archive names the type, the graph is in espresso files.
  const auto network = dir / "N.mlmodelc";
  orvek::testing::writeFile(network / "coremldata.bin", archive(500));
  orvek::testing::writeFile(network / "model.espresso.net", "{}");
  expectThrowWhat<MLModelError>([&] { MLModel::load(network); },
                                "Model bundle " + network.string() + " holds a neural network model ('neuralNetwork'" + tail);
  // A pipeline: sub-models in numbered folders, no program at the top.
  const auto pipeline = dir / "P.mlmodelc";
  // The top-level archive carries type 0, so the expected answer has to come from the numbered
  // sub-model folder.
  orvek::testing::writeFile(pipeline / "coremldata.bin", archive(0));
  orvek::testing::writeFile(pipeline / "model0" / "coremldata.bin", archive(502));
  expectThrowWhat<MLModelError>([&] { MLModel::load(pipeline); },
                                "Model bundle " + pipeline.string() + " holds a pipeline model ('pipeline'" + tail);
  const auto classifier = dir / "C.mlmodelc";
  // No network file is written beside this archive, so its type code alone must lead to the quoted
  // name.
  orvek::testing::writeFile(classifier / "coremldata.bin", archive(403));
  expectThrowWhat<MLModelError>([&] { MLModel::load(classifier); },
                                "Model bundle " + classifier.string() + " holds a neural network model ('neuralNetworkClassifier'" + tail);
}
