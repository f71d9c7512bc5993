/*
 * Checks the text form of relay addresses and the short host names taken from them. Tables pair
 * each text with its expected result, and the other tests cover the length limit, the round trip
 * through `toString` and `parse`, and use in a hash set. Expected addresses are made with the
 * constructor, which checks nothing, so they do not depend on the parser under test.
 */
#include "talvo_messaging/net/talvo_relay_address.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <unordered_set>

#include "talvo_messaging/net/hub_carrier.h"

namespace talvo_messaging {
namespace TALVO_UNIT {

// The id is in lower case and the node has exactly 64 digits, as `parse` returns them; the rows
// with other spellings have to end up equal to these.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kNode(64, 'a');

TEST(TalvoRelayAddress, Parses) {
  struct Case {
    std::string text;
    std::optional<TalvoRelayAddress> want;
  } cases[] = {
      {"talvo-relay://" + kId, TalvoRelayAddress(kId, std::nullopt, std::nullopt)},
      {"talvo-relay://" + kId + "/", TalvoRelayAddress(kId, std::nullopt, std::nullopt)},
      // Trimmed, the scheme compared in lower case, the id lower-cased.
      {"  TALVO-Relay://0123456789ABCDEF0123456789abcdef \n", TalvoRelayAddress(kId, std::nullopt, std::nullopt)},
      {"talvo-relay://" + kId + "?n=" + std::string(64, 'A'), TalvoRelayAddress(kId, kNode, std::nullopt)},
      // The via URL decoded and made canonical.
      {"talvo-relay://" + kId + "?via=WSS%3A%2F%2FHub.Example%3A443%2Fhub%2F",
       TalvoRelayAddress(kId, std::nullopt, "wss://hub.example/hub")},
      {"talvo-relay://" + kId + "?via=ws://10.0.0.2:7787/hub&n=" + kNode,
       TalvoRelayAddress(kId, kNode, "ws://10.0.0.2:7787/hub")},
      {"talvo-relay://" + kId + "?other=1", TalvoRelayAddress(kId, std::nullopt, std::nullopt)},
      // Not addresses.
      {"talvo-relay://" + kId + ":7787", std::nullopt},
      {"talvo-relay://me@" + kId, std::nullopt},
      {"talvo-relay://" + kId + "/x", std::nullopt},
      {"talvo-relay://" + kId.substr(1), std::nullopt},
      {"talvo-relay://" + kId + "0", std::nullopt},
      {"talvo-relay://" + kId + "?n=" + std::string(63, 'a'), std::nullopt},
      {"talvo-relay://" + kId + "?n=", std::nullopt},
      {"talvo-relay://" + kId + "?via=https://hub.example/hub", std::nullopt},
      {"talvo-relay://" + kId + "?via=wss://hub.example/other", std::nullopt},
      {"talvo-relay://" + kId + "?via=wss://me@hub.example/hub", std::nullopt},
      {"talvo-relay://" + kId + "?via=", std::nullopt},
      {"talvo-relay:" + kId, std::nullopt},
      {"ws://" + kId, std::nullopt},
      {"talvo-relay://" + kId + "?via=%zz", std::nullopt},
      // "+" is a space in a query: no hub URL has one.
      {"talvo-relay://" + kId + "?via=ws://h/a+b/hub", std::nullopt},
      {"talvo-relay://" + kId + "?via=ws://h/a%2Bb/hub", TalvoRelayAddress(kId, std::nullopt, "ws://h/a+b/hub")},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty expected value means that the text must be refused. The text is printed on failure,
    // as the row has no other name.
    EXPECT_EQ(TalvoRelayAddress::parse(c.text), c.want) << c.text;
  }
}

TEST(TalvoRelayAddress, LengthLimit) {
  // 400 characters pass, 401 do not (after trimming).
  const std::string base = "talvo-relay://" + kId + "?x=";
  // The base has 14 + 32 + 3 = 49 characters, so 351 are added. They sit in the value of an
  // unknown key, which `parse` skips, so length alone decides the outcome.
  const std::string at400 = base + std::string(400 - base.size(), 'y');
  EXPECT_TRUE(TalvoRelayAddress::parse(at400));
  // 404 characters before trimming, still accepted because the limit applies to what is left.
  EXPECT_TRUE(TalvoRelayAddress::parse("  " + at400 + "  "));
  EXPECT_FALSE(TalvoRelayAddress::parse(at400 + "y"));
}

TEST(TalvoRelayAddress, PrintsAndReadsBack) {
  // A via with brackets and several colons: all of them must be escaped, and the node must come
  // before it in the text.
  TalvoRelayAddress both(kId, kNode, "ws://[fd00::1]:7787/hub");
  const std::string text = both.toString();
  EXPECT_EQ(text, "talvo-relay://" + kId + "?n=" + kNode + "&via=ws%3A%2F%2F%5Bfd00%3A%3A1%5D%3A7787%2Fhub");
  EXPECT_EQ(TalvoRelayAddress::parse(text), both);
  EXPECT_EQ(TalvoRelayAddress(kId, std::nullopt, std::nullopt).toString(), "talvo-relay://" + kId);
  EXPECT_EQ(TalvoRelayAddress(kId, std::nullopt, "wss://hub.example/hub").toString(),
            "talvo-relay://" + kId + "?via=wss%3A%2F%2Fhub.example%2Fhub");
  // An escape inside the via path survives the round trip.
  TalvoRelayAddress escaped(kId, std::nullopt, "wss://hub.example/a%2Fb/hub");
  // The "%2F" is printed as "%252F", and decoding the query once gives "%2F" back. Decoding twice
  // would turn it into a slash and change the path.
  EXPECT_EQ(TalvoRelayAddress::parse(escaped.toString()), escaped);
}

TEST(TalvoRelayAddress, EqualityAndHash) {
  std::unordered_set<TalvoRelayAddress> set;
  set.insert(TalvoRelayAddress(kId, std::nullopt, std::nullopt));
  set.insert(TalvoRelayAddress(kId, kNode, std::nullopt));
  set.insert(TalvoRelayAddress(kId, std::nullopt, "wss://hub.example/hub"));
  // Equal to the first entry although it came through `parse`, so four inserts leave three
  // entries.
  set.insert(*TalvoRelayAddress::parse("talvo-relay://" + kId));
  EXPECT_EQ(set.size(), 3u);
  // The same string in different fields must not compare equal.
  EXPECT_NE(TalvoRelayAddress(kId, kNode, std::nullopt), TalvoRelayAddress(kId, std::nullopt, kNode));
}

// For relay addresses the node wins over the relay id, and the via plays no part. For URLs the
// port is dropped only when it is the default of that very scheme, so 80 stays with "wss" and 443
// stays with "ws".
TEST(HubCarrier, HostOf) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"talvo-relay://" + kId + "?n=" + kNode, kNode},
      {"talvo-relay://" + kId + "?via=wss://hub.example/hub", kId},
      {"ws://192.168.1.5:7787/hub", "192.168.1.5:7787"},
      {"wss://Hub.Example:443/hub", "hub.example"},
      {"wss://hub.example:80/hub", "hub.example:80"},
      {"ws://hub.example:80/hub", "hub.example"},
      {"ws://hub.example:443/hub", "hub.example:443"},
      {"ws://[FD00::1]:7787/hub", "[fd00::1]:7787"},
      {"wss://[fd00::1]/hub", "[fd00::1]"},
      {"http://hub.example:8080", "hub.example:8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HubCarrier::hostOf(c.text), c.want) << c.text;
  }
  EXPECT_THROW(HubCarrier::hostOf("not a uri"), std::invalid_argument);
  // The bracket is never closed, so this is no URI although it starts like one.
  EXPECT_THROW(HubCarrier::hostOf("ws://[::1/hub"), std::invalid_argument);
}

}  // namespace
}  // namespace talvo_messaging
