#include "talvo_relay/crypto/sha256.h"

#include <gtest/gtest.h>

#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hexOf(sha256(viewOf(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexOf(sha256(viewOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace talvo_relay
