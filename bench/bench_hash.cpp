// SHA-256 (one shot on 8 KiB blocks, and the incremental hasher on a 1 MiB
// stream) and PBKDF2 beside OpenSSL in the same run. Prints ours/OpenSSL
// throughput ratios at the end; the SHA-256 one-shot target is >= 0.8.

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <string>

#include <unistd.h>

#include "talvo_relay/crypto/pbkdf2.h"
#include "talvo_relay/crypto/sha256.h"

namespace {

using talvo_relay::Bytes;
using talvo_relay::ByteView;

constexpr std::size_t kBlock = 8 * 1024;
constexpr std::size_t kStream = 1024 * 1024;

// Repeatable input, the same for both libraries: bytes run 7, 138, 13 (269 cut to 8 bits) and so
// on, repeating after 256.
Bytes filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

void Sha256_8KiB_Ours(benchmark::State& state) {
  const Bytes block = filled(kBlock);
  // DoNotOptimize keeps the digest in use, or the compiler could drop the hashing.
  for (auto _ : state) benchmark::DoNotOptimize(talvo_relay::sha256(block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void Sha256_8KiB_OursPortable(benchmark::State& state) {
  const Bytes block = filled(kBlock);
  // The switch outlasts this function, so it is set back after the loop; left on, the stream
  // benchmark that runs later would measure the portable code too.
  talvo_relay::sha256_detail::forcePortable(true);
  for (auto _ : state) benchmark::DoNotOptimize(talvo_relay::sha256(block));
  talvo_relay::sha256_detail::forcePortable(false);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

void Sha256_8KiB_OpenSsl(benchmark::State& state) {
  const Bytes block = filled(kBlock);
  std::uint8_t out[32];
  for (auto _ : state) {
    SHA256(block.data(), block.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}

// An upload streaming in: 1 MiB fed 8 KiB at a time, with a 1-byte skew so
// that every add straddles the 64-byte block buffer.
void Sha256Stream_Ours(benchmark::State& state) {
  // 1,048,577 bytes: one byte first, then 128 adds of 8192. As 8192 is a multiple of 64, the
  // one-byte offset never evens out.
  const Bytes data = filled(kStream + 1);
  for (auto _ : state) {
    talvo_relay::Sha256 h;
    h.add(ByteView(data).first(1));
    for (std::size_t at = 1; at < data.size(); at += kBlock) {
      h.add(ByteView(data).subspan(at, std::min(kBlock, data.size() - at)));
    }
    benchmark::DoNotOptimize(h.close());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void Sha256Stream_OpenSsl(benchmark::State& state) {
  const Bytes data = filled(kStream + 1);
  // Allocated once outside the timed loop; EVP_DigestInit_ex starts it afresh for each pass.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::uint8_t out[32];
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), 1);
    // Cut at the same places as in Sha256Stream_Ours, so both sides do the same number of adds.
    for (std::size_t at = 1; at < data.size(); at += kBlock) {
      EVP_DigestUpdate(ctx, data.data() + at, std::min(kBlock, data.size() - at));
    }
    EVP_DigestFinal_ex(ctx, out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// No round count is passed here, while the OpenSSL side is given kPbkdf2Iterations; the ratio
// means something only while the two agree.
void Pbkdf2_Ours(benchmark::State& state) {
  const Bytes password = filled(20), salt = filled(16);
  for (auto _ : state) benchmark::DoNotOptimize(talvo_relay::pbkdf2Sha256(password, salt));
}

void Pbkdf2_OpenSsl(benchmark::State& state) {
  const Bytes password = filled(20), salt = filled(16);
  std::uint8_t out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), static_cast<int>(talvo_relay::kPbkdf2Iterations), EVP_sha256(),
                      32, out);
    benchmark::DoNotOptimize(out);
  }
}

// The function names registered here are the keys main() looks up in the reporter, so a rename has
// to be made in both places.
BENCHMARK(Sha256_8KiB_Ours);
BENCHMARK(Sha256_8KiB_OpenSsl);
BENCHMARK(Sha256_8KiB_OursPortable);
BENCHMARK(Sha256Stream_Ours);
BENCHMARK(Sha256Stream_OpenSsl);
BENCHMARK(Pbkdf2_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Pbkdf2_OpenSsl)->Unit(benchmark::kMillisecond);


void printRatio(const talvo_bench::RatioReporter& rep, const std::string& what, const std::string& ours,
                const std::string& reference, const char* target) {
  double t = rep.timeRatio(ours, reference);
  if (t <= 0) return;
  std::printf("%-36s ours/OpenSSL throughput %.2f%s\n", what.c_str(), 1 / t, target);
}

}  // namespace

int main(int argc, char** argv) {
  // Printed first because the ratios depend on it: without these instructions the plain and the
  // portable figures can't be expected to differ much.
  std::printf("SHA extensions: %s\n", talvo_relay::sha256_detail::cpuHasShaNi() ? "yes" : "no");
  talvo_bench::RatioReporter reporter;
  // Has to come before the ratios, which are worked out from the times the reporter gathers during
  // the run.
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  printRatio(reporter, "SHA-256, 8 KiB one shot", "Sha256_8KiB_Ours", "Sha256_8KiB_OpenSsl", " (target >= 0.80)");
  // Measured against the same OpenSSL run as the line above, so the two ratios can be compared
  // directly.
  printRatio(reporter, "SHA-256, 8 KiB one shot, portable", "Sha256_8KiB_OursPortable", "Sha256_8KiB_OpenSsl", "");
  printRatio(reporter, "SHA-256, 1 MiB stream in 8 KiB adds", "Sha256Stream_Ours", "Sha256Stream_OpenSsl", "");
  // The round count in this label is plain text, not taken from kPbkdf2Iterations, so it must be
  // changed by hand along with the constant.
  printRatio(reporter, "PBKDF2-HMAC-SHA-256, 20,000 rounds", "Pbkdf2_Ours", "Pbkdf2_OpenSsl", "");
  return 0;
}
