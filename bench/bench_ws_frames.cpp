// Received-frame work per byte: the frame guard alone, and the guard with
// the protocol layer's reader (unmasking, reassembly, UTF-8 check), beside a
// plain copy of the same bytes as the reference.
#include <benchmark/benchmark.h>

#include <cstring>

#include "talvo_relay/wire/frame_guard.h"
#include "talvo_relay/wire/ws_protocol.h"

using namespace talvo_relay;

namespace {

// Masked frames as a client sends them, in 64 KiB chunks as a socket reads.
Bytes stream(bool text, std::size_t frameSize, std::size_t total) {
  // A small first message: the first one is held to 16 KiB.
  Bytes s = encodeFrame(WsOpcode::binary, Bytes(10, 0), true, std::array<std::uint8_t, 4>{1, 2, 3, 4});
  Bytes payload(frameSize, text ? 'a' : 0x5A);
  while (s.size() < total) {
    Bytes f = encodeFrame(text ? WsOpcode::text : WsOpcode::binary, payload, true,
                          std::array<std::uint8_t, 4>{1, 2, 3, 4});
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

constexpr std::size_t kChunk = 64 * 1024;

void BM_CopyReference(benchmark::State& state) {
  const Bytes s = stream(false, static_cast<std::size_t>(state.range(0)), 8 << 20);
  Bytes out(kChunk);
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.size(); i += kChunk) {
      const std::size_t n = std::min(kChunk, s.size() - i);
      std::memcpy(out.data(), s.data() + i, n);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_FrameGuard(benchmark::State& state) {
  const Bytes s = stream(false, static_cast<std::size_t>(state.range(0)), 8 << 20);
  for (auto _ : state) {
    FrameGuard g(2 << 20);
    for (std::size_t i = 0; i < s.size(); i += kChunk) {
      auto out = g.pass(ByteView(s).subspan(i, std::min(kChunk, s.size() - i)));
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_GuardAndReader(benchmark::State& state) {
  const bool text = state.range(1) != 0;
  const Bytes s = stream(text, static_cast<std::size_t>(state.range(0)), 8 << 20);
  for (auto _ : state) {
    FrameGuard g(2 << 20);
    WsReader r(WsRole::server);
    std::vector<WsEvent> events;
    for (std::size_t i = 0; i < s.size(); i += kChunk) {
      auto out = g.pass(ByteView(s).subspan(i, std::min(kChunk, s.size() - i)));
      r.feed(*out, events);
      events.clear();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

}  // namespace

BENCHMARK(BM_CopyReference)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_FrameGuard)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_GuardAndReader)->Args({1024, 0})->Args({1 << 20, 0})->Args({1 << 20, 1});

BENCHMARK_MAIN();
