#include "talvo_relay/federation/home_record.h"

#include <gtest/gtest.h>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/fed_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::kCaseNow;
using talvo_test::pythonCases;
using talvo_test::TestKey;

std::string wordOf(const HomeRecord::Read& r) { return r.first.value_or("ok"); }

// Records signed by the cryptography package over its own copy of the
// layout: every verdict word, and the signed bytes byte for byte.
TEST(HomeRecord, VerdictsOfIndependentlySignedRecords) {
  const FedJson& cases = pythonCases().at("homes");
  ASSERT_GE(cases.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("case").get<std::string>());
    const std::string want = c.at("want").is_null() ? "ok" : c.at("want").get<std::string>();
    auto verdict = HomeRecord::read(c.at("value"), kCaseNow);
    EXPECT_EQ(wordOf(verdict), want);
    EXPECT_EQ(verdict.second.has_value(), want == "ok");
    auto unverified = HomeRecord::read(c.at("value"), kCaseNow, false);
    const bool skipped = want == "future" || want == "signature";
    EXPECT_EQ(wordOf(unverified), skipped ? "ok" : want);
    if (verdict.second) {
      EXPECT_EQ(verdict.second->toJson(), c.at("value"));
      EXPECT_TRUE(verdict.second->goodAt(kCaseNow));
    }
    if (c.contains("signed")) {
      const HomeRecord& r = *verdict.second;
      Bytes mine = HomeRecord::signedBytes(r.a(), r.h(), static_cast<std::uint32_t>(r.n()),
                                           static_cast<std::uint64_t>(r.t()));
      EXPECT_EQ(hexOf(mine), c.at("signed").get<std::string>());
    }
  }
}

TEST(HomeRecord, SignedLayout) {
  TestKey key("home");
  Bytes b = HomeRecord::signedBytes(key.id, {"ab", "wss://h"}, 0x01020304, 0x05060708090a0b0c);
  const std::string want = hexOf(viewOf("talvo homes v1")) + key.id + "01020304" + "05060708090a0b0c" + "02" + "02" +
                           hexOf(viewOf("ab")) + "07" + hexOf(viewOf("wss://h"));
  EXPECT_EQ(hexOf(b), want);
  EXPECT_THROW(HomeRecord::signedBytes("A" + key.id.substr(1), {"x"}, 1, 1), std::invalid_argument);
  EXPECT_THROW(HomeRecord::signedBytes(key.id, {std::string(256, 'x')}, 1, 1), std::invalid_argument);
}

TEST(HomeRecord, TimeBoundsAndValidity) {
  TestKey key("home");
  const std::int64_t now = kCaseNow;
  const std::int64_t month = HomeRecord::kLifeMs;
  auto at = [&](std::int64_t t) { return talvo_test::homeValue(key, {"wss://hub.example"}, 1, t); };
  EXPECT_EQ(wordOf(HomeRecord::read(at(now + 300'000), now)), "ok");
  EXPECT_EQ(wordOf(HomeRecord::read(at(now + 300'001), now)), "future");
  auto last = HomeRecord::read(at(now - month + 1), now);
  ASSERT_TRUE(last.second);
  EXPECT_EQ(last.second->ends(), now + 1);
  EXPECT_TRUE(last.second->goodAt(now));
  EXPECT_FALSE(last.second->goodAt(now + 1));
  EXPECT_EQ(wordOf(HomeRecord::read(at(now - month), now)), "old");
  EXPECT_EQ(wordOf(HomeRecord::read(at(now - month), now, false)), "old");
}

TEST(HomeRecord, Order) {
  TestKey key("home");
  auto r = [&](std::int64_t n, std::int64_t t) { return talvo_test::homeRecord(key, n, t); };
  EXPECT_EQ(HomeRecord::order(r(2, 1), r(1, 9)), 1);
  EXPECT_EQ(HomeRecord::order(r(1, 9), r(2, 1)), -1);
  EXPECT_EQ(HomeRecord::order(r(3, 5), r(3, 4)), 1);
  // Equal counter and time: the signatures decide, as unsigned bytes.
  HomeRecord x = r(3, 5);
  HomeRecord y = r(3, 5);
  FedJson yJson = talvo_test::homeValue(key, {"wss://other.example"}, 3, 5);
  HomeRecord z = *HomeRecord::read(yJson, 5, false).second;
  ASSERT_NE(x.s(), z.s());
  const int want = x.s() > z.s() ? 1 : -1;  // vector< compares as unsigned bytes
  EXPECT_EQ(HomeRecord::order(x, z), want);
  EXPECT_EQ(HomeRecord::order(z, x), -want);
  EXPECT_EQ(x.newerThan(z), want == 1);
  EXPECT_EQ(HomeRecord::order(x, y), 0);  // the same signature: signing is deterministic here
  EXPECT_FALSE(x.newerThan(x));
  // A signature byte of 0x80 or more is above 0x7f, not below.
  FedJson high = x.toJson();
  FedJson low = x.toJson();
  Bytes hs = x.s(), ls = x.s();
  hs[0] = 0x80;
  ls[0] = 0x7f;
  high["s"] = base64Of(hs);
  low["s"] = base64Of(ls);
  auto hr = HomeRecord::read(high, 5, false).second;
  auto lr = HomeRecord::read(low, 5, false).second;
  EXPECT_TRUE(hr->newerThan(*lr));
}

TEST(HomeRecord, AddressesKeepOnlyWhatParses) {
  const std::string id(32, 'a');
  TestKey key("home");
  HomeRecord r = talvo_test::homeRecord(
      key, 1, kCaseNow,
      {"WSS://Hub.Example:443/", "http://not-a-hub.example", "talvo-relay://" + id + "?via=ws%3A%2F%2Fh%3A8080"});
  EXPECT_EQ(r.h().size(), 3u);
  EXPECT_EQ(r.h()[0], "WSS://Hub.Example:443/");
  const auto& addresses = r.addresses();
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0], (HomeAddress{"wss://hub.example", std::nullopt, std::nullopt}));
  EXPECT_EQ(addresses[1], (HomeAddress{std::nullopt, id, "ws://h:8080"}));
  EXPECT_EQ(&r.addresses(), &addresses);
}

struct HubCase {
  const char* in;
  const char* want;  // nullptr: refused
};

// Every rule of the canonical form, one or more rows each.
TEST(CanonicalHub, Table) {
  const std::string host194(194, 'h');
  const std::string at200 = "wss://" + host194;
  const std::string at201 = "wss://" + host194 + "h";
  const std::string port201 = "wss://" + std::string(188, 'h') + ":443/a/";
  EXPECT_EQ(canonicalHub(at200), at200);
  EXPECT_EQ(canonicalHub(at201), std::nullopt);
  EXPECT_EQ(port201.size(), 201u);
  EXPECT_EQ(canonicalHub(port201), std::nullopt);

  const HubCase cases[] = {
      // The parse: lowercase scheme and host name, IPv6 brackets, dot
      // segments, percent escapes.
      {"wss://hub.example", "wss://hub.example"},
      {"WSS://Hub.EXAMPLE/Path", "wss://hub.example/Path"},
      {"wss://hub.example/a/b/../c/./d", "wss://hub.example/a/c/d"},
      {"wss://hub.example/..", "wss://hub.example"},
      {"wss://hub.example/%7euser/%2f", "wss://hub.example/~user/%2F"},
      {"wss://hub.example/%41", "wss://hub.example/A"},
      {"wss://hub.example/a%2fb%3a", "wss://hub.example/a%2Fb%3A"},
      {"wss://hub.example/%2e%2e/x/%2E", "wss://hub.example/x"},
      {"wss://hub.example/a/../../..", "wss://hub.example"},
      {"wss://hub.example/a/b/..", "wss://hub.example/a"},
      {"wss://hub.example/%c3%a9", "wss://hub.example/%C3%A9"},
      {"wss://H%c3%A9B.example", "wss://h%C3%A9b.example"},
      {"wss://H%41B.example", "wss://hab.example"},
      {"ws://127.0.0.1:8080/ws", "ws://127.0.0.1:8080/ws"},
      {"wss://[::1]:8443/x", "wss://[::1]:8443/x"},
      {"wss://[2001:DB8::1]", "wss://[2001:db8::1]"},
      {"wss://[::1]:443", "wss://[::1]"},
      {"wss://[v1.abc]", nullptr},
      {"wss://[fe80::1%25eth0]", nullptr},
      // Not a URI.
      {"", nullptr},
      {"hub.example", nullptr},
      {"//hub.example", nullptr},
      {"wss://hub example", nullptr},
      {"wss://hub.example/a b", nullptr},
      {"wss://[::1", nullptr},
      {"wss://hub.example/\xc3\xa9", nullptr},
      // Scheme, host, user information, query, fragment.
      {"https://hub.example", nullptr},
      {"http://hub.example", nullptr},
      {"wsx://hub.example", nullptr},
      {"talvo-relay://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr},
      {"wss:hub.example", nullptr},
      {"wss://", nullptr},
      {"wss:///path", nullptr},
      {"wss://user@hub.example", nullptr},
      {"wss://user:pass@hub.example", nullptr},
      {"wss://@hub.example", nullptr},
      {"wss://hub.example?", nullptr},
      {"wss://hub.example/?x=1", nullptr},
      {"wss://hub.example#", nullptr},
      {"wss://hub.example/#top", nullptr},
      // Ports.
      {"wss://hub.example:443", "wss://hub.example"},
      {"ws://hub.example:80/", "ws://hub.example"},
      {"wss://hub.example:80", "wss://hub.example:80"},
      {"ws://hub.example:443", "ws://hub.example:443"},
      {"wss://hub.example:8443", "wss://hub.example:8443"},
      {"wss://hub.example:0443", "wss://hub.example"},
      {"wss://hub.example:08443", "wss://hub.example:8443"},
      {"wss://hub.example:", "wss://hub.example"},
      {"wss://hub.example:65535", "wss://hub.example:65535"},
      {"wss://hub.example:65536", nullptr},
      {"wss://hub.example:99999999999999999999", nullptr},
      // Trailing slashes.
      {"wss://hub.example/", "wss://hub.example"},
      {"wss://hub.example///", "wss://hub.example"},
      {"wss://hub.example/a/b///", "wss://hub.example/a/b"},
      {"wss://hub.example/a//b", "wss://hub.example/a//b"},
      // All together, in order.
      {"WS://Hub.Example:8080/a/./b/../c/", "ws://hub.example:8080/a/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = canonicalHub(c.in);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(c.want));
      // The canonical form is its own canonical form.
      if (got) {
        EXPECT_EQ(canonicalHub(*got), got);
      }
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(HomeAddress, Parse) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string relay = "talvo-relay://" + id;
  struct Case {
    std::string in;
    std::optional<HomeAddress> want;
  };
  auto hub = [](const char* url) { return HomeAddress{url, std::nullopt, std::nullopt}; };
  auto rel = [&](std::optional<std::string> via) { return HomeAddress{std::nullopt, id, std::move(via)}; };
  const Case cases[] = {
      {"wss://Hub.example:443/", hub("wss://hub.example")},
      {"ws://hub.example:8080", hub("ws://hub.example:8080")},
      {"https://hub.example", std::nullopt},
      {"wss://hub.example?x", std::nullopt},
      {"not a uri", std::nullopt},
      {relay, rel(std::nullopt)},
      {"TALVO-RELAY://0123456789ABCDEF0123456789ABCDEF", rel(std::nullopt)},
      {relay + "?via=wss%3A%2F%2FHub.Example%3A443%2Fpath%2F", rel("wss://hub.example/path")},
      {relay + "?via=wss://hub.example:8443", rel("wss://hub.example:8443")},
      {relay + "/ignored/path?a=1&via=ws%3A%2F%2Fh%3A8080&b#frag", rel("ws://h:8080")},
      {relay + "?via=https%3A%2F%2Fhub.example", rel(std::nullopt)},
      {relay + "?via=wss%3A%2F%2Fu%40hub.example", rel(std::nullopt)},
      {relay + "?via", rel(std::nullopt)},
      {relay + "?other=1", rel(std::nullopt)},
      {relay + "?via=wss%3A%2F%2Ffirst.example&via=wss%3A%2F%2Fsecond.example", rel("wss://first.example")},
      {relay + ":443", std::nullopt},
      {relay + ":", std::nullopt},
      {"talvo-relay://user@" + id, std::nullopt},
      {"talvo-relay://" + id.substr(1), std::nullopt},
      {"talvo-relay://" + id + "0", std::nullopt},
      {"talvo-relay://g123456789abcdef0123456789abcdef", std::nullopt},
      {"talvo-relay:" + id, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HomeAddress::parse(c.in), c.want);
  }
}

}  // namespace
}  // namespace talvo_relay
