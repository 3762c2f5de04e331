#pragma once
// Shared by the Kokoro tests: a private synthesis cache folder per test, an environment
// variable set for one scope, and a recorder of the lines that go to the system log only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/TempDir.h"
#include "speech/synthesis-text/TtsJournal.h"

namespace kelmora::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The synthesis cache of this test: XDG_CACHE_HOME points into a private temporary folder.
class CacheFolder {
 public:
  CacheFolder() : env_("XDG_CACHE_HOME", (temp_.path() / "cache").string()) {}
  std::filesystem::path kokoro() const { return temp_.path() / "cache" / "kelmora" / "Models" / "kokoro"; }
  const std::filesystem::path& root() const { return temp_.path(); }

 private:
  orvek::testing::TempDir temp_;
  ScopedEnv env_;
};

class JournalRecorder {
 public:
  JournalRecorder() {
    tts::setJournalObserver([this](const std::string&, const std::string& message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(message);
    });
  }
  ~JournalRecorder() { tts::setJournalObserver({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kelmora::testing
