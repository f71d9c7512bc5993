// Keeping the relay offered to the chosen circles.

#include "talvo_messaging/circles/relay_offers.h"

#include <gtest/gtest.h>

#include "talvo_messaging/circles/circle_test_util.h"

namespace talvo_messaging {
namespace {

using talvo_test::circleVectors;
using talvo_test::vectorRecord;

// A relay held in memory: tests set its fields directly, and the two flags decide whether
// `setGrants` answers at once, keeps its answer in `pending` or throws.
struct FakeRelay : ManagedRelay {
  std::optional<std::string> id;
  std::string viaText = "wss://Hub.Example.org:443/hub/";
  std::optional<HostLimits> held;
  std::set<std::string> chosen;
  std::vector<std::vector<nlohmann::ordered_json>> grantCalls;
  bool holdGrants = false;
  bool failGrants = false;
  std::vector<HostDone> pending;

  // The throw comes before the call is recorded, so a failed call leaves no entry in `grantCalls`.
  // Unless `holdGrants` is set, `done` runs before this returns, which lets a whole sync finish
  // inside the call that started it.
  void setGrants(const std::vector<nlohmann::ordered_json>& grants, HostDone done) override {
    if (failGrants) throw std::runtime_error("disk full");
    grantCalls.push_back(grants);
    if (holdGrants) {
      pending.push_back(std::move(done));
    } else {
      done(std::nullopt);
    }
  }
  std::optional<std::string> relayId() const override { return id; }
  std::string via() const override { return viaText; }
  const std::optional<HostLimits>& limits() const override { return held; }
  std::set<std::string> circlesChosen() const override { return chosen; }
};

// `offers` is built on a reference to `circles`, so `circles` has to stay declared before it. The
// circle is not listed until a test calls `addCircle`, and no signer is set here.
class RelayOffersTest : public testing::Test {
 protected:
  RelayOffersTest() : circle(talvo_test::vectorCircle()), offers(circles) {
    now = circleVectors().at("now").get<std::int64_t>();
    // The clock reads the fixture's `now` at each call, so a test moves time by changing that
    // field.
    circles.now = [this] { return now; };
    relay.id = circleVectors().at("relay").get<std::string>();
    HostLimits limits;
    limits.disk = 4'000'000'000;
    limits.up = 300;
    limits.down = 900;
    relay.held = limits;
    roomHash = circle.roomHash();
  }
  void addCircle() {
    circles.list.push_back(circle);
    circles.rooms[circle.seed] = std::make_shared<CircleRoom>(circle);
  }
  // Gives -1 when `done` has not run by the time `offers.sync` returns, so a comparison with 0
  // also proves that the sync answered at once.
  int sync() {
    int made = -1;
    offers.sync(relay, [&](int n, std::exception_ptr error) {
      EXPECT_EQ(error, nullptr);
      made = n;
    });
    return made;
  }

  Circles circles;
  Circle circle;
  RelayOffers offers;
  FakeRelay relay;
  std::int64_t now = 0;
  std::string roomHash;
};

TEST_F(RelayOffersTest, NothingHappensWithoutSignerOrAddress) {
  addCircle();
  relay.chosen = {roomHash};
  // Without a signer the sync ends before the grants step: not even an empty list reaches the
  // relay.
  EXPECT_EQ(sync(), 0);
  EXPECT_TRUE(relay.grantCalls.empty());
  EXPECT_EQ(offers.stateOf(relay, roomHash), HostCircleState::chosen);
  EXPECT_EQ(offers.stateOf(relay, std::string(64, '0')), HostCircleState::chosen);

  const KeysSigner owner(talvo_test::vectorKeys("owner"));
  circles.signer = &owner;
  // With a signer now in place, the missing id alone stops the sync, and further down the via path
  // alone does.
  relay.id.reset();
  EXPECT_EQ(offers.addressOf(relay), std::nullopt);
  EXPECT_EQ(sync(), 0);
  relay.id = circleVectors().at("relay").get<std::string>();
  relay.viaText = "wss://hub.example.org/other";
  EXPECT_EQ(offers.addressOf(relay), std::nullopt);
  EXPECT_EQ(sync(), 0);
  EXPECT_TRUE(relay.grantCalls.empty());
}

TEST_F(RelayOffersTest, AddressThroughTheCanonicalVia) {
  const auto address = offers.addressOf(relay);
  ASSERT_TRUE(address);
  // `viaText` has capitals, the default port and a trailing slash, so the via has to be made
  // canonical before the address is printed.
  EXPECT_EQ(address->toString(), circleVectors().at("addr").get<std::string>());
}

TEST_F(RelayOffersTest, DiskSharesByWeight) {
  const std::string a(64, 'a'), b(64, 'b');
  relay.chosen = {a, b};
  relay.held->disk = 1'000'000'003;
  relay.held->shares = {{a, 1}, {b, 3}};
  relay.held->directWhenDown = true;
  const CircleRelayLimits limits = offers.limitsFor(relay, b);
  // 1,000,000,003 * 3 / 4 is 750,000,002.25, rounded down. Up and down are not divided among the
  // circles.
  EXPECT_EQ(limits.disk, 750'000'002);
  EXPECT_EQ(limits.up, 300);
  EXPECT_EQ(limits.down, 900);
  EXPECT_TRUE(limits.direct);
  // The public share takes its weight (1 unless set) from the same disk.
  relay.held->publicShare = true;
  // The weights now sum to 1 + 3 + 1 = 5, and 1,000,000,003 * 3 / 5 is 600,000,001.8: the fraction
  // is dropped, not rounded to the nearest.
  EXPECT_EQ(offers.limitsFor(relay, b).disk, 600'000'001);
  // Weights of 0 everywhere leave the whole disk.
  relay.held->publicShare = false;
  relay.held->shares = {{a, 0}, {b, 0}};
  EXPECT_EQ(offers.limitsFor(relay, b).disk, 1'000'000'003);
}

TEST_F(RelayOffersTest, TheOwnerOffersAcceptsAndWithdraws) {
  addCircle();
  const KeysSigner owner(talvo_test::vectorKeys("owner"));
  circles.signer = &owner;
  relay.chosen = {roomHash};
  EXPECT_EQ(sync(), 2);  // the offer and its acceptance
  EXPECT_EQ(offers.stateOf(relay, roomHash), HostCircleState::accepted);
  ASSERT_EQ(relay.grantCalls.size(), 1u);
  ASSERT_EQ(relay.grantCalls[0].size(), 1u);
  const auto& grant = relay.grantCalls[0][0];
  EXPECT_EQ(grant["t"], "relay-grant");
  EXPECT_EQ(grant["disk"], 4'000'000'000);
  EXPECT_EQ(grant["owner"], talvo_test::vectorId("owner"));
  EXPECT_TRUE(RelayCanon::checks(grant));

  EXPECT_EQ(sync(), 0) << "nothing changed";
  // Grants are handed over again even by a sync that makes no record.
  EXPECT_EQ(relay.grantCalls.size(), 2u);

  // New terms leave an accepted relay as it is: only a new address would
  // make a new offer.
  relay.held->up = 301;
  now += 1;
  EXPECT_EQ(sync(), 0);
  // The grant keeps the 300 of the accepted offer although the relay now has 301.
  EXPECT_EQ(relay.grantCalls.back().at(0)["up"], 300);

  relay.chosen.clear();
  now += 1;
  // The one record is the withdrawal; the relay then gets an empty list, which replaces the grant
  // it held.
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(offers.stateOf(relay, roomHash), HostCircleState::chosen);
  EXPECT_TRUE(relay.grantCalls.back().empty());
}

TEST_F(RelayOffersTest, AMemberOnlyOffers) {
  addCircle();
  const KeysSigner member(talvo_test::vectorKeys("member"));
  circles.signer = &member;
  relay.chosen = {roomHash};
  // The member's signer makes the offer but no acceptance, hence 1 where the owner's sync made 2.
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(offers.stateOf(relay, roomHash), HostCircleState::waiting);
  EXPECT_EQ(sync(), 0);
  // While only offered, new terms make a new offer.
  relay.held->disk = 5'000'000'000;
  now += 1;
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(circles.relays().offerOf(circle, *relay.id)->disk, 5'000'000'000);
  // An offer still waiting gives no grant, but the relay is told so with an empty list.
  EXPECT_TRUE(relay.grantCalls.back().empty());
}

TEST_F(RelayOffersTest, DeclinedAndOthersOffersAreLeftAlone) {
  addCircle();
  // The declined state is built from two ready records, the offer first and then its withdrawal by
  // an admin.
  ASSERT_TRUE(circles.relays().take(circle, vectorRecord("offer")));
  // The member's own offer was declined: left alone while chosen.
  ASSERT_TRUE(circles.relays().take(circle, vectorRecord("withdrawByAdmin")));
  const KeysSigner member(talvo_test::vectorKeys("member"));
  circles.signer = &member;
  relay.chosen = {roomHash};
  EXPECT_EQ(offers.stateOf(relay, roomHash), HostCircleState::declined);
  EXPECT_EQ(sync(), 0);
  // Someone else's offer of the relay: neither offered over nor withdrawn.
  const KeysSigner owner(talvo_test::vectorKeys("owner"));
  circles.signer = &owner;
  EXPECT_EQ(sync(), 0);
  relay.chosen.clear();
  // No longer being chosen is not enough for a withdrawal: the offer on record is not this
  // signer's.
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(offers.stateOf(relay, roomHash), HostCircleState::declined);
}

TEST_F(RelayOffersTest, ASecondSyncDuringOneFoldsIntoOneMorePass) {
  addCircle();
  const KeysSigner member(talvo_test::vectorKeys("member"));
  circles.signer = &member;
  relay.chosen = {roomHash};
  relay.holdGrants = true;
  int first = -1, calls = 0;
  // With the grants held back, this sync stays open after its first pass has made the offer, so
  // the calls below meet a running one.
  offers.sync(relay, [&](int n, std::exception_ptr) {
    first = n;
    ++calls;
  });
  ASSERT_EQ(relay.pending.size(), 1u);
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(sync(), 0);
  EXPECT_EQ(calls, 0);
  // Answering the first pass starts the second within this very call, and the caller's `done`
  // keeps waiting for it.
  relay.pending[0](std::nullopt);
  ASSERT_EQ(relay.pending.size(), 2u) << "exactly one more pass";
  EXPECT_EQ(calls, 0);
  relay.pending[1](std::nullopt);
  EXPECT_EQ(calls, 1);
  // The sum over both passes: one offer from the first, nothing new from the second.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(relay.grantCalls.size(), 2u);
}

TEST_F(RelayOffersTest, AFailureEndsTheSyncAndReachesTheCaller) {
  addCircle();
  const KeysSigner member(talvo_test::vectorKeys("member"));
  circles.signer = &member;
  relay.chosen = {roomHash};
  relay.failGrants = true;
  std::exception_ptr error;
  // What `setGrants` throws arrives through `done` and does not escape from `sync`.
  offers.sync(relay, [&](int, std::exception_ptr e) { error = e; });
  EXPECT_NE(error, nullptr);
  relay.failGrants = false;
  // The failed sync had already made its offer, so this one finds nothing to make; it runs at all
  // because the failure ended the earlier one.
  EXPECT_EQ(sync(), 0) << "a new sync runs";
  EXPECT_EQ(relay.grantCalls.size(), 1u);
}

}  // namespace
}  // namespace talvo_messaging
