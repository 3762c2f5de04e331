/*
 * Checks the format of the time string and that writing to the journal throws nothing, whether or
 * not one runs.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/log/SystemLog.h"

TEST(SystemLogTest, TimeOfDayHasMilliseconds) {
  EXPECT_TRUE(std::regex_match(platformlog::timeOfDayMillis(),
                               std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
}

TEST(SystemLogTest, JournalWriteNeverThrows) {
  EXPECT_NO_THROW(platformlog::journalWrite(platformlog::Priority::debug, "s", "c", "m"));
}
