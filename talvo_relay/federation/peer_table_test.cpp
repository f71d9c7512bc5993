// The peer table of a relay whose dials never finish: at most 16 peers, the
// least recently used idle one making room.
#include "talvo_relay/federation/peer_table.h"

#include <gtest/gtest.h>

#include "talvo_relay/federation/relay_links_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using links_test::Relay;

TEST(PeerTable, TheSeventeenthPeerEvictsTheLeastRecentlyUsedIdleOne) {
  Relay r("wss://via.example/hub", FedMode::list, false);
  PeerTable& table = r.links().peers();
  std::vector<PeerTable::PeerPtr> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(table.at("wss://h" + std::to_string(i) + ".example/hub"));
    ASSERT_TRUE(peers.back());
    r.loop.advance(10);
  }
  EXPECT_EQ(table.size(), 16u);
  auto seventeenth = table.at("wss://h16.example/hub");
  ASSERT_TRUE(seventeenth);
  EXPECT_FALSE(table.of("u:wss://h0.example/hub"));
  EXPECT_TRUE(table.of("u:wss://h1.example/hub"));
  EXPECT_EQ(table.size(), 16u);
  // Every peer busy: none can go, and no peer is made.
  for (auto& p : peers) p->dialling = true;
  seventeenth->dialling = true;
  EXPECT_FALSE(table.at("wss://h17.example/hub"));
  EXPECT_EQ(table.size(), 16u);
}

}  // namespace
}  // namespace talvo_relay
