// The traffic meter's per-chunk work beside references measured in the same
// run: a few map and field updates (what counting should cost), and moving
// one 16 KiB chunk through a local socket pair (what every counted chunk
// costs anyway). Prints the ratios at the end.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.h"

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "talvo_relay/traffic/traffic.h"

namespace {

using talvo_relay::HostLimits;
using talvo_relay::RealLoop;
using talvo_relay::Traffic;

constexpr std::int64_t kChunk = 16 * 1024;

HostLimits limits(std::int64_t rate) {
  return *HostLimits::fromJson(
      {{"v", 1}, {"disk", 1'000'000'000}, {"up", rate}, {"down", rate}, {"month", 0}, {"resetDay", 1}});
}

// A received chunk with no rate limit: counted, no wait.
void Count_InWait(benchmark::State& state) {
  RealLoop loop;
  Traffic t(loop, std::nullopt, limits(0), std::nullopt, talvo_relay::realFileIo());
  for (auto _ : state) benchmark::DoNotOptimize(t.inWait(kChunk));
}

// A sent chunk through a limited bucket (the wait itself is not slept).
void Count_OutWaitLimited(benchmark::State& state) {
  RealLoop loop;
  Traffic t(loop, std::nullopt, limits(1'000'000'000), std::nullopt, talvo_relay::realFileIo());
  for (auto _ : state) benchmark::DoNotOptimize(t.outWait(kChunk));
}

// A room packet: bytes to the room's record.
void Count_Room(benchmark::State& state) {
  RealLoop loop;
  Traffic t(loop, std::nullopt, limits(0), std::nullopt, talvo_relay::realFileIo());
  const std::string id = "0123456789abcdef0123456789abcdef";
  for (auto _ : state) t.room(id, kChunk);
  benchmark::DoNotOptimize(t.usage().size());
}

// Reference: a map update by a 64-character key and two field updates.
void Reference_MapUpdate(benchmark::State& state) {
  std::unordered_map<std::string, std::int64_t> m;
  const std::string key(64, 'a');
  std::int64_t a = 0, b = 0;
  for (auto _ : state) {
    m[key] += kChunk;
    a += kChunk;
    b += 1;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  benchmark::DoNotOptimize(m.size());
}

// Reference: one chunk written to and read from a local socket pair.
void Reference_SocketChunk(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  int size = 4 * kChunk;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::vector<char> out(kChunk, 'x'), in(kChunk);
  for (auto _ : state) {
    ssize_t w = ::write(fds[0], out.data(), out.size());
    ssize_t got = 0;
    while (w > 0 && got < w) {
      ssize_t r = ::read(fds[1], in.data(), in.size());
      if (r <= 0) break;
      got += r;
    }
    benchmark::DoNotOptimize(got);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

BENCHMARK(Count_InWait);
BENCHMARK(Count_OutWaitLimited);
BENCHMARK(Count_Room);
BENCHMARK(Reference_MapUpdate);
BENCHMARK(Reference_SocketChunk);


void printRatio(const talvo_bench::RatioReporter& rep, const char* ours, const char* reference) {
  double t = rep.timeRatio(ours, reference);
  if (t <= 0) return;
  std::printf("%-22s / %-22s time %.2f\n", ours, reference, t);
}

}  // namespace

int main(int argc, char** argv) {
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  for (const char* ours : {"Count_InWait", "Count_OutWaitLimited", "Count_Room"}) {
    printRatio(reporter, ours, "Reference_MapUpdate");
    printRatio(reporter, ours, "Reference_SocketChunk");
  }
  return 0;
}
