#pragma once
// A console reporter that keeps each benchmark's time per iteration, so a
// program can print its figures beside the reference measured in the same run.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace talvo_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // The fastest repetition, or the median when only aggregates are shown.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      auto [it, fresh] = times.emplace(r.run_name.function_name, r.GetAdjustedRealTime());
      if (!fresh && !median) it->second = std::min(it->second, r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Time of `ours` over time of `reference`, or a negative number when either
  // did not run.
  double timeRatio(const std::string& ours, const std::string& reference) const {
    auto o = times.find(ours), r = times.find(reference);
    if (o == times.end() || r == times.end()) return -1;
    return o->second / r->second;
  }

  std::map<std::string, double> times;
};

// Runs the registered benchmarks through a RatioReporter.
inline bool runAll(int& argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace talvo_bench
