// How fast the program turns program output into text and lines, serves a
// page file, and collects a large output from a real process.

#include <filesystem>
#include <string>

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include "embedded.hpp"
#include "ops/output_text.hpp"
#include "ops/removal_record.hpp"
#include "ops/tool_run.hpp"
#include "shell/page_files.hpp"

namespace {

std::string listing_of(std::size_t refs) {
  std::string out;
  for (std::size_t i = 0; i < refs; ++i) out += "deepin/snapshot/2024-01-01-backup-" + std::to_string(i) + "\n";
  return out;
}

void OutputTextAscii(benchmark::State& state) {
  const std::string bytes = listing_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ravlin::output_text(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(OutputTextAscii)->Arg(10)->Arg(100000);

void OutputTextMixed(benchmark::State& state) {
  std::string bytes;
  while (bytes.size() < (1u << 20)) bytes += "系统备份 ü \xff\xe0\x80 abc\n";
  for (auto _ : state) benchmark::DoNotOptimize(ravlin::output_text(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(OutputTextMixed);

void OutputLines(benchmark::State& state) {
  const std::string text = listing_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ravlin::output_lines(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(OutputLines)->Arg(10)->Arg(100000);

void ServePageFile(benchmark::State& state) {
  const auto files = ravlin::embedded_page_files();
  const auto& file = files[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(file.key));
  for (auto _ : state) benchmark::DoNotOptimize(ravlin::shell::decompress_page_file(file));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
}
BENCHMARK(ServePageFile)->DenseRange(0, 3);

// A real process writing 64 MiB: the cost of collecting both pipes.
void ToolRunLargeOutput(benchmark::State& state) {
  for (auto _ : state) {
    auto run = ravlin::run_tool("head", {"-c", "67108864", "/dev/zero"});
    benchmark::DoNotOptimize(run);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 67108864);
}
BENCHMARK(ToolRunLargeOutput)->Unit(benchmark::kMillisecond);

// What the record of a deletion costs one run of the four steps: written
// whole and flushed before the first step and before and after each, in a
// folder under the temporary directory (the data folder is on the same kind
// of disk as a rule).
void RecordOfARun(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "ravlin-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::vector<std::string> names;
  for (int i = 0; i < state.range(0); ++i) names.push_back("v23.0." + std::to_string(i) + ".20240101");
  ravlin::RemovalRecord record(std::filesystem::path(folder) / "removals.json");
  for (auto _ : state) {
    const auto id = record.start(record.runs(), {names, {}});
    for (const auto step : {ravlin::RemovalStep::delete_ref, ravlin::RemovalStep::prune_repository,
                            ravlin::RemovalStep::remove_snapshot, ravlin::RemovalStep::update_boot_menu}) {
      record.set(*id, step, ravlin::StepState::started);
      record.set(*id, step, ravlin::StepState::succeeded);
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(RecordOfARun)->Arg(1)->Arg(140)->Unit(benchmark::kMillisecond);

}  // namespace
