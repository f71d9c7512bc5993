// Held store figures, each beside a plain-file reference measured in the
// same run:
//   add:    1 KiB frames through addMail and 200 ms batches, closed with a
//           flush to disk, against plain appends of the same bytes in 1 MiB
//           writes (one fsync at the end, and one per batch).
//   replay: load of a 256 MiB store (files in the page cache), against
//           reading the same files and running zlib's CRC-32 over them.
//   memory: what a load of 64 MiB costs in resident memory against a store
//           given the same items by adds, and again after half is handed
//           over; and whether it ratchets up over repeated crashes.
// TALVO_BENCH_DIR picks the folder (default: the system temp folder).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include "talvo_relay/store/held_store.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/base/manual_loop.h"

namespace {

namespace fs = std::filesystem;
using namespace talvo_relay;

constexpr std::size_t kFrame = 1024;
constexpr std::size_t kPayload = kFrame - 8 - 35;  // mail frame without a device name
constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kFrames = kTotal / kFrame;
constexpr std::size_t kPerBatch = 4096;  // 4 MiB between ticks
const std::string kTo = "00112233445566778899aabbccddeeff";

// Each run's ratios, printed after the table as the median of the runs.
std::vector<double> vsBatch, vsEnd, replayVsRead, replayVsReadCpu;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::path benchRoot() {
  const char* env = std::getenv("TALVO_BENCH_DIR");
  fs::path base = env && *env ? fs::path(env) : fs::temp_directory_path();
  std::string tmpl = (base / "talvo-held-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct Root {
  fs::path path = benchRoot();
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// This thread's CPU seconds: on a machine busy with other work, a fairer
// ratio for work that never waits.
double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<std::shared_ptr<const Bytes>> payloads() {
  std::vector<std::shared_ptr<const Bytes>> out;
  for (int i = 0; i < 64; ++i) {
    Bytes b(kPayload);
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * 7 + static_cast<std::size_t>(i));
    out.push_back(std::make_shared<const Bytes>(std::move(b)));
  }
  return out;
}

// The store: adds, a tick every kPerBatch frames, close. Returns seconds.
double storeRun(const fs::path& dir, const std::vector<std::shared_ptr<const Bytes>>& bodies) {
  fs::remove_all(dir);
  ManualLoop loop;
  Worker worker;
  const auto start = std::chrono::steady_clock::now();
  HeldStore store(loop, dir, talvo_relay::realFileIo(), worker);
  store.load();
  for (std::size_t i = 0; i < kFrames; ++i) {
    if (store.addMail(kTo, 1'750'000'000'000, std::nullopt, bodies[i % bodies.size()]) == 0) std::abort();
    if (i % kPerBatch == kPerBatch - 1) loop.advance(HeldStore::kBatchMs);
  }
  store.close(std::nullopt);
  return seconds(start);
}

// The same bytes appended to one file in 1 MiB writes; fsync per batch or
// only at the end.
double plainRun(const fs::path& file, const Bytes& frame, bool syncEachBatch) {
  fs::remove(file);
  Bytes chunk;
  chunk.reserve(1u << 20);
  while (chunk.size() < (1u << 20)) chunk.insert(chunk.end(), frame.begin(), frame.end());
  const auto start = std::chrono::steady_clock::now();
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const std::size_t chunksPerBatch = kPerBatch * kFrame / chunk.size();
  for (std::size_t written = 0, n = 0; written < kTotal; written += chunk.size(), ++n) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    if (syncEachBatch && n % chunksPerBatch == chunksPerBatch - 1) ::fsync(fd);
  }
  ::fsync(fd);
  ::close(fd);
  return seconds(start);
}

void BM_HeldStoreAdd_1KiB(benchmark::State& state) {
  Root root;
  const auto bodies = payloads();
  StoredHeld sample;
  sample.seq = 1, sample.time = 1'750'000'000'000, sample.to = kTo, sample.bytes = bodies[0];
  const Bytes frame = *HeldStore::encode(sample);
  if (frame.size() != kFrame) std::abort();
  double storeS = 0, plainS = 0, plainBatchS = 0;
  for (auto _ : state) {
    const double s = storeRun(root.path / "held", bodies);
    storeS += s;
    plainS += plainRun(root.path / "plain.log", frame, false);
    plainBatchS += plainRun(root.path / "plain.log", frame, true);
    state.SetIterationTime(s);
  }
  const double mb = static_cast<double>(kTotal) / 1e6 * static_cast<double>(state.iterations());
  state.counters["store_MBps"] = mb / storeS;
  state.counters["plain_fsync_end_MBps"] = mb / plainS;
  state.counters["plain_fsync_batch_MBps"] = mb / plainBatchS;
  state.counters["store_vs_plain_end"] = plainS / storeS;
  state.counters["store_vs_plain_batch"] = plainBatchS / storeS;
  state.counters["target_vs_plain_batch"] = 0.8;
  vsBatch.push_back(plainBatchS / storeS);
  vsEnd.push_back(plainS / storeS);
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
}
BENCHMARK(BM_HeldStoreAdd_1KiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0)->Repetitions(3);

void BM_HeldStoreReplay_256MiB(benchmark::State& state) {
  Root root;
  const fs::path dir = root.path / "held";
  const auto bodies = payloads();
  std::uint64_t bytes = 0;
  {
    ManualLoop loop;
    Worker worker;
    HeldStore store(loop, dir, talvo_relay::realFileIo(), worker);
    store.load();
    for (std::size_t i = 0; i < 4 * kFrames; ++i) {
      store.addMail(kTo, 1'750'000'000'000, std::nullopt, bodies[i % bodies.size()]);
      if (i % kPerBatch == kPerBatch - 1) loop.advance(HeldStore::kBatchMs);
    }
    store.close(std::nullopt);
    bytes = store.diskBytes();
  }
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());

  double loadS = 0, plainS = 0, loadCpu = 0, plainCpu = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    {
      ManualLoop loop;
      Worker worker;
      HeldStore store(loop, dir, talvo_relay::realFileIo(), worker);
      // As the hub loads: each item shown once, nothing copied.
      items = 0;
      store.load([&](const StoredHeld& item) {
        benchmark::DoNotOptimize(item.bytes.view().data());
        ++items;
      });
    }
    const double s = seconds(start);
    loadCpu += cpuSeconds() - cpuStart;
    loadS += s;
    state.SetIterationTime(s);

    const auto plainStart = std::chrono::steady_clock::now();
    const double plainCpuStart = cpuSeconds();
    uLong crc = 0;
    for (const auto& f : files) {
      auto text = readWholeFile(f, talvo_relay::realFileIo());
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(text->data()), text->size());
    }
    benchmark::DoNotOptimize(crc);
    plainS += seconds(plainStart);
    plainCpu += cpuSeconds() - plainCpuStart;
  }
  if (items != 4 * kFrames) std::abort();
  const double mb = static_cast<double>(bytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["replay_MBps"] = mb / loadS;
  state.counters["read_crc_MBps"] = mb / plainS;
  state.counters["replay_vs_read_crc"] = plainS / loadS;
  state.counters["replay_vs_read_crc_cpu"] = plainCpu / loadCpu;
  replayVsRead.push_back(plainS / loadS);
  replayVsReadCpu.push_back(plainCpu / loadCpu);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_HeldStoreReplay_256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0)->Repetitions(3);

// Resident memory, after the heap hands back what it holds free, so that a
// figure counts what is in use.
double residentMb() {
  ::malloc_trim(0);
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Memory a load costs against what a relay holds that was given the same
// items live, items held as the hub holds them. A 64 MiB store whose older
// half is a quarter live (most of its mail was handed over) and newer half
// four fifths live; then every other item left is handed over, and the rest
// handed on (copied out, as a room's history is to a member who joins).
// Memory should follow the live data, not the files read.
//
// The reference, in the same process just before: a store loaded empty that
// is given the live items by adds, in 200 ms batches of 256 KiB, each payload
// in a buffer of its own as a socket gives it, then the same hand-over. Both
// figures are resident memory above what the process held before, after the
// heap gives back what it holds free.
std::vector<double> loadVsLive, loadVsAdded, handedVsAdded, handedOnVsAdded;

bool liveInFolder(std::size_t i) { return i < kFrames / 2 ? i % 4 == 0 : i % 5 != 0; }

void writeFolder(const fs::path& dir, const std::vector<std::shared_ptr<const Bytes>>& bodies) {
  ManualLoop loop;
  Worker worker;
  HeldStore store(loop, dir, talvo_relay::realFileIo(), worker);
  store.load();
  for (std::size_t i = 0; i < kFrames; ++i) {
    const std::int64_t seq = store.addMail(kTo, 1'750'000'000'000, std::nullopt, bodies[i % bodies.size()]);
    if (!liveInFolder(i)) store.drop(seq);
    if (i % kPerBatch == kPerBatch - 1) loop.advance(HeldStore::kBatchMs);
  }
  store.close(std::nullopt);
}

using Held = std::vector<std::pair<std::int64_t, HeldBytes>>;

// Every other item handed over (dropped and let go), then what is left
// handed on once. Resident memory after each.
std::pair<double, double> handOver(HeldStore& store, ManualLoop& loop, Held& held, double before) {
  for (std::size_t i = 0; i < held.size(); i += 2) {
    store.drop(held[i].first);
    held[i].second = HeldBytes();
  }
  loop.advance(HeldStore::kBatchMs);
  const double handed = residentMb() - before;
  for (std::size_t i = 1; i < held.size(); i += 2) benchmark::DoNotOptimize(held[i].second.shared().get());
  // The relay is busy: some batch follows.
  store.addMail(kTo, 1'750'000'000'000, std::nullopt, held[1].second);
  loop.advance(HeldStore::kBatchMs);
  return {handed, residentMb() - before};
}

void BM_HeldStoreLoadMemory_64MiB(benchmark::State& state) {
  Root root;
  const fs::path dir = root.path / "held";
  const auto bodies = payloads();
  writeFolder(dir, bodies);
  for (auto _ : state) {
    double added = 0, addedHanded = 0, addedHandedOn = 0;
    {
      const double before = residentMb();
      ManualLoop loop;
      Worker worker;
      HeldStore store(loop, root.path / "added", talvo_relay::realFileIo(), worker);
      store.load();
      Held held;
      for (std::size_t i = 0, n = 0; i < kFrames; ++i) {
        if (!liveInFolder(i)) continue;
        auto payload = std::make_shared<const Bytes>(*bodies[i % bodies.size()]);
        held.emplace_back(store.addMail(kTo, 1'750'000'000'000, std::nullopt, payload), payload);
        if (++n % 256 == 0) loop.advance(HeldStore::kBatchMs);
      }
      loop.advance(HeldStore::kBatchMs);
      added = residentMb() - before;
      std::tie(addedHanded, addedHandedOn) = handOver(store, loop, held, before);
      store.close(std::nullopt);
    }
    fs::remove_all(root.path / "added");

    const double before = residentMb();
    ManualLoop loop;
    Worker worker;
    HeldStore store(loop, dir, talvo_relay::realFileIo(), worker);
    // The hub keeps each item's payload and a few numbers.
    Held held;
    store.load([&](const StoredHeld& item) { held.emplace_back(item.seq, item.bytes); });
    const double loaded = residentMb() - before;
    const double live = static_cast<double>(store.liveBytes()) / 1e6;
    const auto [handed, handedOn] = handOver(store, loop, held, before);
    state.SetIterationTime(1);
    state.counters["live_MB"] = live;
    state.counters["rss_added_MB"] = added;
    state.counters["rss_after_load_MB"] = loaded;
    state.counters["rss_added_handed_half_MB"] = addedHanded;
    state.counters["rss_after_handing_half_MB"] = handed;
    state.counters["rss_added_handed_on_MB"] = addedHandedOn;
    state.counters["rss_after_handing_on_MB"] = handedOn;
    loadVsLive.push_back(loaded / live);
    loadVsAdded.push_back(loaded / added);
    handedVsAdded.push_back(handed / addedHanded);
    handedOnVsAdded.push_back(handedOn / addedHandedOn);
  }
}
BENCHMARK(BM_HeldStoreLoadMemory_64MiB)->UseManualTime()->Iterations(1)->Repetitions(3);

// Repeated crashes: each start loads the folder the last one left, hands a
// third of it over while as much new mail comes, and is killed (its batches
// written, no clean close). Memory after each load should stay flat.
std::vector<double> restartRatchet, restartVsFirst;

void BM_HeldStoreRestartMemory_64MiB(benchmark::State& state) {
  Root root;
  const fs::path dir = root.path / "held";
  const auto bodies = payloads();
  writeFolder(dir, bodies);
  constexpr int kRestarts = 6;
  for (auto _ : state) {
    std::vector<double> loaded;
    for (int r = 0; r < kRestarts; ++r) {
      const double before = residentMb();
      ManualLoop loop;
      Worker worker;
      HeldStore store(loop, dir, talvo_relay::realFileIo(), worker);
      Held held;
      store.load([&](const StoredHeld& item) { held.emplace_back(item.seq, item.bytes); });
      loaded.push_back(residentMb() - before);
      const std::size_t n = held.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i % 3 != static_cast<std::size_t>(r) % 3) continue;
        store.drop(held[i].first);
        held[i].second = HeldBytes();
        const auto payload = std::make_shared<const Bytes>(*bodies[i % bodies.size()]);
        held.emplace_back(store.addMail(kTo, 1'750'000'000'000, std::nullopt, payload), payload);
        if (i % 256 == 0) loop.advance(HeldStore::kBatchMs);
      }
      loop.advance(HeldStore::kBatchMs);
      // A compaction started meanwhile ends before the kill.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (store.compacting() && std::chrono::steady_clock::now() < until) loop.runFor(2);
      store.flushNow();
    }
    state.SetIterationTime(1);
    // The first load reads the folder as one run wrote it; each later one
    // what a crash after hand-overs left.
    state.counters["rss_first_load_MB"] = loaded.front();
    state.counters["rss_second_load_MB"] = loaded[1];
    state.counters["rss_last_load_MB"] = loaded.back();
    restartRatchet.push_back(loaded.back() / loaded[1]);
    restartVsFirst.push_back(loaded.back() / loaded.front());
  }
}
BENCHMARK(BM_HeldStoreRestartMemory_64MiB)->UseManualTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!vsBatch.empty()) {
    std::printf("held store, 1 KiB frames added (median of %zu runs): %.2fx plain appends with an fsync per batch "
                "(target at least 0.8x), %.2fx with one fsync at the end\n",
                vsBatch.size(), median(vsBatch), median(vsEnd));
  }
  if (!replayVsRead.empty()) {
    std::printf("held store, load of 256 MiB (median of %zu runs): %.2fx reading the files and their CRC-32 "
                "(target at least 0.8x; %.2fx in CPU time)\n",
                replayVsRead.size(), median(replayVsRead), median(replayVsReadCpu));
  }
  if (!loadVsAdded.empty()) {
    std::printf("held store, memory after a load of 64 MiB whose items are held (median of %zu runs): %.2fx a "
                "store given the same items by adds (target at most 1.2x; %.2fx the live data); after half is "
                "handed over: %.2fx (target at most 1.2x); after the rest is handed on: %.2fx\n",
                loadVsAdded.size(), median(loadVsAdded), median(loadVsLive), median(handedVsAdded),
                median(handedOnVsAdded));
  }
  if (!restartRatchet.empty()) {
    std::printf("held store, memory after the 6th of 6 loads, each after a crash that followed hand-overs "
                "(median of %zu runs): %.2fx the 2nd (target at most 1.1x); %.2fx the first\n",
                restartRatchet.size(), median(restartRatchet), median(restartVsFirst));
  }
  return 0;
}
