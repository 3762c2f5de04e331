#include "speech/infrastructure/SystemInfo.h"

#include <gtest/gtest.h>

#include <regex>

namespace kelmora {
namespace {

TEST(SystemInfoTest, HostLineHasEveryField) {
  std::string line = SystemInfo::summary();
  std::regex shape(
      R"(Linux [^,]+, arch=[A-Za-z0-9_]+, chip=.+, cores=\d+/\d+, mem=[0-9.]+ (KB|MB|GB|TB), rosetta=false)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(SystemInfoTest, MemoryFormatting) {
  EXPECT_EQ(SystemInfo::formatMemory(16ull << 30), "16 GB");
  EXPECT_EQ(SystemInfo::formatMemory((15ull << 30) + (614ull << 20)), "15.6 GB");
  EXPECT_EQ(SystemInfo::formatMemory(512ull << 20), "512 MB");
  EXPECT_EQ(SystemInfo::formatMemory(1536ull << 10), "1.5 MB");
  EXPECT_EQ(SystemInfo::formatMemory(2048), "2 KB");
  EXPECT_EQ(SystemInfo::formatMemory(1), "1 byte");
}

TEST(SystemInfoTest, ResidentMemoryIsReported) {
  auto current = SystemInfo::currentResidentMemoryBytes();
  auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(current && peak);
  EXPECT_GT(*current, 0u);
  EXPECT_GE(*peak, *current);
}

TEST(SystemInfoTest, HostLineIsLoggedOncePerProcess) {
  SystemInfoReporter reporter;
  EXPECT_TRUE(reporter.logIfNeeded(AppLogger("Test")));
  EXPECT_FALSE(reporter.logIfNeeded(AppLogger("Other")));
}

}  // namespace
}  // namespace kelmora
