// The messaging side's sealing and deterministic signing beside OpenSSL in
// the same run, with the ratios printed at the end (ours / OpenSSL in
// operations per second).
//
// Seal: `NetCrypto.seal` (fresh nonce, fresh key schedule and GHASH set-up
// per message) beside OpenSSL's EVP AES-256-GCM given the key and a fresh
// nonce for every message. Sign: `NetCrypto.sign` (RFC 6979 secret number)
// beside OpenSSL's EVP_PKEY_sign on a SHA-256 digest made per call, which
// draws a random secret number.
//
// Steadier ratios on a busy machine:
//   bench_net_crypto --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//                    --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "bench/ratio_reporter.h"
#include "talvo_messaging/net_crypto/fast_gcm.h"
#include "talvo_messaging/net_crypto/net_crypto.h"

namespace {

using talvo_messaging::Bytes;
using talvo_messaging::NetCrypto;
using talvo_messaging::NetKeys;

void OursSeal(benchmark::State& state, std::size_t size) {
  const Bytes key = NetCrypto::randomBytes(32);
  const Bytes plain(size, 0x5a);
  for (auto _ : state) {
    Bytes sealed = NetCrypto::seal(key, plain);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(size));
}

void OursSealTables(benchmark::State& state, std::size_t size) {
  talvo_messaging::fast_gcm_detail::forcePortable(true);
  OursSeal(state, size);
  talvo_messaging::fast_gcm_detail::forcePortable(false);
}

// The 128-bit AES-NI path that CPUs without VAES take.
void OursSealNarrow(benchmark::State& state, std::size_t size) {
  talvo_messaging::fast_gcm_detail::forceNarrow(true);
  OursSeal(state, size);
  talvo_messaging::fast_gcm_detail::forceNarrow(false);
}

void OpenSslSeal(benchmark::State& state, std::size_t size) {
  const Bytes key = NetCrypto::randomBytes(32);
  const Bytes plain(size, 0x5a);
  const auto aad = NetCrypto::sealData();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  for (auto _ : state) {
    Bytes sealed(12 + plain.size() + 16);
    RAND_bytes(sealed.data(), 12);
    int length = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), sealed.data());
    EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), int(aad.size()));
    EVP_EncryptUpdate(ctx, sealed.data() + 12, &length, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + 12 + plain.size(), &length);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + plain.size());
    benchmark::DoNotOptimize(sealed.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * std::int64_t(size));
}

struct SignFixture {
  EVP_PKEY* pkey = nullptr;
  Bytes scalar = Bytes(32);
  Bytes message = Bytes(200, 0x42);
  SignFixture() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIGNUM* priv = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
    BN_bn2binpad(priv, scalar.data(), 32);
    BN_free(priv);
  }
};

SignFixture& signFixture() {
  static SignFixture f;
  return f;
}

void OursSign(benchmark::State& state) {
  SignFixture& f = signFixture();
  const NetKeys keys(f.scalar);
  Bytes message = f.message;
  for (auto _ : state) {
    ++message[0];  // a new secret number each time, as in real use
    Bytes signature = NetCrypto::sign(keys, message);
    benchmark::DoNotOptimize(signature.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void OpenSslSign(benchmark::State& state) {
  SignFixture& f = signFixture();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  Bytes message = f.message;
  unsigned char der[80];
  for (auto _ : state) {
    ++message[0];
    unsigned char digest[32];
    SHA256(message.data(), message.size(), digest);
    std::size_t length = sizeof der;
    int ok = EVP_PKEY_sign(ctx, der, &length, digest, 32);
    benchmark::DoNotOptimize(ok);
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(OursSeal, 1024, 1024);
BENCHMARK_CAPTURE(OursSeal, 65536, 65536);
BENCHMARK_CAPTURE(OursSealNarrow, 1024, 1024);
BENCHMARK_CAPTURE(OursSealNarrow, 65536, 65536);
BENCHMARK_CAPTURE(OursSealTables, 1024, 1024);
BENCHMARK_CAPTURE(OursSealTables, 65536, 65536);
BENCHMARK_CAPTURE(OpenSslSeal, 1024, 1024);
BENCHMARK_CAPTURE(OpenSslSeal, 65536, 65536);
BENCHMARK(OursSign);
BENCHMARK(OpenSslSign);

}  // namespace

int main(int argc, char** argv) {
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  for (const char* size : {"1024", "65536"}) {
    for (const char* ours : {"OursSeal", "OursSealNarrow", "OursSealTables"}) {
      const double t = reporter.timeRatio(std::string(ours) + "/" + size, std::string("OpenSslSeal/") + size);
      if (t > 0) std::printf("%s %s bytes: ours/OpenSSL per second %.2f\n", ours, size, 1 / t);
    }
  }
  const double t = reporter.timeRatio("OursSign", "OpenSslSign");
  if (t > 0) std::printf("Sign: ours/OpenSSL per second %.2f\n", 1 / t);
  return 0;
}
