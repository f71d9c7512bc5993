/*
 * Compares sha1 with fixed digests, CAVP response files and OpenSSL's SHA1. The CAVP records are
 * looked up by field name, and the last test sweeps every length from 0 to 200.
 */
#include "talvo_relay/crypto/sha1.h"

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

TEST(Sha1, KnownDigests) {
  EXPECT_EQ(hexOf(sha1(viewOf(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hexOf(sha1(viewOf("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, MatchesCavpShortAndLongMessages) {
  for (const char* file : {"hashes/SHA1/SHA1ShortMsg.rsp", "hashes/SHA1/SHA1LongMsg.rsp"}) {
    for (const auto& r : readVectorRecords(talvo_test::cavpPath(file))) {
      ASSERT_EQ(hexOf(sha1(messageOf(r))), r.at("MD")) << file << " Len=" << r.at("Len");
    }
  }
}

TEST(Sha1, MatchesCavpMonteCarlo) {
  auto records = readVectorRecords(talvo_test::cavpPath("hashes/SHA1/SHA1Monte.rsp"));
  // Record 0 supplies the starting seed, so the expected digests begin at record 1.
  Bytes seed = unhex(records[0].at("Seed"));
  std::size_t checked = 0;
  for (std::size_t j = 1; j < records.size(); ++j) {
    // Each chain starts from three copies of the seed, and each message joins the last three
    // digests, oldest first: 3 * 20 = 60 bytes.
    Bytes md[3] = {seed, seed, seed};
    Bytes message(60);
    for (int i = 0; i < 1000; ++i) {
      std::copy(md[0].begin(), md[0].end(), message.begin());
      std::copy(md[1].begin(), md[1].end(), message.begin() + 20);
      std::copy(md[2].begin(), md[2].end(), message.begin() + 40);
      // Drops the oldest digest; md[2] is left moved-from until the new digest is assigned to it.
      md[0] = std::move(md[1]);
      md[1] = std::move(md[2]);
      const Digest160 d = sha1(message);
      md[2] = Bytes(d.begin(), d.end());
    }
    // The last digest is both the expected MD and the next record's seed, so one wrong record
    // would spoil all that follow.
    seed = md[2];
    ASSERT_EQ(hexOf(seed), records[j].at("MD")) << "COUNT=" << records[j].at("COUNT");
    ++checked;
  }
  EXPECT_EQ(checked, 100u);
}

// 55 bytes pad into one block, 56 into two; the rest cover the block edges.
TEST(Sha1, LengthsAroundPaddingMatchOpenSsl) {
  // A fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 rng(5);
  for (std::size_t len = 0; len <= 200; ++len) {
    Bytes msg(len);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    Digest160 want;
    SHA1(msg.data(), msg.size(), want.data());
    ASSERT_EQ(sha1(msg), want) << "length " << len;
  }
}

}  // namespace
}  // namespace talvo_relay
