#include "speech/infrastructure/ModelRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing/ExpectThrow.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;

class ModelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy", "http_proxy"})
      unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
  EXPECT_EQ(ModelRegistry::apiModels("Tavrenic/x", "tree/main"),
            "https://huggingface.co/api/models/Tavrenic/x/tree/main");
  setenv("MODEL_REGISTRY_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(ModelRegistry::resolveModel("Tavrenic/x", "a.bin"),
            "http://127.0.0.1:9//Tavrenic/x/resolve/main/a.bin");
  setenv("REGISTRY_URL", "http://127.0.0.1:8", 1);
  EXPECT_EQ(ModelRegistry::apiDatasets("d", "p"), "http://127.0.0.1:8/api/datasets/d/p");
  EXPECT_EQ(ModelRegistry::resolveDataset("d", "p"), "http://127.0.0.1:8/datasets/d/resolve/main/p");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("d"), "http://127.0.0.1:8/datasets/d/resolve/main");
}

TEST_F(ModelRegistryTest, UnparsableUrlsAreRefused) {
  expectThrowWhat<ModelRegistry::Error>(
      [] { ModelRegistry::resolveModel("Tavrenic/x", "a b.bin"); },
      "Invalid URL construction: https://huggingface.co/Tavrenic/x/resolve/main/a b.bin");
  setenv("REGISTRY_URL", "", 1);  // present and empty: used as it stands
  expectThrowWhat<ModelRegistry::Error>([] { ModelRegistry::apiModels("r", "p"); },
                                        "Invalid URL construction: /api/models/r/p");
}

TEST_F(ModelRegistryTest, ProxySettingsFromTheEnvironment) {
  EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
  setenv("https_proxy", "http://proxy.local:3128", 1);
  auto settings = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->https, (ProxyEndpoint{"proxy.local", 3128}));
  EXPECT_EQ(settings->http, std::nullopt);
  setenv("http_proxy", "http://user:pw@10.0.0.1:8080/path", 1);
  settings = ModelRegistry::configureProxySettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->http, (ProxyEndpoint{"10.0.0.1", 8080}));
  EXPECT_TRUE(settings->https);
}

TEST_F(ModelRegistryTest, ProxyWithoutPortIsRefusedWithoutLeakingCredentials) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ModelRegistry::parseProxyURL("http://alice:secret@proxy.local", "HTTPS"), std::nullopt);
  EXPECT_EQ(ModelRegistry::parseProxyURL("not a url", "HTTP"), std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[Kelmora.ModelRegistry] Invalid HTTPS proxy URL: http://proxy.local\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Invalid HTTP proxy URL: not a url"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(ModelRegistry::parseProxyURL("http://proxy.local:1", "SOCKS"), std::nullopt);
}

}  // namespace
}  // namespace kelmora
