#pragma once
// Runs one of the project's command-line tools as a user would, with its standard input
// closed, and collects what it answered: every standard-output line parsed as JSON, the exit
// status and everything written to standard error.
//
//   const auto r = orvek::testing::runTool(VAD_PATH, {"--help"});
//   EXPECT_EQ(r.status, 0);

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/testing/Subprocess.h"

namespace orvek::testing {

struct ToolRun {
  int status;
  std::vector<nlohmann::json> lines;  // one per line of standard output
  std::string errors;                 // standard error
};

// Throws nlohmann::json::parse_error when a line of standard output is not JSON.
ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                const Subprocess::Environment& environment = {});

}  // namespace orvek::testing
