/*
 * Finds the hub address, joins it with caller text into model and dataset URLs, and turns proxy
 * variables into settings. The URL builders start from baseURL() and, except for
 * resolveDatasetBase(), pass their result through checked(), which parses the text only to
 * validate it and returns it unchanged. baseURL() and setBaseURL() share the override under
 * overrideMutex.
 */
#include "speech/infrastructure/ModelRegistry.h"

#include <cstdlib>
#include <mutex>

#include "speech/infrastructure/detail/Url.h"

namespace kelmora {
namespace {

std::mutex overrideMutex;
std::optional<std::string> customBaseURL;

// The value is copied at once because getenv's pointer may stop being valid when the environment
// changes.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string checked(std::string text) {
  if (!detail::parseUrl(text)) throw ModelRegistry::Error::invalidURL(text);
  return text;
}

}  // namespace

ModelRegistry::Error ModelRegistry::Error::invalidURL(const std::string& text) {
  return Error("Invalid URL construction: " + text, text);
}

const std::string ModelRegistry::defaultBaseURL = "https://huggingface.co";

std::string ModelRegistry::baseURL() {
  {
    // The returned copy is made while the lock is held, so a concurrent setBaseURL() cannot alter
    // the string midway.
    std::lock_guard lock(overrideMutex);
    if (customBaseURL) return *customBaseURL;
  }
  if (auto value = environment("REGISTRY_URL")) return *value;
  if (auto value = environment("MODEL_REGISTRY_URL")) return *value;
  return defaultBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) {
  std::lock_guard lock(overrideMutex);
  // Even an empty url fills the optional, so baseURL() then returns it and no longer looks at the
  // environment.
  customBaseURL = std::move(url);
}

std::string ModelRegistry::apiModels(const std::string& repoId, const std::string& path) {
  return checked(baseURL() + "/api/models/" + repoId + "/" + path);
}

std::string ModelRegistry::resolveModel(const std::string& repoId, const std::string& path) {
  // For "a/b" and "c.json" this gives {base}/a/b/resolve/main/c.json; only dataset URLs carry a
  // kind prefix here.
  return checked(baseURL() + "/" + repoId + "/resolve/main/" + path);
}

std::string ModelRegistry::apiDatasets(const std::string& datasetId, const std::string& path) {
  return checked(baseURL() + "/api/datasets/" + datasetId + "/" + path);
}

std::string ModelRegistry::resolveDataset(const std::string& datasetId, const std::string& path) {
  return checked(baseURL() + "/datasets/" + datasetId + "/resolve/main/" + path);
}

std::string ModelRegistry::resolveDatasetBase(const std::string& datasetId) {
  return baseURL() + "/datasets/" + datasetId + "/resolve/main";
}

std::optional<ProxySettings> ModelRegistry::configureProxySettings() {
  ProxySettings settings;
  if (auto value = environment("https_proxy")) settings.https = parseProxyURL(*value, "HTTPS");
  if (auto value = environment("http_proxy")) settings.http = parseProxyURL(*value, "HTTP");
  // A variable that is set but refused by parseProxyURL() leaves its field empty and counts like
  // an unset one.
  if (!settings.https && !settings.http) return std::nullopt;
  return settings;
}

std::optional<ProxyEndpoint> ModelRegistry::parseProxyURL(const std::string& value,
                                                          const std::string& type) {
  auto parsed = detail::parseUrl(value);
  if (!parsed || !parsed->explicitPort) {
    // The value may carry credentials; they never reach the log.
    logger().warning("Invalid " + type + " proxy URL: " + detail::redactUserInfo(value));
    return std::nullopt;
  }
  // The comparison is case-sensitive: "https" gives none even when the value itself parses.
  if (type != "HTTPS" && type != "HTTP") return std::nullopt;
  logger().info("Configured " + type + " proxy: " + parsed->host + ":" +
                std::to_string(*parsed->explicitPort));
  return ProxyEndpoint{parsed->host, *parsed->explicitPort};
}

const AppLogger& ModelRegistry::logger() {
  static const AppLogger instance("ModelRegistry");
  return instance;
}

}  // namespace kelmora
