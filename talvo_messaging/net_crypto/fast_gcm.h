#pragma once
// AES-GCM sealing (NIST SP 800-38D) with 96-bit nonces: the AES block comes
// from OpenSSL, GHASH is ours. GHASH runs on the CPU's carry-less multiply
// where cpuid reports it, else on 4-bit tables; both give the same bytes.
// Encryption only: nothing here opens a sealed message.

#include <array>
#include <cstdint>

#include "talvo_relay/crypto/bytes.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace talvo_messaging {

class FastGcm {
 public:
  // Key of 16, 24 or 32 bytes; any other length throws std::invalid_argument.
  explicit FastGcm(talvo_relay::ByteView key);
  ~FastGcm();
  FastGcm(const FastGcm&) = delete;
  FastGcm& operator=(const FastGcm&) = delete;

  // Ciphertext followed by the 16-byte tag. Throws std::invalid_argument
  // "a 96-bit nonce" unless the nonce is 12 bytes.
  talvo_relay::Bytes seal(talvo_relay::ByteView nonce, talvo_relay::ByteView data, talvo_relay::ByteView plain);
  // The same, written to out (plain.size() + 16 bytes).
  void sealInto(talvo_relay::ByteView nonce, talvo_relay::ByteView data, talvo_relay::ByteView plain,
                std::uint8_t* out);

 private:
  using Block = std::array<std::uint8_t, 16>;
  void encryptBlocks(std::uint8_t* blocks, std::size_t count);
  // Folds bytes into the accumulator in 16-byte blocks, the last one padded
  // with zeros.
  void absorb(const std::uint8_t* bytes, std::size_t length);
  void multiplyTables(const std::uint8_t* block);
  void buildTables(std::uint64_t vh, std::uint64_t vl);

  EVP_CIPHER_CTX* _aes = nullptr;
  bool _clmul = false;
  // 4-bit tables: H times each 4-bit value, low and high halves.
  std::array<std::uint64_t, 16> _low{};
  std::array<std::uint64_t, 16> _high{};
  // Byte-reversed powers H^1 .. H^8 for the carry-less multiply.
  alignas(16) std::array<Block, 8> _powers{};
  std::uint64_t _accHigh = 0;
  std::uint64_t _accLow = 0;
};

namespace fast_gcm_detail {
// Whether this CPU has PCLMULQDQ (with the SSSE3 and SSE4.1 used beside it).
bool cpuHasClmul();
// Whether new encryptors use it right now.
bool usingClmul();
// Makes new encryptors use the 4-bit tables even where the carry-less
// multiply exists, so that tests check both. Not thread-safe; tests only.
void forcePortable(bool on);
}  // namespace fast_gcm_detail

}  // namespace talvo_messaging
