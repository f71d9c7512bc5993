/*
 * Checks the relay's SHA-256 against fixed digests, the CAVP vector files and OpenSSL, both as the
 * one-shot sha256() and as the Sha256 hasher fed in pieces. The TEST_P cases run on the Sha256Test
 * fixture, which TALVO_BOTH_ENGINES sets up, while the plain TEST cases choose the engine
 * themselves or look at the hasher's closed state. Random input comes from generators with fixed
 * seeds, so a failing length fails again with the same bytes.
 */
#include "talvo_relay/crypto/sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>

#include "talvo_relay/crypto/crypto_test_util.h"
#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::messageOf;
using talvo_test::readVectorRecords;
using talvo_test::unhex;

Digest256 opensslSha256(ByteView m) {
  Digest256 out;
  SHA256(m.data(), m.size(), out.data());
  return out;
}

Bytes randomBytes(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

class Sha256Test : public talvo_test::EngineTest {};
TALVO_BOTH_ENGINES(Sha256Test);

TEST_P(Sha256Test, KnownDigests) {
  EXPECT_EQ(hexOf(sha256(viewOf(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexOf(sha256(viewOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexOf(sha256(viewOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST_P(Sha256Test, MatchesCavpShortAndLongMessages) {
  for (const char* file : {"hashes/SHA2/SHA256ShortMsg.rsp", "hashes/SHA2/SHA256LongMsg.rsp"}) {
    auto records = readVectorRecords(talvo_test::cavpPath(file));
    for (const auto& r : records) {
      const Bytes msg = messageOf(r);
      ASSERT_EQ(hexOf(sha256(msg)), r.at("MD")) << file << " Len=" << r.at("Len");
      Sha256 h;
      h.add(msg);
      ASSERT_EQ(hexOf(h.close()), r.at("MD")) << file << " Len=" << r.at("Len");
    }
  }
}

// The SHAVS Monte Carlo chain: each digest hashes the three before it, 1000
// times per checkpoint.
TEST_P(Sha256Test, MatchesCavpMonteCarlo) {
  auto records = readVectorRecords(talvo_test::cavpPath("hashes/SHA2/SHA256Monte.rsp"));
  // The first record gives the starting seed, which is why the checkpoints below begin at index 1.
  ASSERT_TRUE(records[0].fields.count("Seed"));
  Bytes seed = unhex(records[0].at("Seed"));
  std::size_t checked = 0;
  for (std::size_t j = 1; j < records.size(); ++j) {
    Bytes md[3] = {seed, seed, seed};
    Bytes message(96);
    for (int i = 0; i < 1000; ++i) {
      std::copy(md[0].begin(), md[0].end(), message.begin());
      std::copy(md[1].begin(), md[1].end(), message.begin() + 32);
      std::copy(md[2].begin(), md[2].end(), message.begin() + 64);
      // The window slides by one digest: the oldest drops out and the new one goes last. The moves
      // come after the three copies, so message already holds the 3 x 32 bytes to be hashed.
      md[0] = std::move(md[1]);
      md[1] = std::move(md[2]);
      md[2] = sha256Bytes(message);
    }
    // The next checkpoint starts from this digest, so one wrong step would spoil the rest of the
    // chain.
    seed = md[2];
    ASSERT_EQ(hexOf(seed), records[j].at("MD")) << "COUNT=" << records[j].at("COUNT");
    ++checked;
  }
  // Without this count, a file with too few records would pass unnoticed.
  EXPECT_EQ(checked, 100u);
}

// Every way of cutting the input gives the one-shot digest (and OpenSSL's),
// at the lengths around the padding and block edges.
TEST_P(Sha256Test, AnySplitGivesTheSameDigest) {
  std::mt19937 rng(7);
  // Padding adds one byte and an 8-byte length: 55 + 9 = 64 still fits one block, while 56 needs a
  // second. The same edge returns at 119 and 120, where 119 + 9 = 128.
  for (std::size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 200, 1000}) {
    const Bytes msg = randomBytes(len, rng);
    const Digest256 want = opensslSha256(msg);
    ASSERT_EQ(sha256(msg), want) << "length " << len;

    Sha256 oneCall;
    oneCall.add(msg);
    EXPECT_EQ(oneCall.close(), want) << "one call, length " << len;

    Sha256 byByte;
    for (std::size_t i = 0; i < len; ++i) byByte.add(ByteView(msg).subspan(i, 1));
    EXPECT_EQ(byByte.close(), want) << "byte by byte, length " << len;

    // Pieces of changing sizes, many of them straddling 64-byte boundaries,
    // with empty adds in between.
    for (std::size_t step : {3, 13, 63, 65, 100}) {
      Sha256 pieces;
      std::size_t at = 0, size = step;
      while (at < len) {
        std::size_t take = std::min(size, len - at);
        pieces.add(ByteView(msg).subspan(at, take));
        pieces.add(ByteView());
        at += take;
        // From step 3 the sizes run 3, 22, 24, 38. The remainder plus one stays within 1 to 131,
        // so a piece is never empty and the loop ends.
        size = size * 7 % 131 + 1;
      }
      EXPECT_EQ(pieces.close(), want) << "pieces from " << step << ", length " << len;
    }
  }
}

TEST_P(Sha256Test, RandomLengthsMatchOpenSsl) {
  std::mt19937 rng(11);
  for (std::size_t len = 0; len <= 600; ++len) {
    const Bytes msg = randomBytes(len, rng);
    ASSERT_EQ(sha256(msg), opensslSha256(msg)) << "length " << len;
  }
  const Bytes big = randomBytes(1 << 20, rng);
  EXPECT_EQ(sha256(big), opensslSha256(big));
}

TEST(Sha256, EnginesAgreeOnManyBlocksFromAnyState) {
  if (!sha256_detail::cpuHasShaNi()) GTEST_SKIP() << "this CPU has no SHA extensions";
  std::mt19937 rng(3);
  for (std::size_t blocks : {1, 2, 3, 17}) {
    const Bytes data = randomBytes(64 * blocks, rng);
    std::uint32_t start[8];
    for (auto& w : start) w = static_cast<std::uint32_t>(rng());
    std::uint32_t portable[8], ni[8];
    std::copy(start, start + 8, portable);
    std::copy(start, start + 8, ni);
    // compress updates the state in place, so each engine needs its own copy of the same start.
    // The engine switch stays set between calls, hence it is set before each one.
    sha256_detail::forcePortable(true);
    sha256_detail::compress(portable, data.data(), blocks);
    sha256_detail::forcePortable(false);
    sha256_detail::compress(ni, data.data(), blocks);
    EXPECT_TRUE(std::equal(portable, portable + 8, ni)) << blocks << " blocks";
  }
}

TEST(Sha256, ClosedHasherFailsAndEmptyInputsChangeNothing) {
  Sha256 nothing;
  EXPECT_EQ(hexOf(nothing.close()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  Sha256 h;
  h.add(ByteView());
  h.add(viewOf("ab"));
  h.add(ByteView());
  h.add(viewOf("c"));
  EXPECT_EQ(h.close(), sha256(viewOf("abc")));

  auto expectClosed = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "a closed hasher accepted a call";
    } catch (const BadStateError& e) {
      EXPECT_STREQ(e.what(), "closed");
    }
  };
  expectClosed([&] { h.add(viewOf("more")); });
  // An empty add must fail too: the closed check cannot be skipped when there is nothing to hash.
  expectClosed([&] { h.add(ByteView()); });
  expectClosed([&] { h.close(); });
}

}  // namespace
}  // namespace talvo_relay
