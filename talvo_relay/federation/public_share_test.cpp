// The public share on the via link, against the via hub written apart from
// this code (fake_via_hub.py): the offer in the relay hello, the hub's
// verdict, chunks kept and given back, no answers while "waiting", and a
// silent link closed and dialled again.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/public_book.h"
#include "talvo_relay/federation/public_store.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using talvo_test::FakeViaHub;
using talvo_test::TempDir;

// A relay that shares with everyone, with a store in its folder (or none).
struct SharingRelay : talvo_test::FedRig {
  SharingRelay(const std::string& via, bool withStore) : FedRig(via) {
    config.publicConfig.share = true;
    config.publicConfig.quota = 1'000'000;
    FederationParts parts = loopback(&dialled);
    if (withStore) {
      store = std::make_unique<PublicStore>(loop, config.publicConfig.quota, dir / "public", talvo_relay::realFileIo());
      parts.publicStore = store.get();
    }
    make(std::move(parts));
  }
  // The federation goes before the store it was given.
  ~SharingRelay() {
    fed->stop();
    fed.reset();
  }
  // Virtual seconds, each with real time for the sockets.
  void seconds(int n) {
    for (int i = 0; i < n; ++i) {
      loop.advance(1000);
      for (int turn = 0; turn < 4; ++turn) loop.runFor(5);
    }
  }

  std::unique_ptr<PublicStore> store;
};

std::string sha256Hex(const Bytes& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return hexOf(ByteView(d, sizeof d));
}

FedJson textFrame(const FedJson& message) { return FedJson{{"text", message.dump()}}; }

std::vector<FedJson> answersOf(const FakeViaHub& hub) {
  std::vector<FedJson> out;
  for (auto& e : hub.of("text")) {
    if (e["json"].value("t", "") == "chunk-ans") out.push_back(e["json"]);
  }
  return out;
}

TEST(PublicShare, ChunksRoundTripOverTheViaLink) {
  TempDir dir;
  const std::string room(64, 'a');
  // In base64 longer than the 65,536 characters of a plain link (and short
  // enough for one argument of the hub's command line).
  Bytes chunk(60'000);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string hash = sha256Hex(chunk);
  FedJson after = FedJson::array(
      {textFrame({{"t", "chunk-put"}, {"id", 1}, {"room", room}, {"hash", hash}, {"bytes", base64Of(chunk)}}),
       textFrame({{"t", "chunk-get"}, {"id", 2}, {"room", room}, {"hash", hash}}),
       textFrame({{"t", "chunk-room"}, {"id", 3}, {"room", "*"}}),
       textFrame({{"t", "chunk-del"}, {"id", 4}, {"room", room}, {"hash", hash}}),
       textFrame({{"t", "chunk-get"}, {"id", 5}, {"room", room}, {"hash", hash}}),
       textFrame({{"t", "hop-open"}, {"h", 9}, {"to", std::string(32, '5')}})});
  FakeViaHub hub(dir, {"--mode", "good", "--public", "public", "--after", after.dump()});
  ASSERT_FALSE(hub.port.empty());
  SharingRelay r(hub.url, true);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return hub.of("text").size() >= 6; }));

  // The offer: "public": true last in the relay hello.
  auto hellos = hub.of("hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["good"], true);
  std::vector<std::string> keys;
  for (auto& [k, v] : hellos[0]["hello"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fed", "id", "key", "sig", "c", "stay", "public"}));
  ASSERT_EQ(r.links().links().size(), 1u);
  EXPECT_EQ(r.links().links()[0]->publicState, "public");

  auto answers = answersOf(hub);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0].dump(), R"({"t":"chunk-ans","id":1,"a":"ok","left":940000})");
  EXPECT_EQ(answers[1]["a"], "ok");
  EXPECT_EQ(bytesOfBase64(answers[1]["bytes"].get<std::string>()), chunk);
  EXPECT_EQ(answers[2].dump(), R"({"t":"chunk-ans","id":3,"a":"ok","left":940000})");
  EXPECT_EQ(answers[3].dump(), R"({"t":"chunk-ans","id":4,"a":"ok","left":1000000})");
  EXPECT_EQ(answers[4].dump(), R"({"t":"chunk-ans","id":5,"a":"gone"})");
  // No second hop is carried: the hop is closed at once.
  auto texts = hub.of("text");
  EXPECT_EQ(texts.back()["json"].dump(), R"({"t":"hop-close","h":9})");
  EXPECT_FALSE(fs::exists(r.dir / "public" / room / hash));
}

// A link whose share state is "waiting" answers nothing; a "public" message
// turns it on.
TEST(PublicShare, WaitingGetsNoAnswers) {
  TempDir dir;
  FedJson after = FedJson::array(
      {textFrame({{"t", "chunk-room"}, {"id", 1}, {"room", "*"}}), textFrame({{"t", "hop-open"}, {"h", 3}}),
       textFrame({{"t", "public"}, {"public", "public"}}), textFrame({{"t", "chunk-room"}, {"id", 2}, {"room", "*"}}),
       textFrame({{"ping", 1}})});
  FakeViaHub hub(dir, {"--mode", "good", "--public", "waiting", "--after", after.dump()});
  SharingRelay r(hub.url, true);
  r.fed->start();
  // The last ping's pong comes after every answer to the rest.
  ASSERT_TRUE(r.until([&] { return hub.ponged(); }));
  auto texts = hub.of("text");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0]["json"].dump(), R"({"t":"chunk-ans","id":2,"a":"ok","left":1000000})");
}

// Sharing on but no store: every store request gets "full" with "left" 0.
// The hub's verdict may also come as "standing": "public".
TEST(PublicShare, WithoutAStoreEveryRequestIsFull) {
  TempDir dir;
  FedJson after = FedJson::array({textFrame({{"t", "chunk-room"}, {"id", 1}, {"room", "*"}}),
                                  textFrame({{"t", "chunk-get"}, {"id", 2}, {"room", "x"}}),
                                  textFrame({{"t", "chunk-nothing"}, {"id", 3}}), textFrame({{"ping", 1}})});
  FakeViaHub hub(dir, {"--mode", "good", "--standing", "public", "--after", after.dump()});
  SharingRelay r(hub.url, false);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return hub.ponged(); }));
  auto answers = answersOf(hub);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].dump(), R"({"t":"chunk-ans","id":1,"a":"full","left":0})");
  EXPECT_EQ(answers[1].dump(), R"({"t":"chunk-ans","id":2,"a":"full","left":0})");
}

// A public link that hears nothing for 90 s is closed 1000 "silent"; the
// next tick dials the via hub again.
TEST(PublicShare, SilenceLeadsToARedial) {
  TempDir dir;
  FakeViaHub hub(dir, {"--mode", "good", "--public", "public"});
  SharingRelay r(hub.url, true);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 1; }));
  EXPECT_EQ(r.dialled, 1);
  r.seconds(85);
  EXPECT_EQ(r.links().links().size(), 1u);
  EXPECT_EQ(r.dialled, 1);
  r.seconds(6);
  ASSERT_TRUE(r.until([&] { return !hub.of("closed").empty(); }));
  EXPECT_EQ(hub.of("closed")[0]["code"], 1000);
  EXPECT_EQ(hub.of("closed")[0]["reason"], "silent");
  ASSERT_TRUE(r.until([&] { return r.dialled == 2 && r.links().links().size() == 1; }));
  EXPECT_EQ(hub.of("hello").size(), 2u);
}

// A lost link that used the other relay's share marks that relay down in the
// book, with the time, and answers each question still waiting on it with
// nothing, once. A lost link that used no share leaves the relay up.
TEST(PublicShare, ALostLinkMarksTheSharedRelayDown) {
  TempDir dir;
  FakeViaHub hub(dir, {"--mode", "good", "--public", "public"});
  SharingRelay r(hub.url, true);
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 1; }));
  auto link = r.links().links()[0];
  const std::string relay = link->id;
  PublicBook& book = r.fed->publicBook();
  book.watch(relay);
  link->usesPublic = true;
  std::vector<std::pair<std::int64_t, std::optional<FedJson>>> heard;
  for (std::int64_t q : {4, 7}) {
    link->publicWaits[q] = [&heard, q](std::optional<FedJson> answer) { heard.emplace_back(q, std::move(answer)); };
  }

  const std::int64_t before = r.loop.nowMs();
  r.seconds(91);
  ASSERT_TRUE(r.until([&] { return !hub.of("closed").empty(); }));
  ASSERT_NE(book.of(relay), nullptr);
  EXPECT_FALSE(book.of(relay)->up);
  ASSERT_TRUE(book.of(relay)->downSince);
  EXPECT_GE(*book.of(relay)->downSince, before + 90'000);
  EXPECT_LE(*book.of(relay)->downSince, r.loop.nowMs());
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].first, 4);
  EXPECT_EQ(heard[1].first, 7);
  EXPECT_FALSE(heard[0].second || heard[1].second);
  EXPECT_TRUE(link->publicWaits.empty());

  // The next link to the same hub uses no share: losing it leaves the relay up.
  ASSERT_TRUE(r.until([&] { return r.links().links().size() == 1 && r.links().links()[0] != link; }));
  book.watch(relay);
  r.fed->stop();
  EXPECT_TRUE(r.links().links().empty());
  EXPECT_TRUE(book.of(relay)->up);
  EXPECT_EQ(heard.size(), 2u);
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
