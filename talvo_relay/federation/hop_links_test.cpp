// Hop pipes against a fake wire: frames queue on each end and a pump carries
// them to the other end's HopLinks, so tests see every frame and decide when
// acknowledgements arrive.
#include "talvo_relay/federation/hop_links.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "talvo_relay/base/manual_loop.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using hop_limits::kWindow;

struct End : HopWire {
  End(HopLinks& l, bool d) : links(&l), dialled(d) {}
  void wireText(std::string_view text) override {
    if (open) out.push_back({true, Bytes(text.begin(), text.end())});
  }
  void wireBytes(SharedBytes bytes) override {
    sentBuffers.push_back(bytes->data());
    if (open) out.push_back({false, *bytes});
  }
  bool wireOpen() const override { return open; }
  bool wireDialled() const override { return dialled; }

  // Text frames sent on this end, parsed.
  std::vector<FedJson> textsSent() const {
    std::vector<FedJson> t;
    for (auto& m : out) {
      if (m.text) t.push_back(parseJson(std::string(m.data.begin(), m.data.end())));
    }
    return t;
  }

  HopLinks* links;
  bool dialled;
  bool open = true;
  std::weak_ptr<End> peer;
  std::deque<WsMessage> out;
  // Where each binary frame sent lay in memory.
  std::vector<const std::uint8_t*> sentBuffers;
  std::vector<FedJson> heardTexts;
  std::function<void(const FedJson&)> onOpen;
  // When false the frames stay queued on this end.
  bool flowing = true;
};
using EndPtr = std::shared_ptr<End>;

// Two ends of one link: a dialled by its side, b not.
std::pair<EndPtr, EndPtr> link(HopLinks& dialler, HopLinks& hub) {
  auto a = std::make_shared<End>(dialler, true);
  auto b = std::make_shared<End>(hub, false);
  a->peer = b;
  b->peer = a;
  return {a, b};
}

// Binary frames are handed over as a link hands them: the buffer with them.
void deliver(End& to, WsMessage m) {
  if (!to.open) return;
  if (!m.text) return to.links->frame(to, std::move(m.data));
  FedJson j = parseJson(std::string(m.data.begin(), m.data.end()));
  to.heardTexts.push_back(j);
  const std::string* t = stringAt(j, "t");
  if (t && *t == "hop-close") to.links->frame(to, j);
  if (t && *t == "hop-open" && to.onOpen) to.onOpen(j);
}

// Carries queued frames until every flowing end is empty.
void pump(const std::vector<EndPtr>& ends, int most = 10'000'000) {
  bool moved = true;
  while (moved && most-- > 0) {
    moved = false;
    for (const auto& e : ends) {
      if (!e->flowing || e->out.empty()) continue;
      WsMessage m = std::move(e->out.front());
      e->out.pop_front();
      if (auto p = e->peer.lock()) deliver(*p, std::move(m));
      moved = true;
    }
  }
}

Bytes pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::string sha256Hex(const Bytes& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

FedJson hopJson(const std::string& t, FedJson h) { return FedJson{{"t", t}, {"h", std::move(h)}}; }

struct Fixture {
  ManualLoop loop;
  HopLinks relay{loop};
  HopLinks hub{loop};
};

// On a link this relay dialled, the other side opens numbers below 2^31;
// on one it did not dial, numbers with the top bit. Malformed numbers and
// numbers in use get no answer.
TEST(HopLinks, TheTopBitSaysWhoDialled) {
  Fixture f;
  auto [dialled, notDialled] = link(f.relay, f.hub);
  struct Case {
    FedJson h;
    bool onDialled;
    bool onOther;
  };
  const std::vector<Case> cases = {
      {5, true, false},
      {(std::uint64_t{1} << 31) + 5, false, true},
      {0, true, false},
      {0xFFFF'FFFFu, false, true},
      {std::uint64_t{1} << 32, false, false},
      {-1, false, false},
      {5.0, false, false},
      {"5", false, false},
      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.relay.took(dialled, hopJson("hop-open", c.h)) != nullptr, c.onDialled) << c.h.dump();
    EXPECT_EQ(f.hub.took(notDialled, hopJson("hop-open", c.h)) != nullptr, c.onOther) << c.h.dump();
  }
  // Taken once only.
  EXPECT_EQ(f.relay.took(dialled, hopJson("hop-open", 5)), nullptr);
  EXPECT_TRUE(dialled->out.empty());
  EXPECT_TRUE(notDialled->out.empty());
  EXPECT_EQ(f.relay.on(*dialled), 2u);
  EXPECT_EQ(f.hub.running(), 2u);

  // Own numbers: counted up from 1, with the top bit where this side dialled.
  auto mine = f.relay.open(dialled);
  auto theirs = f.hub.open(notDialled);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->number(), 0x8000'0001u);
  EXPECT_EQ(theirs->number(), 1u);
  EXPECT_EQ(dialled->textsSent().back(), hopJson("hop-open", 0x8000'0001u));
}

TEST(HopLinks, SendCutsIntoPiecesAndCountsUnacked) {
  Fixture f;
  auto [a, h] = link(f.relay, f.hub);
  auto pipe = f.relay.open(a);
  a->out.clear();
  pipe->send(pattern(70'000, 1));
  ASSERT_EQ(a->out.size(), 3u);
  EXPECT_EQ(a->out[0].data.size(), 5u + 32'768);
  EXPECT_EQ(a->out[1].data.size(), 5u + 32'768);
  EXPECT_EQ(a->out[2].data.size(), 5u + 4'464);
  EXPECT_EQ(a->out[2].data[0], hop_limits::kData);
  EXPECT_EQ(pipe->unacked(), 70'000);
  pipe->send(Bytes());
  EXPECT_EQ(a->out.size(), 3u) << "no empty piece";
  a->open = false;
  pipe->send(Bytes(10, 1));
  EXPECT_EQ(pipe->unacked(), 70'000) << "nothing goes on a closed link";
}

// Both sides send within the window; each receiver acknowledges what it
// hands on and the acknowledgements bring unacked back to nothing.
TEST(HopLinks, DataBothWaysWithinTheWindow) {
  Fixture f;
  auto [a, h] = link(f.relay, f.hub);
  LinkPipePtr far;
  Bytes atHub, atRelay;
  h->onOpen = [&](const FedJson& m) {
    far = f.hub.took(h, m);
    far->onData = [&](ByteView d) { atHub.insert(atHub.end(), d.begin(), d.end()); };
    far->start();
  };
  auto near = f.relay.open(a);
  near->onData = [&](ByteView d) { atRelay.insert(atRelay.end(), d.begin(), d.end()); };
  pump({a, h});
  ASSERT_TRUE(far);
  const Bytes up = pattern(200'000, 2), down = pattern(150'000, 3);
  near->send(up);
  far->send(down);
  EXPECT_EQ(near->unacked(), 200'000);
  EXPECT_EQ(far->unacked(), 150'000);
  pump({a, h});
  EXPECT_EQ(atHub, up);
  EXPECT_EQ(atRelay, down);
  EXPECT_EQ(near->unacked(), 0);
  EXPECT_EQ(far->unacked(), 0);
  EXPECT_FALSE(near->ended());
  EXPECT_FALSE(far->ended());
}

// A full window reopens only when acknowledgements bring it below 262,144.
TEST(HopLinks, AcksReopenTheWindow) {
  Fixture f;
  auto [a, h] = link(f.relay, f.hub);
  auto pipe = f.relay.open(a);
  const std::uint32_t n = pipe->number();
  int resumed = 0;
  pipe->onResume = [&] { ++resumed; };
  pipe->send(Bytes(300'000, 7));
  f.relay.frame(*a, hopAckFrame(n, 20'000));
  EXPECT_EQ(pipe->unacked(), 280'000);
  EXPECT_EQ(resumed, 0);
  // Acks of 8 and 10 bytes are dropped.
  Bytes short8 = hopAckFrame(n, 20'000);
  short8.pop_back();
  Bytes long10 = hopAckFrame(n, 20'000);
  long10.push_back(0);
  f.relay.frame(*a, short8);
  f.relay.frame(*a, long10);
  EXPECT_EQ(pipe->unacked(), 280'000);
  f.relay.frame(*a, hopAckFrame(n, 20'000));
  EXPECT_EQ(pipe->unacked(), 260'000);
  EXPECT_EQ(resumed, 1);
  f.relay.frame(*a, hopAckFrame(n, 1'000'000));
  EXPECT_EQ(pipe->unacked(), 0) << "more than was sent leaves nothing";
  EXPECT_EQ(resumed, 1);

  // A data frame of exactly five bytes is an empty piece, acknowledged.
  std::vector<std::size_t> pieces;
  pipe->onData = [&](ByteView d) { pieces.push_back(d.size()); };
  a->out.clear();
  f.relay.frame(*a, hopDataFrame(n, {}));
  EXPECT_EQ(pieces, std::vector<std::size_t>{0});
  ASSERT_EQ(a->out.size(), 1u);
  EXPECT_EQ(a->out[0].data, hopAckFrame(n, 0));
  // Frames for numbers with no pipe change nothing.
  f.relay.frame(*a, hopDataFrame(n + 1, Bytes(3, 1)));
  f.relay.frame(*a, Bytes{hop_limits::kData, 0, 0, 0});
  EXPECT_EQ(pieces.size(), 1u);
}

// Pieces taken within one loop callback are acknowledged in one ack after
// it; outside a callback each piece is acknowledged at once.
TEST(HopLinks, PiecesOfOneCallbackShareOneAck) {
  Fixture f;
  auto [a, h] = link(f.relay, f.hub);
  auto pipe = f.relay.open(a);
  const std::uint32_t n = pipe->number();
  std::size_t got = 0;
  pipe->onData = [&](ByteView d) { got += d.size(); };
  a->out.clear();
  bool ran = false;
  Timer turn = f.loop.after(1, [&] {
    ran = true;
    f.relay.frame(*a, hopDataFrame(n, Bytes(1000, 1)));
    f.relay.frame(*a, hopDataFrame(n, Bytes(2000, 2)));
    f.relay.frame(*a, hopDataFrame(n, {}));
    EXPECT_TRUE(a->out.empty()) << "acknowledged before the callback ended";
  });
  f.loop.advance(1);
  ASSERT_TRUE(ran);
  EXPECT_EQ(got, 3000u);
  ASSERT_EQ(a->out.size(), 1u);
  EXPECT_EQ(a->out[0].data, hopAckFrame(n, 3000));

  f.relay.frame(*a, hopDataFrame(n, Bytes(500, 3)));
  ASSERT_EQ(a->out.size(), 2u);
  EXPECT_EQ(a->out[1].data, hopAckFrame(n, 500));
}

// A paused pipe queues; resume hands the queue on and acknowledges it in one.
TEST(HopLinks, PausedPipesQueueAndResumeInOneAck) {
  Fixture f;
  auto [a, h] = link(f.relay, f.hub);
  auto pipe = f.relay.open(a);
  const std::uint32_t n = pipe->number();
  Bytes got;
  pipe->onData = [&](ByteView d) { got.insert(got.end(), d.begin(), d.end()); };
  pipe->pause();
  a->out.clear();
  f.relay.frame(*a, hopDataFrame(n, Bytes(1000, 1)));
  f.relay.frame(*a, hopDataFrame(n, Bytes(2000, 2)));
  EXPECT_EQ(pipe->buffered(), 3000);
  EXPECT_TRUE(a->out.empty()) << "nothing acknowledged while paused";
  pipe->resume();
  EXPECT_EQ(got.size(), 3000u);
  EXPECT_EQ(pipe->buffered(), 0);
  ASSERT_EQ(a->out.size(), 1u);
  EXPECT_EQ(a->out[0].data, hopAckFrame(n, 3000));
}

// Three relays: A dials the hub H, B dials H; H splices A's pipe to a pipe
// it opens towards B. 10 MiB go from A to B and 3 MiB back at the same time,
// each sender keeping to its window.
struct Triangle {
  Triangle() {
    std::tie(a, ha) = link(relayA, hub);
    std::tie(b, hb) = link(relayB, hub);
    ha->onOpen = [this](const FedJson& m) {
      atHubA = hub.took(ha, m);
      if (!atHubA) return;
      atHubB = hub.open(hb);
      if (!atHubB) return atHubA->end();
      LinkPipe::splice(atHubA, atHubB);
    };
    b->onOpen = [this](const FedJson& m) {
      atB = relayB.took(b, m);
      atB->onData = [this](ByteView d) { gotB.insert(gotB.end(), d.begin(), d.end()); };
      atB->onEnd = [this] { ++endsB; };
      atB->start();
    };
    atA = relayA.open(a);
    atA->onData = [this](ByteView d) { gotA.insert(gotA.end(), d.begin(), d.end()); };
    atA->onEnd = [this] { ++endsA; };
    go();
  }
  void go() { pump({a, ha, b, hb}); }

  // Writes into the pipe while its window has room.
  static void writer(const LinkPipePtr& pipe, const Bytes& data, std::size_t& at, std::size_t chunk) {
    std::weak_ptr<LinkPipe> weak = pipe;
    auto write = [weak, &data, &at, chunk] {
      auto p = weak.lock();
      while (p && !p->ended() && at < data.size() && p->unacked() < kWindow) {
        const std::size_t n = std::min(chunk, data.size() - at);
        p->send(ByteView(data).subspan(at, n));
        at += n;
      }
    };
    pipe->onResume = write;
    write();
  }

  ManualLoop loop;
  HopLinks relayA{loop}, relayB{loop}, hub{loop};
  EndPtr a, ha, b, hb;
  LinkPipePtr atA, atHubA, atHubB, atB;
  Bytes gotA, gotB;
  int endsA = 0, endsB = 0;
};

TEST(HopLinks, ASpliceCarriesTenMiBIntact) {
  Triangle t;
  ASSERT_TRUE(t.atA && t.atHubA && t.atHubB && t.atB);
  EXPECT_EQ(t.hub.running(), 2u);
  const Bytes up = pattern(10 << 20, 4), down = pattern(3 << 20, 5);
  std::size_t atUp = 0, atDown = 0;
  Triangle::writer(t.atA, up, atUp, 50'000);
  Triangle::writer(t.atB, down, atDown, 40'000);
  std::int64_t mostBuffered = 0;
  // Small steps so that the hub really fills and drains its windows.
  for (int i = 0; i < 1'000'000 && (t.gotB.size() < up.size() || t.gotA.size() < down.size()); ++i) {
    pump({t.a, t.ha, t.b, t.hb}, 8);
    mostBuffered = std::max({mostBuffered, t.atHubA->buffered(), t.atHubB->buffered()});
    EXPECT_LE(t.atHubB->unacked(), kWindow + static_cast<std::int64_t>(hop_limits::kPiece));
  }
  t.go();
  EXPECT_EQ(t.gotB.size(), up.size());
  EXPECT_EQ(sha256Hex(t.gotB), sha256Hex(up));
  EXPECT_EQ(sha256Hex(t.gotA), sha256Hex(down));
  EXPECT_LE(mostBuffered, hop_limits::kBuffer);
  EXPECT_GT(mostBuffered, 0) << "the hub never held anything back";
  EXPECT_FALSE(t.atA->ended() || t.atHubA->ended() || t.atHubB->ended() || t.atB->ended());
  EXPECT_EQ(t.atA->unacked(), 0);
  EXPECT_EQ(t.atB->unacked(), 0);
}

// The hub sends a heard piece on in the buffer it came in, under the other
// pipe's number, at once or after a pause.
TEST(HopLinks, ASpliceSendsHeardFramesOnAsTheyLie) {
  Triangle t;
  ASSERT_TRUE(t.atB);
  const Bytes piece = pattern(1000, 6);
  t.a->out.push_back({false, hopDataFrame(t.atA->number(), piece)});
  const std::uint8_t* came = t.a->out.back().data.data();
  t.hb->sentBuffers.clear();
  t.go();
  ASSERT_EQ(t.hb->sentBuffers.size(), 1u);
  EXPECT_EQ(t.hb->sentBuffers[0], came);
  EXPECT_EQ(t.gotB, piece);
  EXPECT_EQ(t.atHubB->unacked(), 0);

  t.atHubA->pause();
  t.a->out.push_back({false, hopDataFrame(t.atA->number(), piece)});
  const std::uint8_t* held = t.a->out.back().data.data();
  t.go();
  EXPECT_EQ(t.atHubA->buffered(), 1000);
  t.atHubA->resume();
  t.go();
  ASSERT_EQ(t.hb->sentBuffers.size(), 2u);
  EXPECT_EQ(t.hb->sentBuffers[1], held);
  EXPECT_EQ(t.gotB.size(), 2000u);
  EXPECT_EQ(t.atA->unacked(), 0);
}

// The shape of a fast stream: the hub takes a window's worth of pieces in one
// read and passes them all on, then takes the next window's worth while its
// partner's window is full and holds it; one read of B's acks, one a piece,
// lets all of it go. Every piece reaches B once and in order, and A hears one
// ack per read that covers exactly the pieces passed on in it.
TEST(HopLinks, PiecesHeldInOneReadGoOnInOrderAndAreAckedOnce) {
  Triangle t;
  ASSERT_TRUE(t.atB);
  constexpr int kPerWindow = static_cast<int>(kWindow / static_cast<std::int64_t>(hop_limits::kPiece));
  const Bytes data = pattern(2 * kWindow, 7);
  auto acksToA = [&] {
    std::vector<std::uint32_t> counts;
    for (const auto& m : t.ha->out) {
      if (!m.text && m.data.size() == hop_limits::kAckSize && m.data[0] == hop_limits::kAck) {
        counts.push_back((std::uint32_t(m.data[5]) << 24) | (std::uint32_t(m.data[6]) << 16) |
                         (std::uint32_t(m.data[7]) << 8) | m.data[8]);
      }
    }
    return counts;
  };
  // One loop callback: A's frames of one window reach the hub together.
  auto oneRead = [&](const std::vector<EndPtr>& from) {
    bool ran = false;
    Timer turn = t.loop.after(1, [&] {
      ran = true;
      pump(from);
    });
    t.loop.advance(1);
    ASSERT_TRUE(ran);
  };
  t.ha->out.clear();
  t.atA->send(ByteView(data).first(kWindow));
  oneRead({t.a});
  EXPECT_TRUE(t.atHubA->paused());
  EXPECT_EQ(t.hb->out.size(), std::size_t(kPerWindow));
  EXPECT_EQ(acksToA(), std::vector<std::uint32_t>{std::uint32_t(kWindow)});
  // A hears its ack; B takes each piece outside a callback and acks it
  // alone, and its acks wait.
  t.b->flowing = false;
  t.go();
  EXPECT_EQ(t.gotB.size(), std::size_t(kWindow));
  ASSERT_EQ(t.b->out.size(), std::size_t(kPerWindow));
  EXPECT_EQ(t.atA->unacked(), 0);

  t.ha->out.clear();
  t.atA->send(ByteView(data).subspan(kWindow));
  oneRead({t.a});
  EXPECT_EQ(t.atHubA->buffered(), kWindow);
  EXPECT_TRUE(acksToA().empty()) << "held pieces are not acknowledged";
  t.b->flowing = true;
  oneRead({t.b});  // B's acks in one read
  EXPECT_EQ(t.atHubA->buffered(), 0);
  EXPECT_EQ(t.hb->out.size(), std::size_t(kPerWindow));
  EXPECT_EQ(acksToA(), std::vector<std::uint32_t>{std::uint32_t(kWindow)});
  t.go();
  EXPECT_EQ(sha256Hex(t.gotB), sha256Hex(data));
  EXPECT_EQ(t.atA->unacked(), 0);
  EXPECT_EQ(t.atHubB->unacked(), 0);
  EXPECT_FALSE(t.atHubA->paused());
}

TEST(HopLinks, HopCloseFromEitherEnd) {
  for (bool fromA : {true, false}) {
    Triangle t;
    ASSERT_TRUE(t.atB);
    (fromA ? t.atA : t.atB)->end();
    t.go();
    EXPECT_TRUE(t.atA->ended() && t.atHubA->ended() && t.atHubB->ended() && t.atB->ended());
    // The end that closed hears no close back; the other one's end callback runs.
    EXPECT_EQ(t.endsA, fromA ? 0 : 1);
    EXPECT_EQ(t.endsB, fromA ? 1 : 0);
    EXPECT_EQ(t.hub.running(), 0u);
    EXPECT_EQ(t.relayA.running() + t.relayB.running(), 0u);
    int closesHeard = 0;
    for (auto* e : {t.a.get(), t.b.get()}) {
      for (auto& j : e->heardTexts) closesHeard += j["t"] == "hop-close";
    }
    EXPECT_EQ(closesHeard, 1) << "only the far end hears the hub's close";
    // Later frames and calls on ended pipes change nothing.
    t.atA->send(Bytes(10, 1));
    EXPECT_EQ(t.atA->unacked(), 0);
  }
}

// A peer that ignores its window: the hub's paused pipe queues up to
// 294,912 bytes, then cuts the splice; both far ends hear "hop-close".
TEST(HopLinks, APeerThatExceedsTheWindowIsCut) {
  Triangle t;
  ASSERT_TRUE(t.atB);
  t.atB->pause();  // B stops reading: nothing it gets is acknowledged
  const std::uint32_t n = t.atA->number();
  auto raw = [&](std::size_t size) {
    t.a->out.push_back({false, hopDataFrame(n, Bytes(size, 9))});
    t.go();
  };
  // The first window's worth passes on to B and leaves the hub pipe paused.
  for (int i = 0; i < 8; ++i) raw(hop_limits::kPiece);
  EXPECT_TRUE(t.atHubA->paused());
  EXPECT_EQ(t.atHubA->buffered(), 0);
  for (int i = 0; i < 9; ++i) raw(hop_limits::kPiece);
  EXPECT_EQ(t.atHubA->buffered(), hop_limits::kBuffer);
  EXPECT_FALSE(t.atHubA->ended());
  raw(1);
  EXPECT_TRUE(t.atHubA->ended());
  EXPECT_TRUE(t.atHubB->ended());
  EXPECT_EQ(t.hub.running(), 0u);
  EXPECT_TRUE(t.atA->ended());
  EXPECT_EQ(t.endsA, 1);
  EXPECT_TRUE(t.atB->ended());
  EXPECT_EQ(t.endsB, 1);
}

TEST(HopLinks, IdlePipesEndAfterThreeHundredSeconds) {
  Triangle t;
  ASSERT_TRUE(t.atB);
  t.loop.advance(299'000);
  t.hub.tick();
  EXPECT_EQ(t.hub.running(), 2u);
  t.loop.advance(1'000);
  t.hub.tick();
  EXPECT_EQ(t.hub.running(), 0u);
  t.go();
  EXPECT_TRUE(t.atA->ended());
  EXPECT_TRUE(t.atB->ended());
  EXPECT_EQ(t.endsA, 1);
  EXPECT_EQ(t.endsB, 1);
}

// A lost link ends its pipes without a word on it; the partner's link hears
// "hop-close".
TEST(HopLinks, ALostLinkEndsItsPipes) {
  Triangle t;
  ASSERT_TRUE(t.atB);
  t.ha->open = false;
  t.hub.gone(*t.ha);
  EXPECT_TRUE(t.atHubA->ended());
  EXPECT_TRUE(t.atHubB->ended());
  EXPECT_TRUE(t.ha->out.empty());
  t.go();
  EXPECT_TRUE(t.atB->ended());
  EXPECT_EQ(t.endsB, 1);
  EXPECT_FALSE(t.atA->ended()) << "A's link is the lost one: it hears nothing here";
  EXPECT_EQ(t.hub.running(), 0u);
}

TEST(HopLinks, SixtyFourPipesALinkAndTwoThousandInAll) {
  ManualLoop loop;
  HopLinks relay(loop), hub(loop);
  auto [a, h] = link(relay, hub);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(hub.took(h, hopJson("hop-open", 0x8000'0000u + i)));
  h->out.clear();
  EXPECT_EQ(hub.took(h, hopJson("hop-open", 0x8000'0000u + 64)), nullptr);
  ASSERT_EQ(h->textsSent().size(), 1u);
  EXPECT_EQ(h->textsSent()[0], hopJson("hop-close", 0x8000'0000u + 64));
  EXPECT_EQ(hub.open(h), nullptr);

  std::vector<std::pair<EndPtr, EndPtr>> more;
  while (hub.running() < hop_limits::kAll) {
    more.push_back(link(relay, hub));
    while (hub.on(*more.back().second) < hop_limits::kPerLink && hub.running() < hop_limits::kAll) {
      ASSERT_TRUE(hub.open(more.back().second));
    }
  }
  more.push_back(link(relay, hub));
  EXPECT_EQ(hub.open(more.back().second), nullptr);
  EXPECT_EQ(hub.took(more.back().second, hopJson("hop-open", 0x8000'0000u)), nullptr);
  EXPECT_EQ(more.back().second->textsSent().back(), hopJson("hop-close", 0x8000'0000u));
  EXPECT_EQ(hub.running(), hop_limits::kAll);
}

}  // namespace TALVO_UNIT
}  // namespace talvo_relay
