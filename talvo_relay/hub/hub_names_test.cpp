/*
 * Runs the name helpers on tables of literal input, with the edge cases at and just past each
 * limit.
 */
#include "talvo_relay/hub/hub_names.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {
namespace TALVO_UNIT {

TEST(PlaceOf, AddressesAndOtherText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"::FFFF:0a00:0007", "10.0.0.7"},
      {"2001:db8:0:1::5", "2001:db8:0::/48"},
      {"2001:0DB8:00a0:ffff:1:2:3:4", "2001:db8:a0::/48"},
      {"::1", "0:0:0::/48"},
      {"", ""},
      {"not an address", "not an address"},
      {"fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const auto& c : cases) EXPECT_EQ(placeOf(c.in), c.out) << c.in;
}

TEST(NameOf, FirstHalfOfTheKeysHash) {
  // 33 equal bytes stand in for a public key; the first 16 bytes of their SHA-256 must come back
  // as 32 hex characters.
  Bytes key(33, 0x02);
  unsigned char digest[32];
  SHA256(key.data(), key.size(), digest);
  EXPECT_EQ(nameOf(key), hexOf(ByteView(digest, 16)));
}

TEST(HubNames, CleanUp) {
  std::string longName(201, 'a');
  // "host:80" and the last "host" become the same name and are kept once, at the first one's
  // place, while 8443 stays. 200 characters pass and 201 do not.
  NameSet names = hubNames(
      {"  Relay.Example:443 ", "host:80", "host:8443", "a/b", "a b", "", longName, std::string(200, 'b'), "host"});
  std::vector<std::string> kept;
  for (const auto& [name, yes] : names) kept.push_back(name);
  EXPECT_EQ(kept, (std::vector<std::string>{"relay.example", "host", "host:8443", std::string(200, 'b')}));
}

TEST(LinkHelpers, FirstFourHttpsAddresses) {
  std::vector<std::string> in = {"http://a",  "https://",  " https://1 ", "https://2",
                                 "https://3", "https://4", "https://5",   "https://6"};
  EXPECT_EQ(linkHelpers(in), (std::vector<std::string>{"https://1", "https://2", "https://3", "https://4"}));
}

TEST(RoomIdOf, DropsTheAnchoredPrefix) {
  EXPECT_EQ(roomIdOf("ro:abc"), "abc");
  EXPECT_EQ(roomIdOf("abc"), "abc");
}

}  // namespace
}  // namespace talvo_relay
