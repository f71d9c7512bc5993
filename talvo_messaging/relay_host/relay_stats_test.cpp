/*
 * Pins what the relay's screens and activity log show: the JSON of a snapshot, log entries read
 * and written, the events that changing flags give, and the status lines letter for letter. Tables
 * pair inputs with wanted results and are walked in a loop. Rows stand alone except for
 * StatsMemory, where one object takes them in order and remembers the row before. Reading differs
 * by type: a bad activity entry is dropped alone, while a malformed circle can empty the whole
 * list.
 */
#include "talvo_messaging/relay_host/relay_stats.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "talvo_messaging/relay_host/host_circle.h"
#include "talvo_messaging/relay_host/relay_host.h"

namespace talvo_messaging {
namespace TALVO_UNIT {

using json = nlohmann::ordered_json;

TEST(RelayStats, JsonKeepsFieldOrderAndLeavesOutWhatIsAbsent) {
  RelayStats s;
  s.up = 1;
  s.down = 2;
  s.minute = {{3, 4}, {5, 6}};
  s.day = {{7, 8}};
  s.month = "2026-12";
  s.monthUp = 9;
  s.monthDown = 10;
  s.monthCap = 11;
  s.resets = 1'767'225'600'000;
  s.messages = 12;
  s.files = 13;
  s.history = 14;
  s.given = 1'000'000'000;
  s.historyBytes = 15;
  s.filesBytes = 16;
  s.heldBytes = 17;
  s.oldestKept = 18;
  // Put in with public first, but std::map sorts its keys, so the JSON has abc before public.
  s.diskByRoom = {{"public", 19}, {"abc", 20}};
  s.trafficByRoom = {{"abc", 21}};
  s.driveFree = 22;
  s.driveTotal = 23;
  s.diskLow = true;
  s.connections = 24;
  // ordered_json keeps the order in which keys were added, so comparing the text also catches a
  // key that moved.
  EXPECT_EQ(s.toJson().dump(),
            R"({"up":1,"down":2,"minute":[[3,4],[5,6]],"hour":[],"day":[[7,8]],"month":"2026-12","monthUp":9,)"
            R"("monthDown":10,"monthCap":11,"resets":1767225600000,"messages":12,"files":13,"hops":0,"history":14,)"
            R"("given":1000000000,"historyBytes":15,"filesBytes":16,"heldBytes":17,"oldestKept":18,)"
            R"("diskByRoom":{"abc":20,"public":19},"trafficByRoom":{"abc":21},"hopsNow":0,"hopsAll":0,)"
            R"("driveFree":22,"driveTotal":23,"diskLow":true,"capped":false,"connections":24})");

  // The optional resets, oldestKept, driveFree and driveTotal have no key here, while a plain 0,
  // as in monthCap, and empty lists are still written.
  EXPECT_EQ(RelayStats().toJson().dump(),
            R"({"up":0,"down":0,"minute":[],"hour":[],"day":[],"month":"","monthUp":0,"monthDown":0,"monthCap":0,)"
            R"("messages":0,"files":0,"hops":0,"history":0,"given":0,"historyBytes":0,"filesBytes":0,)"
            R"("heldBytes":0,"diskByRoom":{},"trafficByRoom":{},"hopsNow":0,"hopsAll":0,"diskLow":false,)"
            R"("capped":false,"connections":0})");

  // 20 for abc and 19 for public make 39; the key that has no entry adds 0 and is no error.
  EXPECT_EQ(s.diskOf({"abc", "public", "missing"}), 39);
  EXPECT_EQ(s.trafficOf({"public"}), 0);
  EXPECT_EQ(s.trafficOf({}), 0);
}

// The top level must be a list: the lone object in the third case gives nothing although it would
// read as an entry. Inside a list, good entries keep their order.
TEST(RelayActivity, ReadsOnlyWellFormedEntries) {
  struct Case {
    const char* text;
    std::vector<RelayActivity> want;
  } cases[] = {
      {"", {}},
      {"not json", {}},
      {R"({"at":1,"e":"started"})", {}},
      {R"([{"at":1,"e":"started"},{"at":2,"e":"paused","c":"x"}])",
       {{1, RelayEvent::started, std::nullopt}, {2, RelayEvent::paused, "x"}}},
      // An unknown event, a text time, a fractional time and a missing event
      // are skipped; a numeric comment reads as none.
      {R"([{"at":1,"e":"exploded"},{"at":"2","e":"paused"},{"at":2.5,"e":"paused"},{"at":3},)"
       R"({"at":4,"e":"circleOn","c":7},"x",{"at":-5,"e":"backOnNetwork"}])",
       {{4, RelayEvent::circleOn, std::nullopt}, {-5, RelayEvent::backOnNetwork, std::nullopt}}},
      {R"([{"at":18446744073709551615,"e":"paused"}])", {}},  // beyond a 64-bit time
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayActivity::readAll(c.text), c.want) << c.text;
  }
}

TEST(RelayActivity, EveryEventKeepsItsNameAndWritingKeepsFifty) {
  // Listed in the order RelayEvent declares them, because the loop casts the index to the event:
  // index 2 must be capReached. An event inserted among these fails here.
  const char* names[] = {"started",       "paused",   "capReached", "monthStarted", "diskLow",      "diskOk",
                         "limitsChanged", "circleOn", "circleOff",  "offNetwork",   "backOnNetwork"};
  std::vector<RelayActivity> all;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto e = static_cast<RelayEvent>(i);
    EXPECT_STREQ(nameOf(e), names[i]);
    EXPECT_EQ(relayEventNamed(names[i]), e);
    all.push_back({static_cast<std::int64_t>(i), e, i % 2 ? std::optional<std::string>("c") : std::nullopt});
  }
  EXPECT_EQ(relayEventNamed("Started"), std::nullopt);
  EXPECT_EQ(RelayActivity::readAll(RelayActivity::writeAll(all)), all);
  EXPECT_EQ(all[0].toJson().dump(), R"({"at":0,"e":"started"})");
  EXPECT_EQ(all[1].toJson().dump(), R"({"at":1,"e":"paused","c":"c"})");

  // The 60 entries are alike, so this checks how many are kept, not which.
  std::vector<RelayActivity> many(60, RelayActivity{5, RelayEvent::diskOk, std::nullopt});
  EXPECT_EQ(json::parse(RelayActivity::writeAll(many)).size(), 50u);
}

TEST(StatsMemory, EachChangeIsToldOnce) {
  using E = RelayEvent;
  // Events come in the order cap, month, disk, as the last row shows. The disk is told in both
  // directions, but capped falling back to false in the fourth row gives no event.
  struct Look {
    bool capped;
    bool low;
    const char* month;
    std::vector<RelayEvent> want;
  } looks[] = {
      {false, false, "2026-11", {}},  // the first month is only remembered
      {true, false, "2026-11", {E::capReached}},
      {true, false, "2026-11", {}},
      {false, true, "2026-12", {E::monthStarted, E::diskLow}},
      {false, true, "2026-12", {}},
      {false, false, "2026-12", {E::diskOk}},
      {false, false, "2026-12", {}},
      {true, true, "2027-01", {E::capReached, E::monthStarted, E::diskLow}},
  };
  // One memory for all rows: made anew in the loop it would forget the last look, and the repeated
  // rows would tell their change again.
  StatsMemory memory;
  for (const auto& l : looks) {
    SCOPED_TRACE(l.month);
    EXPECT_EQ(memory.look(l.capped, l.low, l.month), l.want);
  }
}

// With the host off, `on` tells Off from Stopped. A given problem replaces the whole failure line,
// and a count of 0 takes the plural.
TEST(RelayWords, HostState) {
  struct Case {
    HostState state;
    bool on;
    std::int64_t connections;
    std::optional<std::string> problem;
    const char* want;
  } cases[] = {
      {HostState::off, false, 0, std::nullopt, "Off"},
      {HostState::off, true, 0, std::nullopt, "Stopped"},
      {HostState::starting, true, 0, std::nullopt, "Starting\xE2\x80\xA6"},
      {HostState::up, true, 0, std::nullopt, "0 installs connected, of 200"},
      {HostState::up, true, 1, std::nullopt, "1 install connected, of 200"},
      {HostState::up, true, 2, std::nullopt, "2 installs connected, of 200"},
      {HostState::failed, true, 0, std::nullopt, "It couldn't start"},
      {HostState::failed, true, 0, "It couldn't start: boom", "It couldn't start: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostStateWords(c.state, c.on, c.connections, c.problem), c.want);
  }
}

TEST(RelayWords, ViaLink) {
  // Port and path must not reach the lines. Later rows show an IPv6 address losing its brackets
  // and a text that is no URL used as it stands.
  const std::string hub = "wss://hub.example:8443/hub";
  // An empty refusal reason reads like none, so no empty quotes appear; `next` never shows in the
  // words.
  struct Case {
    ViaLink link;
    std::string url;
    const char* want;
  } cases[] = {
      {{ViaKind::off, {}, {}},
       hub,
       "It stays linked to hub.example while it runs, so friends on other relays can reach its people."},
      {{ViaKind::linking, {}, 5}, hub, "Linking to hub.example\xE2\x80\xA6"},
      {{ViaKind::stays, {}, {}},
       hub,
       "Linked to hub.example: friends on other relays reach the people on yours through it."},
      {{ViaKind::linkedOnly, {}, {}},
       hub,
       "Linked to hub.example, which doesn't let relays hosted from an app stay: friends on other relays can't "
       "reach the people on yours yet."},
      {{ViaKind::refused, "", 5},
       hub,
       "hub.example doesn't take links from other relays yet. Until it does, the people on your relay reach only "
       "each other. It is asked again by itself."},
      {{ViaKind::refused, "closed to relays", 5},
       hub,
       "hub.example doesn't take links from other relays yet (it says \"closed to relays\"). Until it does, the "
       "people on your relay reach only each other. It is asked again by itself."},
      {{ViaKind::down, {}, 5}, hub, "hub.example can't be reached just now. It is tried again by itself."},
      {{ViaKind::down, {}, 5}, "not a url", "not a url can't be reached just now. It is tried again by itself."},
      {{ViaKind::down, {}, 5},
       "ws://[fd00::1]:7787/hub",
       "fd00::1 can't be reached just now. It is tried again by itself."},
      {{ViaKind::down, {}, 5}, "ws://10.0.0.2/hub", "10.0.0.2 can't be reached just now. It is tried again by itself."},
      // No via hub: whatever the link says, the relay serves this network.
      {{ViaKind::off, {}, {}}, "", "No via hub set: reachable on this network only"},
      {{ViaKind::linking, {}, 5}, "", "No via hub set: reachable on this network only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viaWords(c.link, c.url), c.want) << c.url;
  }
}

TEST(HostCircle, ReadsTheMessagingAppsList) {
  const std::vector<HostCircle> none;
  EXPECT_EQ(HostCircle::readAll(""), none);
  EXPECT_EQ(HostCircle::readAll("[]"), none);
  EXPECT_EQ(HostCircle::readAll(R"({"circles":{}})"), none);
  EXPECT_EQ(HostCircle::readAll(R"({"circles":[]})"), none);
  // A wrong shape anywhere gives none at all.
  const char* wrong[] = {
      R"({"circles":[{"room":"a"},5]})",
      R"({"circles":[{"room":"a","members":"3"}]})",
      R"({"circles":[{"room":"a","name":7}]})",
      R"({"circles":[{"room":"a","rooms":"r"}]})",
      R"({"circles":[{"room":"a","rooms":["r",1]}]})",
      R"({"circles":[{"room":"a","members":1e300}]})",
  };
  // The first row has a good circle beside a 5 and must still give nothing; 1e300 is beyond any
  // integer count.
  for (const char* text : wrong) EXPECT_EQ(HostCircle::readAll(text), none) << text;

  auto list = HostCircle::readAll(
      R"({"circles":[{"room":"c1","name":"Climbing","members":4.9,"owner":"Ana","mine":true,"rooms":["r2","r1"]},)"
      R"({"room":42,"mine":"yes"}]})");
  ASSERT_EQ(list.size(), 2u);
  // 4.9 members is cut to 4, not rounded to 5, and the rooms given as r2, r1 equal r1, r2.
  EXPECT_EQ(list[0], (HostCircle{"c1", "Climbing", 4, "Ana", {"r1", "r2"}, true}));
  // A numeric room becomes the text 42, and a `mine` that is text counts as false, where a numeric
  // name would spoil the whole list.
  EXPECT_EQ(list[1], (HostCircle{"42", "", 0, "", {}, false}));
}

}  // namespace
}  // namespace talvo_messaging
