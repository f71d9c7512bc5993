// P-256 ECDSA: our verify and sign beside OpenSSL's in the same run, with the
// ratios printed at the end (ours / OpenSSL in operations per second).
//
// OpenSSL's side uses its fastest plain path: a prepared EVP_PKEY_CTX and
// EVP_PKEY_verify/EVP_PKEY_sign on a SHA-256 digest made per call, so both
// sides hash the message. OpenSSL's sign also draws its own secret number;
// ours is handed one.

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <map>
#include <string>

#include "talvo_relay/crypto/p256.h"

namespace {

using talvo_relay::Bytes;
using talvo_relay::P256;

struct Fixture {
  EVP_PKEY* pkey = nullptr;
  Bytes scalar = Bytes(32);
  Bytes key;  // compressed
  Bytes message = Bytes(200, 0x42);
  Bytes ourSignature;
  Bytes der;  // OpenSSL's signature of message

  Fixture() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIGNUM* priv = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
    BN_bn2binpad(priv, scalar.data(), 32);
    BN_free(priv);
    key = P256::publicOf(scalar);
    ourSignature = P256::sign(scalar, message, Bytes(32, 0x17));
    unsigned char digest[32];
    SHA256(message.data(), message.size(), digest);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    std::size_t length = 0;
    EVP_PKEY_sign(ctx, nullptr, &length, digest, 32);
    der.resize(length);
    EVP_PKEY_sign(ctx, der.data(), &length, digest, 32);
    der.resize(length);
    EVP_PKEY_CTX_free(ctx);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void OursVerify(benchmark::State& state) {
  Fixture& f = fixture();
  P256::verify(f.key, f.message, f.ourSignature);  // builds the table of G
  for (auto _ : state) {
    bool ok = P256::verify(f.key, f.message, f.ourSignature);
    if (!ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}

void OpenSslVerify(benchmark::State& state) {
  Fixture& f = fixture();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    unsigned char digest[32];
    SHA256(f.message.data(), f.message.size(), digest);
    int ok = EVP_PKEY_verify(ctx, f.der.data(), f.der.size(), digest, 32);
    if (ok != 1) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

void OursSign(benchmark::State& state) {
  Fixture& f = fixture();
  Bytes k(32, 0x17);
  for (auto _ : state) {
    k[31]++;
    Bytes sig = P256::sign(f.scalar, f.message, k);
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void OpenSslSign(benchmark::State& state) {
  Fixture& f = fixture();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  unsigned char der[80];
  for (auto _ : state) {
    unsigned char digest[32];
    SHA256(f.message.data(), f.message.size(), digest);
    std::size_t length = sizeof der;
    int ok = EVP_PKEY_sign(ctx, der, &length, digest, 32);
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

void OursPublicOf(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Bytes key = P256::publicOf(f.scalar);
    benchmark::DoNotOptimize(key.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OursVerify);
BENCHMARK(OpenSslVerify);
BENCHMARK(OursSign);
BENCHMARK(OpenSslSign);
BENCHMARK(OursPublicOf);

// Keeps each run's rate so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> perSecond;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) perSecond[run.benchmark_name()] = it->second;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* op : {"Verify", "Sign"}) {
    double ours = reporter.perSecond[std::string("Ours") + op];
    double theirs = reporter.perSecond[std::string("OpenSsl") + op];
    if (ours > 0 && theirs > 0) {
      std::printf("%s: ours %.0f/s, OpenSSL %.0f/s, ratio %.2f\n", op, ours, theirs, ours / theirs);
    }
  }
  benchmark::Shutdown();
  return 0;
}
