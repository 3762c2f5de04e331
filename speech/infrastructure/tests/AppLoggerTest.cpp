/*
 * Checks the console line layout, the level from which lines reach standard error, and how
 * subsystem and raw level values are handled.
 */
#include <gtest/gtest.h>

#include <regex>

#include "speech/infrastructure/AppLogger.h"

using kelmora::AppLogger;

TEST(AppLoggerTest, ConsoleLineFormat) {
  // The message holds a real line break, which must pass through unescaped, and the line ends with
  // its own newline.
  auto line = AppLogger::consoleLine(AppLogger::Level::warning, "AsrModels", "two\nlines");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[WARN\] \[Kelmora\.AsrModels\] two\nlines\n)")));
}

TEST(AppLoggerTest, OnlyWarningsAndAboveReachStandardError) {
  // The console prefix stays "Kelmora." although the logger has another subsystem.
  AppLogger logger("com.example.other", "Cat");
  ::testing::internal::CaptureStderr();
  logger.debug("d");
  logger.info("i");
  logger.notice("n");
  logger.warning("w");
  logger.error("e");
  logger.fault("f");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("] d\n"), std::string::npos);
  EXPECT_EQ(err.find("] n\n"), std::string::npos);
  EXPECT_NE(err.find("[WARN] [Kelmora.Cat] w\n"), std::string::npos);
  EXPECT_NE(err.find("[ERROR] [Kelmora.Cat] e\n"), std::string::npos);
  EXPECT_NE(err.find("[FAULT] [Kelmora.Cat] f\n"), std::string::npos);
}

TEST(AppLoggerTest, DefaultSubsystemIsReadAtCreation) {
  AppLogger before("A");
  auto saved = AppLogger::defaultSubsystem;
  AppLogger::defaultSubsystem = "changed";
  AppLogger after("B");
  // The static default is shared by the whole process, so it is restored for other tests.
  // Restoring it before the checks also proves that a logger keeps the value it read when created.
  AppLogger::defaultSubsystem = saved;
  EXPECT_EQ(before.subsystem(), "com.tavrenic");
  EXPECT_EQ(after.subsystem(), "changed");
}

TEST(AppLoggerTest, LevelsFromRawValues) {
  EXPECT_EQ(AppLogger::levelFromRawValue(3), AppLogger::Level::warning);
  // Raw values outside the known range give none instead of the nearest level.
  EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
  EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
}
