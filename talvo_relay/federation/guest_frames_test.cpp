// Guest room frames: their layout, and the frames on a link to a via hub
// written apart from this code (fake_via_hub.py): kinds 40 and 42 only from
// kept relays, 41 never taken, frames back to a guest, and a home link.
#include "talvo_relay/federation/guest_frames.h"

#include <gtest/gtest.h>

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/federation/fed_test_util.h"
#include "talvo_relay/federation/federation.h"
#include "talvo_relay/federation/home_book.h"
#include "talvo_relay/federation/relay_links.h"
#include "talvo_relay/wire/wire_budget.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using talvo_test::FakeViaHub;
using talvo_test::TempDir;

const std::string kAccount = "0123456789abcdef0123456789abcdef";

WsMessage text(const std::string& s) { return WsMessage{true, Bytes(s.begin(), s.end())}; }

TEST(GuestFrames, Layouts) {
  auto to = guest_frames::toHome(0x01020304, kAccount, "phone", text("{}"));
  ASSERT_TRUE(to);
  EXPECT_EQ(hexOf(*to), "28" "01020304" + kAccount + "05" + hexOf(viewOf("phone")) + "00" + hexOf(viewOf("{}")));
  EXPECT_EQ(hexOf(guest_frames::back(7, WsMessage{false, Bytes{2, 9}})), "29" "00000007" "01" "0209");
  EXPECT_EQ(hexOf(guest_frames::ended(258)), "2a" "00000102");
  // A device name of 256 bytes, or an account that is not an id, is not sent.
  EXPECT_FALSE(guest_frames::toHome(1, kAccount, std::string(256, 'd'), text("{}")));
  EXPECT_TRUE(guest_frames::toHome(1, kAccount, std::string(255, 'd'), text("{}")));
  EXPECT_FALSE(guest_frames::toHome(1, "0123456789ABCDEF0123456789abcdef", "", text("{}")));

  auto read = guest_frames::readToHome(*to);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->number, 0x01020304u);
  EXPECT_EQ(read->account, kAccount);
  EXPECT_EQ(read->device, "phone");
  EXPECT_TRUE(read->said.text);
  EXPECT_EQ(read->said.data, bytesOf("{}"));

  struct Case {
    const char* name;
    Bytes frame;
  };
  Bytes head = *guest_frames::toHome(1, kAccount, "", WsMessage{false, {}});
  head.pop_back();  // without the said byte
  auto with = [&](Bytes tail) {
    Bytes f = head;
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  };
  Bytes longDevice = head;
  longDevice[21] = 3;  // names three bytes that are not there
  const std::vector<Case> refused = {
      {"says nothing", head},
      {"device past the end", longDevice},
      {"unknown said byte", with({2, 1})},
      {"text that is not UTF-8", with({0, 0xff})},
      {"too short", Bytes{40, 0, 0, 0, 1}},
  };
  for (const auto& c : refused) EXPECT_FALSE(guest_frames::readToHome(c.frame)) << c.name;
  auto binary = guest_frames::readToHome(with({1, 3, 4}));
  ASSERT_TRUE(binary);
  EXPECT_FALSE(binary->said.text);
  EXPECT_EQ(binary->said.data, (Bytes{3, 4}));
}

// A federation linked to the fake hub, which is kept or not, and home to
// this relay's rooms or not.
struct Relay : talvo_test::FedRig {
  Relay(const std::string& via, bool kept, bool home) : FedRig(via, FedMode::list, false) {
    if (kept) config.kept = {via};
    if (home) config.roomsHome = via;
    make(loopback());
  }
};

// The frames, then a ping whose pong shows that the relay took them all.
std::string after(const std::vector<Bytes>& frames) {
  FedJson list = FedJson::array();
  for (const auto& f : frames) list.push_back(FedJson{{"hex", hexOf(f)}});
  list.push_back(FedJson{{"text", R"({"ping":1})"}});
  return list.dump();
}


TEST(GuestFrames, TakenOnlyFromAKeptRelayAndNeverKind41) {
  const Bytes toHome = *guest_frames::toHome(9, kAccount, "tablet", text("{\"present\":true}"));
  const Bytes back = guest_frames::back(9, text("{}"));
  const Bytes ended = guest_frames::ended(9);
  for (bool kept : {false, true}) {
    TempDir dir;
    FakeViaHub hub(dir, {"--after", after({toHome, back, ended, {42, 0, 0}})});
    ASSERT_FALSE(hub.port.empty());
    Relay r(hub.url, kept, false);
    r.fed->start();
    ASSERT_TRUE(r.until([&] { return r.fed->links()->links().size() == 1; }));
    ASSERT_TRUE(r.until([&] { return hub.ponged(); }));
    if (!kept) {
      EXPECT_TRUE(r.heard.empty());
      EXPECT_TRUE(r.gone.empty());
    } else {
      const std::int64_t link = r.linkNumber();
      ASSERT_EQ(r.heard.size(), 1u);
      EXPECT_EQ(r.heard[0].link, link);
      EXPECT_EQ(r.heard[0].channel, 9);
      EXPECT_EQ(r.heard[0].account, kAccount);
      EXPECT_EQ(r.heard[0].device, "tablet");
      EXPECT_EQ(r.heard[0].said.data, bytesOf("{\"present\":true}"));
      // The short kind-42 frame is ignored; the good one ends channel 9.
      EXPECT_EQ(r.gone, (std::vector<std::pair<std::int64_t, std::int64_t>>{{link, 9}}));
    }
    // No home link: rooms are here.
    EXPECT_FALSE(r.fed->roomsAway());
    EXPECT_FALSE(r.fed->homeLinkNumber());
    EXPECT_FALSE(r.fed->roomTo(1, kAccount, "", text("{}"), 1));
    r.fed->stop();
  }
}

TEST(GuestFrames, FramesBackAndToTheHomeLink) {
  TempDir dir;
  FakeViaHub hub(dir, {});
  ASSERT_FALSE(hub.port.empty());
  Relay r(hub.url, true, true);
  EXPECT_FALSE(r.fed->roomsAway());
  r.fed->start();
  ASSERT_TRUE(r.until([&] { return r.fed->links()->links().size() == 1; }));
  const std::int64_t link = r.linkNumber();
  EXPECT_TRUE(r.fed->roomsAway());
  EXPECT_EQ(r.fed->homeLinkNumber(), link);

  r.fed->roomBackTo(link, 7, text("{\"room\":1}"));
  r.fed->roomBackTo(link + 1, 8, text("{}"));  // no such link: nothing
  EXPECT_TRUE(r.fed->roomTo(3, kAccount, "pc", WsMessage{false, Bytes{2, 1}}, link));
  EXPECT_FALSE(r.fed->roomTo(4, kAccount, std::string(300, 'x'), text("{}"), link));
  r.fed->roomEnded(3, link);
  ASSERT_TRUE(r.until([&] { return hub.binaries().size() >= 3; }));
  const std::vector<std::string> want = {
      hexOf(guest_frames::back(7, text("{\"room\":1}"))),
      hexOf(*guest_frames::toHome(3, kAccount, "pc", WsMessage{false, Bytes{2, 1}})),
      hexOf(guest_frames::ended(3)),
  };
  EXPECT_EQ(hub.binaries(), want);
  r.fed->stop();
  EXPECT_FALSE(r.fed->roomsAway());
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
