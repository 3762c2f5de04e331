/*
 * Finds and creates the cache folder, reads files whole up to a size limit and parses JSON up to a
 * nesting limit. kokoroModelFolder builds on ttsCacheDirectory, so asking for the model path can
 * create the cache folder too. No result is kept: the environment is read again on each call.
 */
#include "speech/synthesis-text/TtsFiles.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace kelmora {

namespace fs = std::filesystem;

namespace {

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw fs::filesystem_error("No home folder for the synthesis cache", std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

fs::path ttsCacheDirectory() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const fs::path folder = (xdg && *xdg ? fs::path(xdg) : homeFolder() / ".cache") / "kelmora";
  std::error_code ec;
  // A link counts by itself, even if its target is gone. A failed lookup counts as absent, so the
  // creation below reports the error.
  if (fs::exists(fs::symlink_status(folder, ec))) return folder;
  fs::create_directories(folder.parent_path());
  // EEXIST is accepted because another process may have made the folder since the lookup.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw fs::filesystem_error("Cannot create the synthesis cache folder", folder, std::error_code(errno, std::generic_category()));
  return folder;
}

fs::path kokoroModelFolder() { return ttsCacheDirectory() / "Models" / "kokoro"; }

namespace tts {

std::string readFileCapped(const fs::path& path, std::size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  std::string bytes;
  char buffer[1 << 16];
  while (in) {
    in.read(buffer, sizeof buffer);
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each 64 KiB chunk, so reading an oversized file stops early; exactly maxBytes
    // passes.
    if (bytes.size() > maxBytes)
      throw std::runtime_error(path.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
  }
  if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
  return bytes;
}

nlohmann::json parseUntrustedJson(const std::string& bytes, int maxDepth) {
  int depth = 0;
  nlohmann::json::parser_callback_t limit = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if (event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) {
      // d counts the containers already open, so the outermost one has depth 1; with a limit of 32
      // the 33rd level throws before it is built.
      depth = d + 1;
      if (depth > maxDepth) throw nlohmann::json::out_of_range::create(406, "nesting deeper than " + std::to_string(maxDepth), nullptr);
    }
    return true;
  };
  return nlohmann::json::parse(bytes, limit);
}

bool g2pModelsOptional() {
  const char* value = std::getenv("ORVEK_TTS_G2P_OPTIONAL");
  return value && std::string(value) == "1";
}

}  // namespace tts
}  // namespace kelmora
