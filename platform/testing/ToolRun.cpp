/*
 * Runs a tool to its end, reading output before waiting so that a full pipe cannot hold the tool
 * up.
 */
#include "platform/testing/ToolRun.h"

namespace orvek::testing {

ToolRun runTool(const std::string& program, const std::vector<std::string>& args,
                const Subprocess::Environment& environment) {
  Subprocess p(program, args, environment);
  p.closeInput();
  ToolRun r{0, {}, {}};
  for (const auto& line : p.readAllLines()) r.lines.push_back(nlohmann::json::parse(line));
  r.status = p.wait();
  // Taken after wait(), when the text is complete.
  r.errors = p.standardError();
  return r;
}

}  // namespace orvek::testing
