/*
 * Loads the models and the PLDA psi vector that the offline pipeline runs on and returns them as
 * one value. load settles the root folder, obtains the models through two DownloadUtils calls, one
 * per compute unit setting, and then has loadPLDAPsi read psi from a JSON file below the same
 * root. The helper take sits between the two worlds: it turns a lookup in the returned map into a
 * usable model or an error. Any failure leaves by exception, so a caller gets a complete set or
 * none.
 */
#include "speech/diarization-offline/OfflineDiarizerModels.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/Repo.h"

namespace kelmora {

namespace fs = std::filesystem;

namespace {

// Standard base64; characters outside the alphabet (line breaks, padding) are skipped.
std::string decodeBase64(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    // value gathers six bits per character, and bits counts those not yet written out. For "QUI"
    // the digits are 16, 20 and 8: after two of them value is 1044 with 12 bits, and 1044 >> 4
    // gives 65; the third leads to 66. Bits already written move up and finally fall off the
    // unsigned value, which does not matter because at most 12 are pending.
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  // Two, four or six bits left over at the end do not fill a byte and are dropped.
  return out;
}

std::shared_ptr<coreml::MLModel> take(const std::map<std::string, std::shared_ptr<coreml::MLModel>>& models,
                                      const std::string& name) {
  // The map is keyed by file name, so the suffix is added here, while the error carries the bare
  // name. An entry holding a null pointer counts as missing.
  auto it = models.find(name + ".mlmodelc");
  if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(name);
  return it->second;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt);
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const std::optional<coreml::MLModelConfiguration>&,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const AppLogger logger("OfflineDiarizerModels");
  const fs::path root = directory ? *directory : defaultModelsDirectory();
  logger.info("Loading offline diarization models from " + root.string());
  const auto start = std::chrono::steady_clock::now();
  const auto main = DownloadUtils::loadModels(Repo::diarizer,
                                              {"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"},
                                              root, coreml::MLComputeUnits::all, "offline", progressHandler);
  OfflineDiarizerModels set;
  set.segmentationModel = take(main, "Segmentation");
  set.embeddingModel = take(main, "Embedding");
  set.pldaRhoModel = take(main, "PldaRho");
  // A second call is needed because loadModels takes one compute unit setting for all the names
  // passed to it.
  const auto fbank = DownloadUtils::loadModels(Repo::diarizer, {"FBank.mlmodelc"}, root,
                                               coreml::MLComputeUnits::cpuOnly, "offline", progressHandler);
  set.fbankModel = take(fbank, "FBank");
  // Read after the model loads, since the parameter file arrives with the downloaded models.
  set.pldaPsi = loadPLDAPsi(root);
  set.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ostringstream seconds;
  seconds << std::fixed << std::setprecision(3) << set.compilationDuration;
  logger.info("Offline diarization models ready (compile: " + seconds.str() +
              "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
  return set;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
  using E = OfflineDiarizationError;
  std::optional<fs::path> file;
  for (const char* candidate : {"plda-parameters.json", "speaker-diarization/plda-parameters.json",
                                "speaker-diarization-coreml/plda-parameters.json",
                                "speaker-diarization-offline/plda-parameters.json"}) {
    std::error_code error;
    // The error_code overload keeps an unreadable candidate from throwing: it counts as absent and
    // the next one is tried.
    if (fs::exists(directory / candidate, error)) {
      file = directory / candidate;
      break;
    }
  }
  if (!file) throw E::processingFailed("PLDA parameters file not found in " + directory.string());
  // The file comes with the downloaded models: its size and its values are checked.
  std::error_code error;
  const auto size = fs::file_size(*file, error);
  if (error) throw fs::filesystem_error("cannot read PLDA parameters", *file, error);
  // Tested before the read, so an oversized file is not pulled into memory. A file of exactly the
  // limit, 16777216 bytes, still passes.
  if (size > maxParameterFileBytes)
    throw E::processingFailed("PLDA parameters file is larger than " + std::to_string(maxParameterFileBytes) +
                              " bytes");
  std::ifstream in(*file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read PLDA parameters", *file, std::make_error_code(std::errc::io_error));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto root = nlohmann::json::parse(text);
  std::string decoded;
  const auto fail = [] { return E::processingFailed("Failed to decode PLDA psi parameters"); };
  // The order inside each condition matters: root is const, and operator[] on a const JSON object
  // requires the key to exist, so contains has to come first.
  if (!root.is_object() || !root.contains("tensors") || !root["tensors"].is_object()) throw fail();
  const auto& tensors = root["tensors"];
  if (!tensors.contains("psi") || !tensors["psi"].is_object()) throw fail();
  const auto& psi = tensors["psi"];
  if (!psi.contains("data_base64") || !psi["data_base64"].is_string()) throw fail();
  decoded = decodeBase64(psi["data_base64"].get<std::string>());
  if (decoded.size() < 4) throw E::processingFailed("PLDA psi tensor is empty");
  // Four bytes make one value and a remainder of one to three bytes is ignored: 512 and 514
  // decoded bytes both give 128 values.
  const std::size_t count = decoded.size() / 4;
  if (count > maxPsiValues)
    throw E::processingFailed("PLDA psi tensor holds " + std::to_string(count) + " values, at most " +
                              std::to_string(maxPsiValues) + " are accepted");
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    float v;
    // memcpy, because the bytes of a string need not be aligned for a float and may not be read
    // through a float pointer.
    std::memcpy(&v, decoded.data() + 4 * i, 4);  // little-endian, as this platform
    if (!std::isfinite(v)) throw E::processingFailed("PLDA psi value " + std::to_string(i) + " is not finite");
    values[i] = v;
  }
  return values;
}

}  // namespace kelmora
