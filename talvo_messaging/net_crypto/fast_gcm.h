#pragma once
// AES-GCM sealing (NIST SP 800-38D) with 96-bit nonces. Where cpuid reports
// the AES and carry-less multiply instructions, the counter mode and GHASH are
// ours, sixteen blocks at a time on 512-bit registers when the CPU has their
// vector forms, else eight on 128-bit ones; elsewhere the AES block comes from
// OpenSSL and GHASH runs on 4-bit tables. All give the same bytes.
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
  enum class Engine : std::uint8_t { tables, narrow, wide };
  void encryptBlocks(std::uint8_t* blocks, std::size_t count);
  // Folds bytes into the accumulator in 16-byte blocks, the last one padded
  // with zeros.
  void absorb(const std::uint8_t* bytes, std::size_t length);
  void multiplyTables(const std::uint8_t* block);
  void buildTables(std::uint64_t vh, std::uint64_t vl);
  void sealPortable(talvo_relay::ByteView nonce, talvo_relay::ByteView plain, std::uint8_t* out);

  Engine _engine = Engine::tables;
  // OpenSSL's AES, for the tables engine only.
  EVP_CIPHER_CTX* _aes = nullptr;
  // The expanded AES key (FIPS-197 byte order) for the AES instructions.
  int _rounds = 0;
  alignas(16) std::array<Block, 15> _roundKeys{};
  // 4-bit tables: H times each 4-bit value, low and high halves.
  std::array<std::uint64_t, 16> _low{};
  std::array<std::uint64_t, 16> _high{};
  // Byte-reversed powers H^16 .. H^1 (highest first) for the carry-less
  // multiply: four neighbours fill one 512-bit register.
  alignas(64) std::array<Block, 16> _powers{};
  std::uint64_t _accHigh = 0;
  std::uint64_t _accLow = 0;
};

namespace fast_gcm_detail {
// Whether this CPU has AES-NI and PCLMULQDQ (with the SSSE3 and SSE4.1 used
// beside them).
bool cpuHasClmul();
// Whether it also has VAES and VPCLMULQDQ on 512-bit registers (AVX-512 F,
// BW and VL) with the operating system saving those registers.
bool cpuHasWide();
// Whether new encryptors use the carry-less multiply right now.
bool usingClmul();
// Whether new encryptors use the 512-bit forms right now.
bool usingWide();
// Makes new encryptors use OpenSSL's AES and the 4-bit tables even where the
// instructions exist, so that tests check both. Not thread-safe; tests only.
void forcePortable(bool on);
// Makes new encryptors keep to 128-bit registers. Not thread-safe; tests only.
void forceNarrow(bool on);
}  // namespace fast_gcm_detail

}  // namespace talvo_messaging
