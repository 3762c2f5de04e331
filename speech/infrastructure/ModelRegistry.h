#pragma once
// Where the model hub is, the hub URLs of the speech package and the download proxy settings.
//
//   ModelRegistry::apiModels("Tavrenic/silero-vad-coreml", "tree/main");
//   // {base}/api/models/Tavrenic/silero-vad-coreml/tree/main
//
// {base} is `baseURL()` read at each call: the override, else REGISTRY_URL, else
// MODEL_REGISTRY_URL (a present variable wins even when empty), else the public hub. The
// builders join their texts exactly as given (no encoding, no slashes added or removed) and
// throw ModelRegistry::Error when the result is not an absolute URL. Thread-safe.

#include <optional>
#include <stdexcept>
#include <string>

#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

struct ProxyEndpoint {
  std::string host;
  int port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};

// The connection proxies of the hub session, per scheme of the requested URL.
struct ProxySettings {
  std::optional<ProxyEndpoint> https{};
  std::optional<ProxyEndpoint> http{};
  bool operator==(const ProxySettings&) const = default;
};

class ModelRegistry {
 public:
  class Error : public std::runtime_error {
   public:
    // "Invalid URL construction: " + text.
    static Error invalidURL(const std::string& text);
    const std::string& text() const { return text_; }

   private:
    Error(const std::string& description, std::string text)
        : std::runtime_error(description), text_(std::move(text)) {}
    std::string text_;
  };

  // The public hub's address: scheme and host, no trailing slash.
  static const std::string defaultBaseURL;

  static std::string baseURL();
  static void setBaseURL(std::string url);

  static std::string apiModels(const std::string& repoId, const std::string& path);
  static std::string resolveModel(const std::string& repoId, const std::string& path);
  static std::string apiDatasets(const std::string& datasetId, const std::string& path);
  static std::string resolveDataset(const std::string& datasetId, const std::string& path);
  static std::string resolveDatasetBase(const std::string& datasetId);  // never throws

  // Proxies from `https_proxy` and `http_proxy` (lower case only), or none when neither
  // gives one. The hub session reads it once, when it is created.
  static std::optional<ProxySettings> configureProxySettings();
  // One proxy value ("http://host:port"); `type` is "HTTPS" or "HTTP". A value without a
  // host or an explicit port is refused with a warning (credentials removed from it).
  static std::optional<ProxyEndpoint> parseProxyURL(const std::string& value,
                                                    const std::string& type);

  static const AppLogger& logger();
};

}  // namespace kelmora
