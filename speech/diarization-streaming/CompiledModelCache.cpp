/*
 * Turns a model path into a loaded model, keeping compiled packages on disk between runs.
 * loadCompiled takes a ready bundle directly; for other sources it combines the checked cache
 * folder, the file stem and the fingerprint into an entry path, and compiles only when that entry
 * is missing, malformed or fails to load. A new entry is copied to a staging folder and then
 * renamed, so a half-copied bundle never carries an entry's name. Entries left under older
 * fingerprints are not removed here.
 */
#include "speech/diarization-streaming/CompiledModelCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "speech/infrastructure/AppLogger.h"

namespace kelmora::CompiledModelCache {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger l("CompiledModelCache");
  return l;
}

// Mixes bytes one at a time by xor and multiplication, with unsigned wraparound, so their order
// matters. Entry names derive from this value: changing the constants or the fields fed in makes
// each package compile again under a new name.
struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  // Hashes the object's raw bytes, so use it only for types without padding; callers cast to
  // fixed-width integers to settle the size.
  template <class T>
  void addValue(T v) {
    add(&v, sizeof v);
  }
  // The length goes first so that neighbouring texts cannot run together: "ab" then "c" differs
  // from "a" then "bc".
  void addText(const std::string& s) {
    addValue(s.size());
    add(s.data(), s.size());
  }
};

void addStatus(Fnv& f, const fs::path& path, const std::string& relative) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(errno));
  f.addText(relative);
  // Keeps only the file type bits; a change of permissions alone does not alter the fingerprint.
  f.addValue(std::uint32_t(st.st_mode & S_IFMT));
  f.addValue(std::int64_t(st.st_size));
  f.addValue(std::int64_t(st.st_mtim.tv_sec));
  f.addValue(std::int64_t(st.st_mtim.tv_nsec));
}

void ensurePrivateFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("Cannot create the model cache " + folder.string() + ": " + ec.message());
  struct stat st {};
  // create_directories accepts an existing link to a folder, so lstat looks at the path itself and
  // refuses a link. Ownership is checked before the mode is changed.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("The model cache " + folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) throw std::runtime_error("The model cache " + folder.string() + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    throw std::runtime_error("Cannot make the model cache " + folder.string() + " private");
}

// A failed status query yields a type that is neither folder nor file, so a missing path gives
// false instead of an exception.
bool isBundle(const fs::path& source) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(source, ec)) && fs::is_regular_file(fs::symlink_status(source / "coremldata.bin", ec));
}

// Copies a compiled bundle without following links (the compiler writes none).
void copyBundle(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  // The iterator reaches a folder before its contents, so the parent of each target already
  // exists.
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const auto target = to / fs::relative(entry.path(), from);
    const auto status = entry.symlink_status();
    if (fs::is_directory(status)) fs::create_directory(target);
    else if (fs::is_regular_file(status)) fs::copy_file(entry.path(), target);
    else throw std::runtime_error("Unexpected entry in a compiled model: " + entry.path().string());
  }
}

fs::path compileInto(const fs::path& source, const fs::path& cache, const fs::path& entry) {
  const fs::path compiled = coreml::MLModel::compileModel(source);
  std::error_code ec;
  // Staging sits inside the cache so that the rename stays on one file system; the process id
  // keeps two processes from sharing a staging folder.
  const fs::path staging = cache / (".staging-" + std::to_string(::getpid()) + "-" + entry.filename().string());
  fs::remove_all(staging, ec);
  try {
    copyBundle(compiled, staging);
    // Removes the folder around the compiled bundle, not just the bundle, so compileModel must
    // return a path in a folder of its own.
    fs::remove_all(compiled.parent_path(), ec);
    // A rename cannot replace a folder that has contents, so the old entry goes first.
    fs::remove_all(entry, ec);
    fs::rename(staging, entry);
  } catch (...) {
    fs::remove_all(compiled.parent_path(), ec);
    fs::remove_all(staging, ec);
    throw;
  }
  return entry;
}

}  // namespace

fs::path directory() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // An empty or relative XDG_CACHE_HOME is passed over in favour of HOME.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) base = xdg;
  else if (home && *home && fs::path(home).is_absolute()) base = fs::path(home) / ".cache";
  else throw std::runtime_error("No private cache folder for compiled models: neither XDG_CACHE_HOME nor HOME is set");
  const fs::path folder = base / "kelmora" / "CompiledModels";
  ensurePrivateFolder(folder);
  return folder;
}

std::string fingerprint(const fs::path& source) {
  Fnv f;
  addStatus(f, source, ".");
  struct stat st {};
  if (::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::recursive_directory_iterator(source)) entries.push_back(e.path());
    // Directory iteration has no defined order; sorting makes an unchanged package give the same
    // hash.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) addStatus(f, e, fs::relative(e, source).generic_string());
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(f.h));
  return text;
}

std::shared_ptr<coreml::MLModel> loadCompiled(const fs::path& source, const coreml::MLModelConfiguration& configuration) {
  if (isBundle(source)) return coreml::MLModel::load(source, configuration);
  const fs::path cache = directory();
  // For example, Vad.mlpackage becomes "Vad-", 16 hexadecimal digits and ".mlmodelc". The
  // configuration is not part of the name, so one entry serves different configurations.
  const fs::path entry = cache / (source.stem().string() + "-" + fingerprint(source) + ".mlmodelc");
  std::error_code ec;
  if (isBundle(entry)) {
    try {
      return coreml::MLModel::load(entry, configuration);
    } catch (const std::exception& error) {
      logger().warning("Compiled model " + entry.string() + " failed to load (" + error.what() + "); compiling again");
    }
  } else if (fs::exists(fs::symlink_status(entry, ec))) {
    fs::remove_all(entry, ec);
  }
  compileInto(source, cache, entry);
  return coreml::MLModel::load(entry, configuration);
}

}  // namespace kelmora::CompiledModelCache
