// Several backups deleted in one run against one by one: how often the system
// asks for authentication (the kit's pkexec counts its calls) and how long
// each way takes, on the stand-in kit of scripts/standins with a real OSTree
// repository and an update-grub that takes 2 s, as a boot menu's update that
// re-reads every backup does.
//
//   build/bench/ravlin_sweep_bench [COUNT]     (COUNT backups: 3 unless given)

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.hpp"
#include "ops/output_text.hpp"
#include "ops/tool_run.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void run_script(const std::string& script, const std::vector<std::string>& args) {
  const ravlin::ToolRun run = ravlin::run_tool(std::string(RAVLIN_STANDINS) + "/" + script, args);
  const auto* finished = std::get_if<ravlin::Finished>(&run);
  if (finished == nullptr || !finished->success()) throw std::runtime_error(script + " failed");
}

std::size_t lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return ravlin::output_lines(std::string(std::istreambuf_iterator<char>(in), {})).size();
}

ravlin::Answer run(const ravlin::CommandHandler& handler, const std::string& command, const json& args) {
  ravlin::Dispatch dispatch = handler(command, args);
  if (auto* answer = std::get_if<ravlin::Answer>(&dispatch)) return *answer;
  return std::get<ravlin::CommandJob>(dispatch)();
}

struct Way {
  const char* label;
  bool in_one_run;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 3;
  if (count < 1) {
    std::fprintf(stderr, "usage: %s [COUNT]\n", argv[0]);
    return 2;
  }
  char pattern[] = "/tmp/ravlin-sweep.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path scratch = pattern;
  // No system bus: the backup service protects nothing, and is not waited for.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (scratch / "no-bus").string()).c_str(), 1);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  std::printf("%-26s %8s %10s\n", "way", "prompts", "wall time");
  for (const Way way : {Way{"one by one", false}, Way{"in one run", true}}) {
    const fs::path kit = scratch / (way.in_one_run ? "one-run" : "one-by-one");
    fs::create_directories(kit);
    run_script("make-kit", {kit.string()});
    std::vector<std::string> names;
    for (int i = 0; i <= count; ++i) names.push_back("v23.0." + std::to_string(i + 1) + ".2024010" + std::to_string(i % 10));
    std::vector<std::string> args{kit.string()};
    args.insert(args.end(), names.begin(), names.end());
    run_script("make-repo", args);
    std::ofstream(kit / "bin" / "update-grub", std::ios::trunc) << "#!/bin/sh\nsleep 2\n";
    ::setenv("PATH", ((kit / "bin").string() + ":" + path).c_str(), 1);

    const ravlin::CommandHandler handler = ravlin::command_handler({});
    run(handler, "list_ravlin_restorations", json::object());
    std::ofstream(kit / "pkexec.log", std::ios::trunc);
    // The oldest stays, as the system keeps it.
    const std::vector<std::string> doomed(names.begin() + 1, names.end());

    const auto start = std::chrono::steady_clock::now();
    bool all_removed = true;
    if (way.in_one_run) {
      all_removed = run(handler, "remove_backups", {{"names", doomed}}).resolved;
    } else {
      for (const std::string& name : doomed) all_removed &= run(handler, "remove_backup", {{"name", name}}).resolved;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!all_removed) {
      std::fprintf(stderr, "%s: a deletion was refused or failed\n", way.label);
      return 1;
    }
    std::printf("%-26s %8zu %9.2fs\n", (std::string(way.label) + " (" + std::to_string(count) + " backups)").c_str(),
                lines_of(kit / "pkexec.log"), took.count());
  }
  fs::remove_all(scratch);
  return 0;
}
