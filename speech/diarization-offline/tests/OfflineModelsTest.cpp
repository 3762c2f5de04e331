// The offline model set from the loopback hub, its PLDA parameters, and the PLDA transform on
// the synthetic PldaRho model (rho = embedding × pldaMatrix()ᵀ).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/tasks/Cancellation.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/OfflineDiarizerModels.h"
#include "speech/diarization-offline/PLDATransform.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using orvek::testing::writeFile;
using tools::SyntheticDiarizerModelSet;

// The suite shares one loaded model set: set-up writes synthetic files, serves them from the
// loopback hub and loads them once, and the tests read the result through static pointers. Those
// pointers are raw because gtest runs the suite hooks as static functions; only the hooks assign
// or delete them.
class OfflineModelsTest : public ::testing::Test {
 protected:
  // The set served by a loopback hub and loaded into dir_/cache.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    SyntheticDiarizerModelSet::writeOffline(dir_->path() / "published");
    hub_ = new testing::FakeHub;
    // The published tree is registered file by file under its path relative to the root, with
    // forward slashes, so the hub offers the same folder layout that writeOffline made. Binary
    // mode keeps the bytes unchanged.
    for (const auto& entry : fs::recursive_directory_iterator(dir_->path() / "published")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      hub_->addFile("Tavrenic/speaker-diarization-coreml",
                    fs::relative(entry.path(), dir_->path() / "published").generic_string(),
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    setenv("REGISTRY_URL", hub_->baseUrl().c_str(), 1);
    models_ = new OfflineDiarizerModels(OfflineDiarizerModels::load(dir_->path() / "cache"));
    // Swapped only after the load above, which needs the hub's address. The tests run with this
    // address in the environment, so a repeated load is meant to find its files in dir_/cache.
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the models were loaded from files under dir_, so the folder goes
    // last.
    delete models_;
    delete hub_;
    delete dir_;
  }
  // The first 128 values start from a, the other 128 from b, and a small ramp makes neighbours
  // differ. For embedding(0.5, 0.25), e[0] is 0.5, e[127] is 0.627, e[128] is 0.378 and e[255] is
  // 0.505.
  static std::vector<float> embedding(float a, float b) {
    std::vector<float> e(256);
    for (int j = 0; j < 256; ++j) e[j] = (j < 128 ? a : b) + 0.001f * static_cast<float>(j);
    return e;
  }
  // Computes the reference result without the model: the matrix is row-major with 128 rows of 256,
  // and each output is one row's dot product with the embedding, summed in double.
  static std::vector<double> expectedRho(const std::vector<float>& e) {
    const auto w = SyntheticDiarizerModelSet::pldaMatrix();
    std::vector<double> rho(128, 0.0);
    for (int r = 0; r < 128; ++r)
      for (int k = 0; k < 256; ++k) rho[r] += w[r * 256 + k] * e[k];
    return rho;
  }
  static inline TempDir* dir_ = nullptr;
  static inline testing::FakeHub* hub_ = nullptr;
  static inline OfflineDiarizerModels* models_ = nullptr;
};

TEST_F(OfflineModelsTest, LoadsFromTheHubWithPsi) {
  EXPECT_TRUE(fs::exists(dir_->path() / "cache" / "speaker-diarization" / "PldaRho.mlmodelc"));
  ASSERT_EQ(models_->pldaPsi.size(), 128u);
  // Exact comparison is fine here because 2.375 is 19/8, which binary floating point holds without
  // rounding.
  EXPECT_EQ(models_->pldaPsi[3], 2.375);
  EXPECT_GT(models_->compilationDuration, 0.0);
  EXPECT_TRUE(models_->fbankModel && models_->segmentationModel && models_->embeddingModel);
  EXPECT_EQ(models_->fbankModel->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
  // Present now: nothing is fetched.
  hub_->clearRequests();
  // The set-up load filled this folder from the same hub, so its requests had to be cleared first
  // for the count below to describe this load alone.
  OfflineDiarizerModels::load(dir_->path() / "cache");
  EXPECT_EQ(hub_->fileRequestCount(), 0u);
}

TEST_F(OfflineModelsTest, PsiFileTable) {
  using E = OfflineDiarizationError;
  // A pointer to the helper function, not its result; each call below builds the JSON for the psi
  // values it is given.
  const auto b64 = SyntheticDiarizerModelSet::pldaParametersJson;
  TempDir dir;
  expectThrowWhat<E>([&] { OfflineDiarizerModels::loadPLDAPsi(dir.path()); },
                     "Processing failed: PLDA parameters file not found in " + dir.path().string());
  // The top-level file wins over the repository folder's copy.
  writeFile(dir / "speaker-diarization" / "plda-parameters.json", b64({1.0f, 2.0f}));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path()), (std::vector<double>{1.0, 2.0}));
  writeFile(dir / "plda-parameters.json", b64({4.0f}));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path()), (std::vector<double>{4.0}));
  struct Case {
    std::string json;
    std::string error;  // empty: one value 1.0
  };
  // The cases overwrite the top-level file, while the folder's copy still holds 1.0 and 2.0, so
  // falling back to that copy would fail the case. The four-character string carries only 3 bytes,
  // less than one 4-byte float, and so counts as empty. In the line-break case the raw literal
  // keeps the escape, and the JSON parser turns it into a real line break.
  const std::vector<Case> cases = {
      {R"({"tensors":{"psi":{"data_base64":"AACAPwAA"}}})", ""},          // 6 bytes: one value
      {R"({"tensors":{"psi":{"data_base64":"AAC\nAPw=="}}})", ""},       // line break inside
      {R"({"tensors":{"psi":{"data_base64":"AACA"}}})", "Processing failed: PLDA psi tensor is empty"},
      {R"({"other":{}})", "Processing failed: Failed to decode PLDA psi parameters"},
      {R"([1, 2])", "Processing failed: Failed to decode PLDA psi parameters"},
      {R"({"tensors":{"psi":{"data_base64":5}}})", "Processing failed: Failed to decode PLDA psi parameters"},
      {R"({"tensors":{"psi":{"data_base64":"AADAfw=="}}})", "Processing failed: PLDA psi value 0 is not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeFile(dir / "plda-parameters.json", c.json);
    if (c.error.empty()) {
      EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path()), (std::vector<double>{1.0}));
    } else {
      expectThrowWhat<E>([&] { OfflineDiarizerModels::loadPLDAPsi(dir.path()); }, c.error);
    }
  }
  // One byte over the limit. The content is only spaces, which is not valid JSON, so getting the
  // size message shows that the size is checked before parsing.
  writeFile(dir / "plda-parameters.json", std::string(OfflineDiarizerModels::maxParameterFileBytes + 1, ' '));
  expectThrowWhat<E>([&] { OfflineDiarizerModels::loadPLDAPsi(dir.path()); },
                     "Processing failed: PLDA parameters file is larger than 16777216 bytes");
}

TEST_F(OfflineModelsTest, PldaTransformsInBatchesInOrder) {
  const PLDATransform plda(models_->pldaRhoModel, models_->pldaPsi);
  // The type is spelled out because transform also takes a single embedding, and bare braces would
  // not say which overload is meant.
  EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
  for (std::size_t n : {1u, 33u, 70u}) {  // batches 1; 32 + 1; 32 + 32 + 6
    std::vector<std::vector<float>> embeddings;
    // Each row gets its own mix, from 0 and 1 in row 0 to 0.69 and 0.31 in row 69, so that rows
    // returned in another order can be told apart.
    for (std::size_t i = 0; i < n; ++i) embeddings.push_back(embedding(0.01f * i, 1.0f - 0.01f * i));
    const auto rho = plda.transform(embeddings);
    ASSERT_EQ(rho.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto want = expectedRho(embeddings[i]);
      ASSERT_EQ(rho[i].size(), 128u);
      // A step of 17 samples 8 of the 128 values, from 0 to 119.
      for (int k = 0; k < 128; k += 17) EXPECT_NEAR(rho[i][k], want[k], 1e-4) << "row " << i;
    }
  }
  const auto single = plda.transform(embedding(0.5f, 0.25f));
  EXPECT_NEAR(single[0], expectedRho(embedding(0.5f, 0.25f))[0], 1e-5);
}

TEST_F(OfflineModelsTest, PldaErrorsAndScore) {
  using E = OfflineDiarizationError;
  const PLDATransform plda(models_->pldaRhoModel, models_->pldaPsi);
  // The wrong length comes last, after two valid rows, so checking only the first row would not be
  // enough.
  std::vector<std::vector<float>> bad = {embedding(1, 0), embedding(0, 1), std::vector<float>(255, 0.0f)};
  expectThrowWhat<E>([&] { plda.transform(bad); }, "Invalid configuration: Expected 256-dim embeddings, got 255");
  expectThrowWhat<E>([&] { plda.transform(std::vector<float>(3, 0.0f)); },
                     "Invalid configuration: Expected 256-dim embedding, got 3");
  // A model whose output is not "rho".
  const PLDATransform wrong(models_->embeddingModel, {});
  // Building the transform with an unsuitable model succeeds; the failure appears only when it
  // runs.
  EXPECT_THROW(wrong.transform(std::vector<std::vector<float>>{embedding(1, 0)}), std::exception);
  tasks::CancellationSource source;
  source.cancel();
  {
    // The token applies while the scope object lives, so the inner block keeps the cancellation
    // away from the score checks below.
    tasks::CancellationScope scope(source.token());
    EXPECT_THROW(plda.transform(std::vector<std::vector<float>>{embedding(1, 0)}), tasks::CancellationError);
  }
  std::vector<double> a(128, 0.5), b127(127, 0.5), zero(128, 0.0);
  EXPECT_NEAR(plda.score(a, a), 1.0, 1e-12);
  // Vectors of different length and zero vectors are not errors for score: both give exactly 0,
  // and a NaN from dividing by a zero norm would fail the comparison.
  EXPECT_EQ(plda.score(a, b127), 0.0);
  EXPECT_EQ(plda.score(zero, zero), 0.0);
}

}  // namespace
}  // namespace kelmora
