/*
 * Checks the on-disk cache of compiled models by looking at the folder it writes as well as at
 * what it returns. The fixture points XDG_CACHE_HOME into a temporary folder and works on a copy
 * of the model package, so a test can alter both freely. One test takes a single cache through a
 * first load, a repeat load, a changed source and a damaged entry; the steps must keep that order
 * because the entry counts build on each other. The other test tries a linked cache folder and
 * unusable packages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "platform/testing/TempDir.h"
#include "speech/diarization-streaming/CompiledModelCache.h"
#include "speech/diarization-streaming/tests/StreamingTestSupport.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

class CompiledModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional keeps an unset variable apart from an empty one, so TearDown can put back
    // exactly what was there.
    saved_ = std::getenv("XDG_CACHE_HOME") ? std::optional<std::string>(std::getenv("XDG_CACHE_HOME")) : std::nullopt;
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    fs::copy(streaming_test::models() / "packages" / "Sortformer_v2.1.mlpackage", dir_ / "model.mlpackage",
             fs::copy_options::recursive);
  }
  void TearDown() override {
    if (saved_) setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
  }
  orvek::testing::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(CompiledModelCacheTest, CompilesOnceAndAgainWhenTheSourceChanges) {
  const fs::path source = dir_ / "model.mlpackage";
  ASSERT_TRUE(CompiledModelCache::loadCompiled(source, {}));
  const fs::path cache = CompiledModelCache::directory();
  EXPECT_EQ(cache, dir_ / "cache" / "kelmora" / "CompiledModels");
  struct stat st {};
  // lstat does not follow a link, so the mode is that of the folder itself, open to its owner
  // only.
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto first = entries(cache);
  ASSERT_EQ(first.size(), 1u);
  // The unchanged write time shows that the second load reused the entry; an equal list of names
  // would also fit a recompile in place.
  const auto stamp = fs::last_write_time(first[0] / "coremldata.bin");
  ASSERT_TRUE(CompiledModelCache::loadCompiled(source, {}));
  EXPECT_EQ(entries(cache), first);
  EXPECT_EQ(fs::last_write_time(first[0] / "coremldata.bin"), stamp);

  // A touched source is a new entry.
  for (const auto& e : fs::recursive_directory_iterator(source))
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) + std::chrono::seconds(5));
  ASSERT_TRUE(CompiledModelCache::loadCompiled(source, {}));
  EXPECT_EQ(entries(cache).size(), 2u);

  // A damaged entry is compiled again.
  const fs::path entry = cache / ("model-" + CompiledModelCache::fingerprint(source) + ".mlmodelc");
  ASSERT_TRUE(fs::exists(entry));
  for (const auto& e : fs::recursive_directory_iterator(entry))
    if (e.is_regular_file() && e.path().filename() != "coremldata.bin") std::ofstream(e.path()) << "damaged";
  ASSERT_TRUE(CompiledModelCache::loadCompiled(source, {}));
  EXPECT_EQ(entries(cache).size(), 2u);
}

TEST_F(CompiledModelCacheTest, RefusesALinkedCacheAndBadPackages) {
  fs::create_directories(dir_ / "cache" / "kelmora");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "cache" / "kelmora" / "CompiledModels");
  EXPECT_THROW(CompiledModelCache::directory(), std::runtime_error);
  // This removes the link and not its target, so the failures below come from the packages.
  fs::remove(dir_ / "cache" / "kelmora" / "CompiledModels");
  fs::create_directories(dir_ / "junk.mlpackage");
  EXPECT_ANY_THROW(CompiledModelCache::loadCompiled(dir_ / "junk.mlpackage", {}));
  EXPECT_ANY_THROW(CompiledModelCache::loadCompiled(dir_ / "absent.mlpackage", {}));
}

}  // namespace
}  // namespace kelmora
