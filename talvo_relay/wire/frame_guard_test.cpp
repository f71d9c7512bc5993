#include "talvo_relay/wire/frame_guard.h"

#include <gtest/gtest.h>

#include <random>

namespace talvo_relay {
namespace TALVO_UNIT {

// One frame as it travels: first byte as given, length in the shortest form
// unless `wide` forces the 8-byte form, a mask key when masked.
Bytes frame(std::uint8_t first, const Bytes& payload, bool masked = true, bool wide = false) {
  Bytes f{first};
  const std::uint8_t m = masked ? 0x80 : 0x00;
  const std::uint64_t n = payload.size();
  if (wide || n > 65535) {
    f.push_back(m | 127);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(n >> s));
  } else if (n > 125) {
    f.push_back(m | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(static_cast<std::uint8_t>(m | n));
  }
  if (masked) {
    const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    f.insert(f.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ key[i % 4]);
  } else {
    f.insert(f.end(), payload.begin(), payload.end());
  }
  return f;
}

// Only a header announcing n bytes (for refusals that come before the payload).
Bytes header(std::uint8_t first, std::uint64_t n) {
  Bytes f{first, 0x80 | 127};
  for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(n >> s));
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes fill(std::size_t n, std::uint8_t v = 'a') { return Bytes(n, v); }

constexpr std::uint8_t kText = 0x81, kBinary = 0x82, kTextPiece = 0x01, kBinaryPiece = 0x02;
constexpr std::uint8_t kMore = 0x00, kLast = 0x80, kPing = 0x89, kPong = 0x8A, kClose = 0x88;

struct Outcome {
  Bytes out;
  std::optional<std::string> reason;
};

// Feeds a guard by copies and a twin by views (which may come back
// uncopied, with a scratch buffer kept between calls); both must agree at
// every step.
Outcome feed(std::int64_t limit, const std::vector<ByteView>& chunks) {
  FrameGuard g(limit), viewed(limit);
  Outcome o;
  Bytes scratch;
  for (auto c : chunks) {
    auto r = g.pass(c);
    auto r2 = viewed.pass(c, scratch);
    EXPECT_EQ(r.has_value(), r2.has_value());
    if (r && r2) {
      EXPECT_EQ(*r, Bytes(r2->begin(), r2->end()));
    }
    if (!r) break;
    o.out.insert(o.out.end(), r->begin(), r->end());
  }
  o.reason = g.reason();
  EXPECT_EQ(viewed.reason(), o.reason);
  return o;
}

Outcome whole(const Bytes& stream, std::int64_t limit = FrameGuard::kServerLimit) {
  return feed(limit, {ByteView(stream)});
}

TEST(FrameGuard, RefusesWithItsTexts) {
  namespace r = guard_refusal;
  const Bytes small = frame(kText, fill(3));
  struct Case {
    const char* name;
    Bytes stream;
    std::string_view reason;
  };
  const Case cases[] = {
      {"rsv1 (compressed)", frame(0xC1, fill(3)), r::kBits},
      {"rsv3", frame(0x92, fill(3)), r::kBits},
      {"opcode 3", frame(0x83, fill(3)), r::kKind},
      {"opcode 7", frame(0x87, {}), r::kKind},
      {"opcode 11", frame(0x8B, {}), r::kKind},
      {"opcode 15", frame(0x8F, {}), r::kKind},
      {"ping without fin", frame(0x09, {}), r::kControlInPieces},
      {"close announcing 126", Bytes{kClose, 0x80 | 126, 0, 126}, r::kControlTooLong},
      {"pong announcing 127", Bytes{kPong, 127}, r::kControlTooLong},
      {"continuation first", frame(0x80, fill(3)), r::kPieceOfNoMessage},
      {"continuation after end", cat({small, frame(0x80, fill(3))}), r::kPieceOfNoMessage},
      {"text inside binary", cat({frame(kBinaryPiece, fill(3)), frame(kText, fill(3))}), r::kBegunInside},
      {"first message too long", header(kText, 16'385), r::kTooLong},
      {"absurd length", header(kBinary, 0x7FFF'FFFF'FFFF'FFFFULL), r::kTooLong},
      {"top bit length", header(kBinary, 0x8000'0000'0000'0000ULL), r::kTooLong},
      {"pieces add up", cat({frame(kTextPiece, fill(16'000)), frame(0x80, fill(385))}), r::kTooLong},
  };
  for (const auto& c : cases) {
    Outcome o = whole(c.stream);
    ASSERT_TRUE(o.reason.has_value()) << c.name;
    EXPECT_EQ(*o.reason, c.reason) << c.name;
    // Nothing of the refused chunk is handed on.
    EXPECT_TRUE(o.out.empty()) << c.name;
  }
}

TEST(FrameGuard, AbsurdLengthRefusedBeforeItIsComplete) {
  FrameGuard g(FrameGuard::kServerLimit);
  Bytes h = header(kBinary, 0x0100'0000'0000'0000ULL);
  // 1, 256, 65536: the fifth byte of the header already passes the limit.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(g.pass(ByteView(h).subspan(i, 1)).has_value()) << i;
  EXPECT_FALSE(g.pass(ByteView(h).subspan(4, 1)).has_value());
  EXPECT_EQ(g.reason(), std::string(guard_refusal::kTooLong));
}

TEST(FrameGuard, MessageLimitsOfBothRoles) {
  const Bytes first = frame(kText, fill(16'384));
  EXPECT_FALSE(whole(first).reason);
  EXPECT_TRUE(whole(frame(kText, fill(16'385))).reason);
  EXPECT_FALSE(whole(cat({first, frame(kBinary, fill(1'048'576))})).reason);
  EXPECT_TRUE(whole(cat({first, frame(kBinary, fill(1'048'577))})).reason);
  EXPECT_FALSE(whole(cat({first, frame(kBinary, fill(131'072))}), FrameGuard::kClientLimit).reason);
  EXPECT_TRUE(whole(cat({first, frame(kBinary, fill(131'073))}), FrameGuard::kClientLimit).reason);
  // Control frames do not count as the first message.
  EXPECT_TRUE(whole(cat({frame(kPing, fill(5)), frame(kText, fill(16'385))})).reason);
}

TEST(FrameGuard, PieceLimit) {
  auto pieces = [](int n) {
    Bytes s = frame(kTextPiece, fill(1));
    for (int i = 1; i < n - 1; ++i) s = cat({s, frame(kMore, fill(1))});
    return cat({s, frame(kLast, fill(1))});
  };
  Outcome ok = whole(pieces(1024));
  EXPECT_FALSE(ok.reason);
  EXPECT_EQ(ok.out, pieces(1024));
  Outcome bad = whole(pieces(1025));
  EXPECT_EQ(bad.reason, std::string(guard_refusal::kTooManyPieces));
}

TEST(FrameGuard, HoldsPingsAndPongsBehindTheirMessage) {
  Bytes stream = frame(kTextPiece, fill(10, 'x'));
  Bytes controls;
  for (int i = 0; i < 32; ++i) {
    Bytes c = frame(i % 2 ? kPong : kPing, fill(1 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
    stream = cat({stream, c, frame(kMore, fill(2, 'y'))});
    controls = cat({controls, c});
  }
  const Bytes empty = frame(kPing, {});
  const Bytes close = frame(kClose, Bytes{0x03, 0xE8});
  const Bytes last = frame(kLast, fill(3, 'z'));
  stream = cat({stream, empty, close, last});

  Bytes data = frame(kTextPiece, fill(10, 'x'));
  for (int i = 0; i < 32; ++i) data = cat({data, frame(kMore, fill(2, 'y'))});
  const Bytes between = frame(kPing, fill(4));
  const Bytes next = frame(kBinary, fill(5));

  Outcome o = whole(cat({stream, between, next}));
  EXPECT_FALSE(o.reason);
  // The empty ping and the close frame stay in place; the others follow the
  // final frame in their order; a ping between messages passes in place.
  EXPECT_EQ(o.out, cat({data, empty, close, last, controls, between, next}));

  Bytes over = frame(kTextPiece, fill(1));
  for (int i = 0; i < 33; ++i) over = cat({over, frame(kPing, fill(1))});
  EXPECT_EQ(whole(over).reason, std::string(guard_refusal::kTooManyControls));
  // Empty ones are not counted.
  Bytes empties = frame(kTextPiece, fill(1));
  for (int i = 0; i < 40; ++i) empties = cat({empties, frame(kPing, {})});
  EXPECT_FALSE(whole(empties).reason);
  // The count starts again with the next message.
  Bytes two;
  for (int m = 0; m < 2; ++m) {
    two = cat({two, frame(kBinaryPiece, fill(1))});
    for (int i = 0; i < 32; ++i) two = cat({two, frame(kPong, fill(1))});
    two = cat({two, frame(kLast, fill(1))});
  }
  EXPECT_FALSE(whole(two).reason);
}

TEST(FrameGuard, PartialBytesFollowTheMessageInProgress) {
  FrameGuard g(FrameGuard::kServerLimit);
  Bytes a = frame(kBinaryPiece, fill(100));
  Bytes p = frame(kPing, fill(7));
  Bytes b = frame(kLast, fill(50));
  ASSERT_TRUE(g.pass(ByteView(a).first(a.size() - 10)));
  EXPECT_EQ(g.partialBytes(), 90);
  ASSERT_TRUE(g.pass(ByteView(a).last(10)));
  ASSERT_TRUE(g.pass(p));
  EXPECT_EQ(g.partialBytes(), 100);
  ASSERT_TRUE(g.pass(ByteView(b).first(20)));
  EXPECT_EQ(g.partialBytes(), 100 + 20 - 6);
  ASSERT_TRUE(g.pass(ByteView(b).subspan(20)));
  EXPECT_EQ(g.partialBytes(), 0);
}

TEST(FrameGuard, RefusedStaysRefused) {
  FrameGuard g(FrameGuard::kServerLimit);
  EXPECT_FALSE(g.pass(frame(0xC1, {})));
  EXPECT_FALSE(g.pass(frame(kText, fill(1))));
  EXPECT_FALSE(g.pass(Bytes{}));
  EXPECT_EQ(g.reason(), std::string(guard_refusal::kBits));
}

// Streams that cover every step and every way a chunk can end inside one.
std::vector<std::pair<Bytes, std::int64_t>> streams() {
  std::vector<std::pair<Bytes, std::int64_t>> s;
  std::mt19937 rng(3);
  auto rnd = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  const Bytes good = cat({
      frame(kText, rnd(0)),
      frame(kPing, rnd(3), false),
      frame(kBinaryPiece, rnd(130), true, true),
      frame(kPing, rnd(9)),
      frame(kPong, {}),
      frame(kMore, rnd(1), false),
      frame(kPong, rnd(125), false),
      frame(kClose, Bytes{0x03, 0xE8}),
      frame(kLast, rnd(300)),
      frame(kBinary, rnd(200)),
      frame(kTextPiece, {}),
      frame(kPing, rnd(2)),
      frame(kLast, {}, false),
      frame(kClose, {}),
  });
  s.emplace_back(good, FrameGuard::kServerLimit);
  s.emplace_back(cat({good, frame(kTextPiece, rnd(4)), frame(kPing, rnd(4)), header(kMore, 2'000'000)}),
                 FrameGuard::kServerLimit);
  s.emplace_back(cat({frame(kBinaryPiece, rnd(5)), frame(kPing, rnd(5)), frame(0x8B, {})}), FrameGuard::kClientLimit);
  s.emplace_back(cat({frame(kText, rnd(10)), header(kBinary, 131'073), rnd(20)}), FrameGuard::kClientLimit);
  return s;
}

TEST(FrameGuard, SameResultAtEverySplit) {
  for (const auto& [stream, limit] : streams()) {
    const Outcome ref = feed(limit, {ByteView(stream)});
    // Byte by byte hands on the most before a refusal.
    std::vector<ByteView> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(ByteView(stream).subspan(i, 1));
    const Outcome fine = feed(limit, bytes);
    EXPECT_EQ(fine.reason, ref.reason);
    if (!ref.reason) {
      EXPECT_EQ(fine.out, ref.out);
    }
    ASSERT_GE(fine.out.size(), ref.out.size());
    // Every split into two chunks: the whole result when nothing is
    // refused, else the same refusal and a prefix of the finest output.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      const Outcome two = feed(limit, {ByteView(stream).first(cut), ByteView(stream).subspan(cut)});
      ASSERT_EQ(two.reason, ref.reason) << cut;
      if (!ref.reason) {
        ASSERT_EQ(two.out, ref.out) << cut;
      } else {
        ASSERT_LE(two.out.size(), fine.out.size()) << cut;
        ASSERT_TRUE(std::equal(two.out.begin(), two.out.end(), fine.out.begin())) << cut;
      }
    }
  }
}

TEST(FrameGuard, SameResultForRandomChunkings) {
  std::mt19937 rng(11);
  for (const auto& [stream, limit] : streams()) {
    const Outcome fine = [&] {
      std::vector<ByteView> bytes;
      for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(ByteView(stream).subspan(i, 1));
      return feed(limit, bytes);
    }();
    for (int round = 0; round < 50; ++round) {
      std::vector<ByteView> chunks;
      std::size_t at = 0;
      while (at < stream.size()) {
        std::size_t n = std::min<std::size_t>(stream.size() - at, rng() % 40);
        chunks.push_back(ByteView(stream).subspan(at, n));
        at += n;
      }
      const Outcome o = feed(limit, chunks);
      ASSERT_EQ(o.reason, fine.reason);
      if (!fine.reason) {
        ASSERT_EQ(o.out, fine.out);
      }
    }
  }
}

}  // namespace
}  // namespace talvo_relay
