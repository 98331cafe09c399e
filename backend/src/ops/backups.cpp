#include "ops/backups.hpp"

#include <string_view>
#include <variant>

#include "ops/output_text.hpp"
#include "ops/tool_run.hpp"

namespace ravlin {

bool sysytem_available() {
  const ToolRun run = run_tool("lsb_release", {"-a"});
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr) return false;
  // The exit status and standard error say nothing that the lines do not.
  constexpr std::string_view release = "Deepin 23";
  for (const std::string& line : output_lines(output_text(finished->standard_output))) {
    if (line.ends_with(release)) return true;
  }
  return false;
}

std::vector<std::string> list_ravlin_restorations() {
  const ToolRun run = run_tool("pkexec", {"ostree", "refs", "--repo", "/osroot/repo"});
  const auto* finished = std::get_if<Finished>(&run);
  if (finished == nullptr) return {"false"};
  std::vector<std::string> answer{finished->success() ? "true" : "false"};
  for (std::string& line : output_lines(output_text(finished->standard_output))) {
    answer.push_back(std::move(line));
  }
  return answer;
}

}  // namespace ravlin
