// What the sums of the space each backup frees cost: grouping a walk's
// entries, and summing a selection, on a walk laid out as backups of one
// tree are: each backup a checkout of the one before with 2% of its files
// changed. Also the peak memory of the grouping (the process's high-water
// mark, VmHWM, before and after).
//   build/bench/ravlin_space_bench

#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "high_water.hpp"
#include "ops/space_freed.hpp"

namespace {

// The entries of `backups` checkouts of a tree of `files` files, each later
// one with every fiftieth file (a different fiftieth each time) changed.
std::vector<ravlin::WalkedEntry> walk_of(std::size_t backups, std::size_t files) {
  std::vector<ravlin::WalkedEntry> entries;
  entries.reserve(backups * files);
  std::vector<std::uint64_t> inode(files);
  std::vector<std::uint32_t> first(files, 0);
  std::uint64_t next = 1;
  for (auto& each : inode) each = next++;
  // Each file's version: the backups from `first` to the one before its
  // change hold it; the links are counted once every version is known.
  struct Version {
    std::uint64_t inode;
    std::uint32_t from, to;
  };
  std::vector<Version> versions;
  for (std::uint32_t backup = 1; backup < backups; ++backup) {
    for (std::size_t file = backup % 50; file < files; file += 50) {
      versions.push_back({inode[file], first[file], backup});
      inode[file] = next++;
      first[file] = backup;
    }
  }
  for (std::size_t file = 0; file < files; ++file) {
    versions.push_back({inode[file], first[file], static_cast<std::uint32_t>(backups)});
  }
  for (const Version& version : versions) {
    const std::uint64_t links = version.to - version.from + 1;  // and the repository's object
    for (std::uint32_t backup = version.from; backup < version.to; ++backup) {
      entries.push_back({2049, version.inode, links, 8, backup, false, false});
    }
  }
  return entries;
}

void GroupWalk(benchmark::State& state) {
  const auto backups = static_cast<std::size_t>(state.range(0));
  const auto files = static_cast<std::size_t>(state.range(1));
  const std::vector<ravlin::WalkedEntry> walk = walk_of(backups, files);
  const long before = high_water_kib();
  std::size_t groups = 0;
  for (auto _ : state) {
    const ravlin::SpaceFreed sums(walk, backups);
    groups = sums.groups();
    benchmark::DoNotOptimize(groups);
  }
  state.counters["entries"] = static_cast<double>(walk.size());
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["peak_growth_MiB"] = static_cast<double>(high_water_kib() - before) / 1024.0;
}
BENCHMARK(GroupWalk)->Args({5, 100000})->Args({140, 3600})->Unit(benchmark::kMillisecond)->Iterations(3);

void SumSelection(benchmark::State& state) {
  const auto backups = static_cast<std::size_t>(state.range(0));
  const ravlin::SpaceFreed sums(walk_of(backups, 3600), backups);
  std::vector<std::uint32_t> chosen;
  for (std::uint32_t backup = 0; backup < backups; backup += 2) chosen.push_back(backup);
  for (auto _ : state) benchmark::DoNotOptimize(sums.freed(chosen));
  state.counters["groups"] = static_cast<double>(sums.groups());
}
BENCHMARK(SumSelection)->Arg(140)->Unit(benchmark::kMicrosecond);

}  // namespace
