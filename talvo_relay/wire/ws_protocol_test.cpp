/*
 * Checks the WebSocket frame encoder, the incremental reader, the UTF-8 check and the close code
 * check against fixed bytes and against each other. Most tests encode frames, push the bytes
 * through a WsReader whole or in slices, and compare the events that come out. The reader keeps
 * its state between feeds and appends to the caller's vector, so the way bytes are sliced must not
 * change the result. A server role reader expects masked frames and a client role reader unmasked
 * ones, which is why the helpers here differ in whether they pass a key.
 */
#include "talvo_relay/wire/ws_protocol.h"

#include <gtest/gtest.h>

namespace talvo_relay {
namespace TALVO_UNIT {

using Kind = WsEvent::Kind;

// Runs one fresh reader over the bytes and returns all it reported. Step 0 means a single feed;
// any other step feeds slices of that size with a shorter last one, so 12 bytes at step 5 arrive
// as 5, 5 and 2. The same reader takes every slice, so headers and payloads cut in the middle must
// be resumed.
std::vector<WsEvent> read(WsRole role, const Bytes& bytes, std::size_t step = 0) {
  WsReader r(role);
  std::vector<WsEvent> out;
  if (step == 0) {
    r.feed(bytes, out);
  } else {
    for (std::size_t i = 0; i < bytes.size(); i += step) {
      r.feed(ByteView(bytes).subspan(i, std::min(step, bytes.size() - i)), out);
    }
  }
  return out;
}

// The examples of RFC 6455 section 5.7.
TEST(WsProtocol, Rfc6455Examples) {
  const Bytes hello = bytesOf("Hello");
  EXPECT_EQ(encodeFrame(WsOpcode::text, hello), (Bytes{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  const Bytes masked{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  // The second byte is 0x85: the mask bit 0x80 plus length 5. Each payload byte is XORed with the
  // key byte at its index modulo 4, so 'H' gives 0x48 ^ 0x37 = 0x7f, and the fifth byte, 'o',
  // meets 0x37 again and gives 0x58.
  EXPECT_EQ(encodeFrame(WsOpcode::text, hello, true, std::array<std::uint8_t, 4>{0x37, 0xfa, 0x21, 0x3d}), masked);
  EXPECT_EQ(encodeFrame(WsOpcode::ping, hello), (Bytes{0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  // 256 does not fit the seven length bits, whose direct range ends at 125, so they hold the
  // marker 0x7E and the length follows in two bytes, high byte first.
  Bytes b256 = encodeFrame(WsOpcode::binary, Bytes(256, 0));
  EXPECT_EQ(Bytes(b256.begin(), b256.begin() + 4), (Bytes{0x82, 0x7E, 0x01, 0x00}));
  // 65536 is the first length too big for two bytes, so the marker becomes 0x7F and eight length
  // bytes follow.
  Bytes b64k = encodeFrame(WsOpcode::binary, Bytes(65536, 0));
  EXPECT_EQ(Bytes(b64k.begin(), b64k.begin() + 10), (Bytes{0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}));

  auto ev = read(WsRole::server, masked);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::text);
  EXPECT_EQ(ev[0].data, hello);

  // A fragmented unmasked text message with a pong in between, as a client
  // reads it.
  const Bytes pieces{0x01, 0x03, 0x48, 0x65, 0x6c, 0x8A, 0x01, 0x21, 0x80, 0x02, 0x6c, 0x6f};
  // 0x01 opens a text message without the final bit, 0x8A is a whole pong and 0x80 is the final
  // continuation. Step 1 cuts the stream at every possible point, including between the two header
  // bytes.
  for (std::size_t step : {0, 1, 2, 5}) {
    ev = read(WsRole::client, pieces, step);
    ASSERT_EQ(ev.size(), 2u);
    // The pong comes first although the text began earlier: a control frame is reported when it is
    // complete, while the text waits for its last fragment.
    EXPECT_EQ(ev[0].kind, Kind::pong);
    EXPECT_EQ(ev[0].data, bytesOf("!"));
    EXPECT_EQ(ev[1].kind, Kind::text);
    EXPECT_EQ(ev[1].data, hello);
  }
}

TEST(WsProtocol, RoundTripsEverySizeClassInBothRoles) {
  // The sizes stand on both sides of each change of length form: 125 and 126, then 65535 and
  // 65536. Size 0 must still give an event, with empty data.
  for (std::size_t n : {0, 1, 125, 126, 65535, 65536, 200000}) {
    Bytes p(n);
    // The pattern runs through all 256 byte values before it repeats, so bytes lost or shifted by
    // less than 256 places show up in the comparison.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes fromClient = encodeFrame(WsOpcode::binary, p, true, std::array<std::uint8_t, 4>{1, 2, 3, 4});
    const Bytes fromServer = encodeFrame(WsOpcode::binary, p);
    // A step of 3 is out of line with the four-byte key, so the reader must carry its place in the
    // key from one feed to the next to unmask correctly.
    for (std::size_t step : {0, 3, 1000}) {
      auto a = read(WsRole::server, fromClient, step);
      auto b = read(WsRole::client, fromServer, step);
      ASSERT_EQ(a.size(), 1u);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_EQ(a[0].data, p);
      EXPECT_EQ(b[0].data, p);
    }
  }
}

TEST(WsProtocol, CloseFrames) {
  // Each call uses a new reader, because a close or a failure ends the one that saw it. The frames
  // are unmasked, as the client role requires.
  auto close = [](const Bytes& payload) { return read(WsRole::client, encodeFrame(WsOpcode::close, payload)); };
  auto ev = close({});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::close);
  // An empty close payload is legal and leaves the code unset, which differs from a code of 0.
  EXPECT_FALSE(ev[0].code);
  ev = close(closePayload(4000, "bye \xC3\xA9"));
  ASSERT_EQ(ev.size(), 1u);
  // The payload is a two-byte code, high byte first, and then the reason in UTF-8, so 4000 travels
  // as 0x0F 0xA0.
  EXPECT_EQ(ev[0].code, 4000);
  EXPECT_EQ(ev[0].reason, "bye \xC3\xA9");
  struct Bad {
    Bytes payload;
    std::uint16_t code;
  };
  const Bad bad[] = {
      {{0x03}, ws_close::kProtocolError},                          // one byte
      {closePayload(1005, ""), ws_close::kProtocolError},          // never sent on the wire
      {closePayload(1006, ""), ws_close::kProtocolError},          //
      {closePayload(999, ""), ws_close::kProtocolError},           //
      {closePayload(2999, ""), ws_close::kProtocolError},          //
      {closePayload(5000, ""), ws_close::kProtocolError},          //
      {closePayload(1000, "\xC3\x28"), ws_close::kInvalidData},  // reason not UTF-8
  };
  for (const auto& b : bad) {
    ev = close(b.payload);
    ASSERT_EQ(ev.size(), 1u);
    // A bad close payload becomes a fail event, not a close event. Its code is the reader's own
    // verdict and not the one received: 999 goes in and kProtocolError comes out.
    EXPECT_EQ(ev[0].kind, Kind::fail);
    EXPECT_EQ(ev[0].code, b.code);
  }
  // Nothing is read after a close.
  Bytes two = encodeFrame(WsOpcode::close, {});
  Bytes text = encodeFrame(WsOpcode::text, bytesOf("x"));
  two.insert(two.end(), text.begin(), text.end());
  // Both frames arrive in the same feed, so the reader has to stop in the middle of its input: the
  // single event is the close, and the text is dropped.
  EXPECT_EQ(read(WsRole::client, two).size(), 1u);
}

TEST(WsProtocol, FailsProtocolErrors) {
  const std::array<std::uint8_t, 4> key{9, 8, 7, 6};
  // Masks by default, so that a frame meant for the server role is wrong only in the one respect
  // its case is about.
  auto m = [&](WsOpcode op, const Bytes& p, bool fin = true) { return encodeFrame(op, p, fin, key); };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    WsRole role;
    Bytes bytes;
    std::uint16_t code;
  };
  Bytes rsv = m(WsOpcode::text, bytesOf("a"));
  // Sets the first reserved bit, turning 0x81 into 0xC1. No extension gives that bit a meaning
  // here, so the frame must be refused.
  rsv[0] |= 0x40;
  Bytes op3 = m(WsOpcode::text, {});
  // Keeps the final bit and puts in opcode 3, which the protocol reserves.
  op3[0] = 0x83;
  // One byte more than the 125 a control frame may carry.
  Bytes longPing = m(WsOpcode::ping, Bytes(126, 0));
  // A header alone: final binary, mask bit with the eight-byte length form, a length whose highest
  // bit is set, then the key. No payload follows, so the failure has to come from the length
  // itself.
  Bytes top{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  const Case cases[] = {
      {"unmasked from a client", WsRole::server, encodeFrame(WsOpcode::text, bytesOf("a")), ws_close::kProtocolError},
      {"masked from a server", WsRole::client, m(WsOpcode::text, bytesOf("a")), ws_close::kProtocolError},
      {"rsv bit", WsRole::server, rsv, ws_close::kProtocolError},
      {"opcode 3", WsRole::server, op3, ws_close::kProtocolError},
      {"fragmented ping", WsRole::server, m(WsOpcode::ping, {}, false), ws_close::kProtocolError},
      {"long ping", WsRole::server, longPing, ws_close::kProtocolError},
      {"lone continuation", WsRole::server, m(WsOpcode::continuation, bytesOf("a")), ws_close::kProtocolError},
      {"message inside message", WsRole::server,
       join({m(WsOpcode::text, bytesOf("a"), false), m(WsOpcode::binary, bytesOf("b"))}), ws_close::kProtocolError},
      {"length top bit", WsRole::server, top, ws_close::kProtocolError},
      {"text not UTF-8", WsRole::server, m(WsOpcode::text, Bytes{0xC0, 0x80}), ws_close::kInvalidData},
      {"text split inside a character", WsRole::server,
       join({m(WsOpcode::text, Bytes{0xE2, 0x82}, false), m(WsOpcode::continuation, Bytes{0xAC, 0xFF})}),
       ws_close::kInvalidData},
  };
  for (const auto& c : cases) {
    auto ev = read(c.role, c.bytes);
    // Guards the back() calls below, which are undefined on an empty vector. The name in the
    // message tells which row failed.
    ASSERT_FALSE(ev.empty()) << c.name;
    EXPECT_EQ(ev.back().kind, Kind::fail) << c.name;
    EXPECT_EQ(ev.back().code, c.code) << c.name;
  }
  // A character split across pieces is fine.
  auto ev = read(WsRole::server, join({m(WsOpcode::text, Bytes{0xE2, 0x82}, false), m(WsOpcode::continuation, Bytes{0xAC})}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].data, (Bytes{0xE2, 0x82, 0xAC}));
  // Over the reader's own bound: 1009.
  WsReader small(WsRole::server, 10);
  std::vector<WsEvent> out;
  // Each fragment fits the bound of 10, but together they make 11. The bound therefore applies to
  // the whole message and not to each frame.
  small.feed(join({m(WsOpcode::binary, Bytes(6, 0), false), m(WsOpcode::continuation, Bytes(5, 0))}), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].code, ws_close::kTooBig);
}

// A text message is checked as it comes: a byte that can be no part of UTF-8
// fails the reader in the feed that brings it, not when the message ends.
TEST(WsProtocol, TextFailsAtTheFirstBadByte) {
  const std::array<std::uint8_t, 4> key{9, 8, 7, 6};
  struct Case {
    const char* name;
    Bytes first;  // the first fragment's payload
    // True where no further bytes could make the prefix valid. After 0xE0 the next byte must be at
    // least 0xA0, after 0xED at most 0x9F and after 0xF4 at most 0x8F, so the second byte already
    // decides. A prefix that is merely cut short has to wait.
    bool failsAtOnce;
  };
  const Case cases[] = {
      {"bad byte", {'a', 0xFF}, true},
      {"overlong begun", {'a', 0xE0, 0x80}, true},
      {"surrogate begun", {0xED, 0xA0}, true},
      {"above U+10FFFF begun", {0xF4, 0x90}, true},
      {"cut after its first byte", {'a', 0xE2}, false},
      {"cut after two bytes", {0xF0, 0x90, 0x80}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fragment of a long message, then the rest as it would come.
    WsReader r(WsRole::server);
    std::vector<WsEvent> out;
    r.feed(encodeFrame(WsOpcode::text, c.first, false, key), out);
    // Compares two booleans, so a failure that comes too early breaks the test just as a missing
    // one does.
    EXPECT_EQ(!out.empty() && out.back().kind == Kind::fail, c.failsAtOnce);
    if (c.failsAtOnce) {
      EXPECT_EQ(out.back().code, ws_close::kInvalidData);
    }
    // The same inside one long frame whose payload has only begun.
    WsReader one(WsRole::server);
    std::vector<WsEvent> oneOut;
    Bytes payload = c.first;
    // The filler 'b' is no continuation byte, so even the prefixes that were only cut short turn
    // invalid once the payload goes on.
    payload.resize(960 * 1024, 'b');
    const Bytes frame = encodeFrame(WsOpcode::text, payload, true, key);
    // Frame size less payload size is the header length, here 2 + 8 + 4 = 14. For the two-byte
    // prefix 'a', 0xFF the first feed is thus 16 bytes, ending exactly where the prefix does.
    one.feed(ByteView(frame).first(frame.size() - payload.size() + c.first.size()), oneOut);
    EXPECT_EQ(!oneOut.empty() && oneOut.back().kind == Kind::fail, c.failsAtOnce);
    // Whatever follows, the whole message fails.
    one.feed(ByteView(frame).subspan(frame.size() - payload.size() + c.first.size()), oneOut);
    ASSERT_FALSE(oneOut.empty());
    EXPECT_EQ(oneOut.back().kind, Kind::fail);
    EXPECT_EQ(oneOut.back().code, ws_close::kInvalidData);
  }
  // A character cut across fragments and frame reads at every point passes.
  const Bytes text{'x', 0xF0, 0x9F, 0x98, 0x80, 0xE2, 0x82, 0xAC, 'y'};
  // Both ends are included: cut 0 leaves the first fragment empty and cut 9 the last one. The cuts
  // between fall inside and between the characters of four and three bytes.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Bytes bytes = encodeFrame(WsOpcode::text, Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut)),
                              false, key);
    const Bytes rest = encodeFrame(WsOpcode::continuation,
                                   Bytes(text.begin() + static_cast<std::ptrdiff_t>(cut), text.end()), true, key);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      auto ev = read(WsRole::server, bytes, step);
      ASSERT_EQ(ev.size(), 1u) << cut;
      EXPECT_EQ(ev[0].kind, Kind::text) << cut;
      EXPECT_EQ(ev[0].data, text) << cut;
    }
  }
}

TEST(WsProtocol, Utf8Check) {
  // The valid rows hold the edges of each encoded length and of the surrogate gap; many invalid
  // ones lie just past such an edge. 0xC0 0xAF, for example, carries the bits of 0x2F, which fits
  // in one byte, so the longer form is refused.
  const std::pair<Bytes, bool> cases[] = {
      {{}, true},
      {bytesOf("plain"), true},
      {{0xC2, 0x80}, true},                // U+0080
      {{0xDF, 0xBF}, true},                // U+07FF
      {{0xE0, 0xA0, 0x80}, true},          // U+0800
      {{0xED, 0x9F, 0xBF}, true},          // U+D7FF
      {{0xEE, 0x80, 0x80}, true},          // U+E000
      {{0xEF, 0xBF, 0xBF}, true},          // U+FFFF
      {{0xF0, 0x90, 0x80, 0x80}, true},    // U+10000
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},    // U+10FFFF
      {{0x80}, false},                     // lone continuation
      {{0xC0, 0xAF}, false},               // overlong "/"
      {{0xC1, 0xBF}, false},               // overlong
      {{0xE0, 0x9F, 0xBF}, false},         // overlong
      {{0xED, 0xA0, 0x80}, false},         // U+D800 surrogate
      {{0xED, 0xBF, 0xBF}, false},         // U+DFFF surrogate
      {{0xF0, 0x8F, 0xBF, 0xBF}, false},   // overlong
      {{0xF4, 0x90, 0x80, 0x80}, false},   // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, false},   //
      {{0xFF}, false},                     //
      {{0xE2, 0x82}, false},               // truncated
      {{0xE2, 0x28, 0xA1}, false},         // bad continuation
      {{0xF0, 0x90, 0x80, 0x28}, false},   //
  };
  for (const auto& [b, ok] : cases) EXPECT_EQ(isValidUtf8(b), ok) << ::testing::PrintToString(b);
}

TEST(WsProtocol, WholeChunksReadAsPiecesDo) {
  const std::array<std::uint8_t, 4> key{9, 8, 7, 6};
  auto masked = [&](WsOpcode op, const Bytes& p, bool fin = true) { return encodeFrame(op, p, fin, key); };
  Bytes badUtf8 = masked(WsOpcode::text, Bytes{0xC3, 0x28});
  Bytes rsv = masked(WsOpcode::binary, Bytes(3, 1));
  rsv[0] |= 0x40;
  // Two complete frames in one chunk: a reader that handles a whole chunk at once must not stop
  // after the first.
  Bytes two = masked(WsOpcode::binary, Bytes(4, 2));
  Bytes second = masked(WsOpcode::text, bytesOf("ok"));
  two.insert(two.end(), second.begin(), second.end());
  Bytes cut = masked(WsOpcode::binary, Bytes(300, 3));
  // The frame now lacks its last payload byte. The first byte of the next chunk is taken for it,
  // so both readers must then go on from the same shifted position.
  cut.pop_back();
  const struct {
    WsRole role;
    Bytes chunk;
  } cases[] = {
      {WsRole::server, masked(WsOpcode::binary, {})},
      {WsRole::server, masked(WsOpcode::binary, Bytes(125, 4))},
      {WsRole::server, masked(WsOpcode::binary, Bytes(126, 5))},
      {WsRole::server, masked(WsOpcode::binary, Bytes(70'000, 6))},
      {WsRole::server, masked(WsOpcode::text, bytesOf("h\xC3\xA9llo"))},
      {WsRole::server, badUtf8},
      {WsRole::server, rsv},
      {WsRole::server, two},
      {WsRole::server, cut},
      {WsRole::server, masked(WsOpcode::binary, Bytes(10, 7), false)},
      {WsRole::server, masked(WsOpcode::ping, Bytes(3, 8))},
      {WsRole::server, encodeFrame(WsOpcode::binary, Bytes(10, 9))},  // unmasked to a server
      {WsRole::client, encodeFrame(WsOpcode::binary, Bytes(66'000, 10))},
      {WsRole::client, masked(WsOpcode::binary, Bytes(10, 11))},  // masked to a client
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    // Two readers of the same role get the same bytes, one in whole chunks and the other seven at
    // a time. The expected result is not written down: whatever one reports, the other must report
    // too, failures included.
    WsReader byView(c.role), pieces(c.role);
    std::vector<WsEvent> a, b;
    auto inPieces = [&](const Bytes& bytes) {
      for (std::size_t k = 0; k < bytes.size(); k += 7) {
        pieces.feed(ByteView(bytes).subspan(k, std::min<std::size_t>(7, bytes.size() - k)), b);
      }
    };
    byView.feed(ByteView(c.chunk), a);
    inPieces(c.chunk);
    // A later chunk finds both in the same state.
    const Bytes next = c.role == WsRole::server ? masked(WsOpcode::binary, Bytes(2, 12))
                                                : encodeFrame(WsOpcode::binary, Bytes(2, 12));
    byView.feed(ByteView(next), a);
    inPieces(next);
    // Has to stop the test on a mismatch, since the loop below indexes both vectors by the size of
    // the first.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].kind, b[k].kind);
      EXPECT_EQ(a[k].data, b[k].data);
      EXPECT_EQ(a[k].code, b[k].code);
      EXPECT_EQ(a[k].reason, b[k].reason);
    }
    // Equal events are not enough: the readers must also agree on whether they have ended.
    EXPECT_EQ(byView.finished(), pieces.finished());
  }
}

TEST(WsProtocol, DataMessagesTakeStorageFromTheSource) {
  const std::array<std::uint8_t, 4> key{1, 2, 3, 4};
  WsReader r(WsRole::server);
  std::vector<std::size_t> asked;
  Bytes offered;
  // Records each size asked for and gives the offered buffer away. The move leaves `offered`
  // empty, so unless the test refills it, the next request gets no storage.
  r.setBufferSource([&](std::size_t n) {
    asked.push_back(n);
    return std::move(offered);
  });
  const Bytes payload(70'000, 0x42);
  const Bytes frame = encodeFrame(WsOpcode::binary, payload, true, key);
  std::vector<WsEvent> out;

  // Storage big enough is used as it is, a header and a piece at a time.
  offered = Bytes(80'000, 9);
  // Taken before the buffer is moved. Moving a vector keeps its allocation, so finding this
  // address in the event later proves that the payload was neither copied nor reallocated.
  const std::uint8_t* storage = offered.data();
  // Three bytes end inside the 14-byte header, so the payload length is not yet known and the
  // storage can only be requested in a later feed.
  r.feed(ByteView(frame).first(3), out);
  r.feed(ByteView(frame).subspan(3, 5000), out);
  r.feed(ByteView(frame).subspan(5003), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, payload);
  EXPECT_EQ(out[0].data.data(), storage);

  // Too small, none, and no asking for control frames.
  offered = Bytes(100, 9);
  // The 100 bytes offered cannot hold 70,000, and for the second large frame nothing is left to
  // offer. Both messages must still come out whole.
  r.feed(frame, out);
  r.feed(encodeFrame(WsOpcode::ping, bytesOf("p"), true, key), out);
  r.feed(frame, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].data, payload);
  EXPECT_EQ(out[2].kind, WsEvent::Kind::ping);
  EXPECT_EQ(out[3].data, payload);
  // One request for each of the three data frames, with the full payload length, and none for the
  // ping.
  EXPECT_EQ(asked, (std::vector<std::size_t>{70'000, 70'000, 70'000}));
}

// Payload bytes a socket reads straight into the storage the reader lends
// (still masked), bytes fed from elsewhere, and lent storage left unused,
// in pieces of odd sizes: the reader gives what whole chunks give.
TEST(WsProtocol, LentStorageTakesPayloadInPlace) {
  const std::array<std::uint8_t, 4> key{0x5A, 0x01, 0xFE, 0x33};
  auto masked = [&](WsOpcode op, const Bytes& p, bool fin = true) { return encodeFrame(op, p, fin, key); };
  auto text = [](std::size_t n) {
    std::string t;
    while (t.size() < n) t += "h\xC3\xA9llo w\xE2\x82\xACrld ";
    // Cutting to whole repeats ends the text on a character boundary: 20,000 becomes 19,995. A
    // plain cut could split a character and make valid input fail.
    t.resize(n - n % 15);  // whole repeats of the 15 bytes
    return bytesOf(t);
  };
  Bytes big(300'001);
  // i * 31 alone repeats every 256 bytes. Adding i >> 11 changes the pattern every 2048 bytes, so
  // a large block put in the wrong place is noticed too.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
  const Bytes first = text(20'000), rest = text(30'000);
  Bytes whole = first;
  whole.insert(whole.end(), rest.begin(), rest.end());
  Bytes badEnd = text(40'000);
  // 0xC3 begins a two-byte character, so it is acceptable until the message ends without its
  // second byte.
  badEnd.back() = 0xC3;
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  const struct {
    Bytes wire;
    std::vector<std::pair<Kind, Bytes>> events;
  } cases[] = {
      // A fragmented text message with a ping between its pieces, then a
      // short message.
      {join({masked(WsOpcode::text, first, false), masked(WsOpcode::ping, bytesOf("p")),
             masked(WsOpcode::continuation, rest), masked(WsOpcode::binary, Bytes(5, 1))}),
       {{Kind::ping, bytesOf("p")}, {Kind::text, whole}, {Kind::binary, Bytes(5, 1)}}},
      // One frame longer than a read takes.
      {masked(WsOpcode::binary, big), {{Kind::binary, big}}},
      // Text whose last byte, read into place, is not UTF-8.
      {masked(WsOpcode::text, badEnd), {{Kind::fail, {}}}},
  };
  // There are nine sizes and three ways of feeding, so each size keeps to one way: 1, 7 and 65,537
  // go into lent storage, 3, 12,000 and 13 are fed from elsewhere after a loan, and the rest
  // ignore the loan.
  const std::size_t sizes[] = {1, 3, 4093, 7, 12'000, 2, 65'537, 13, 9'999};
  int c = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(c++);
    WsReader r(WsRole::server);
    std::vector<WsEvent> out;
    std::size_t at = 0, lent = 0, step = 0;
    while (at < k.wire.size()) {
      const std::size_t piece = std::min(sizes[step % std::size(sizes)], k.wire.size() - at);
      const std::span<std::uint8_t> into = r.into(100'000);
      ASSERT_LE(into.size(), 100'000u);
      if (!into.empty() && step % 3 != 2) {
        // The loan may be shorter than the piece. Only what fits is taken now, and `at` moves by
        // that much, so the remainder goes into later steps.
        const std::size_t n = std::min(piece, into.size());
        if (step % 3 == 0) {
          std::copy_n(k.wire.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
          // The view is the lent memory itself, holding bytes still masked. That is how the reader
          // can tell that the payload already lies in its place.
          r.feed(ByteView(into.data(), n), out);
          lent += n;
        } else {
          r.feed(ByteView(k.wire).subspan(at, n), out);  // lent, then read elsewhere
        }
        at += n;
      } else {
        r.feed(ByteView(k.wire).subspan(at, piece), out);
        at += piece;
      }
      ++step;
    }
    // Without this the test could pass with the in-place path never taken.
    EXPECT_GT(lent, 0u);
    ASSERT_EQ(out.size(), k.events.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].kind, k.events[i].first);
      if (out[i].kind == Kind::fail) {
        EXPECT_EQ(out[i].code, ws_close::kInvalidData);
      } else {
        EXPECT_EQ(out[i].data, k.events[i].second);
      }
    }
  }

  // Nothing is lent for a short frame, a control frame or between frames.
  WsReader r(WsRole::server);
  std::vector<WsEvent> out;
  EXPECT_TRUE(r.into(100'000).empty());
  const Bytes shortFrame = masked(WsOpcode::binary, Bytes(WsReader::kIntoFrom - 1, 2));
  // Ten bytes cover the header and the start of the payload, so the reader knows the length and
  // lends nothing because of it: the frame is one byte below kIntoFrom.
  r.feed(ByteView(shortFrame).first(10), out);
  EXPECT_TRUE(r.into(100'000).empty());
  r.feed(ByteView(shortFrame).subspan(10), out);
  const Bytes ping = masked(WsOpcode::ping, Bytes(100, 3));
  r.feed(ByteView(ping).first(8), out);
  EXPECT_TRUE(r.into(100'000).empty());
  r.feed(ByteView(ping).subspan(8), out);
  const Bytes longFrame = masked(WsOpcode::binary, Bytes(WsReader::kIntoFrom, 4));
  r.feed(ByteView(longFrame).first(9), out);
  // The header takes 8 bytes and the ninth is payload, so the loan is what the frame still needs.
  // The threshold looks at the frame's full length, since this remainder is itself below
  // kIntoFrom.
  EXPECT_EQ(r.into(100'000).size(), WsReader::kIntoFrom - 1);
  // The argument is an upper limit on the loan, however much of the frame is still to come.
  EXPECT_EQ(r.into(10).size(), 10u);
}

TEST(WsProtocol, CloseCodesAnEndpointMaySend) {
  for (int c : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 4000, 4999}) {
    EXPECT_TRUE(isValidCloseCode(c)) << c;
  }
  // 1004, 1005, 1006 and 1015 lie among the defined codes but may not be sent. 2999 and 5000 stand
  // just outside the range open to libraries and applications.
  for (int c : {0, 999, 1004, 1005, 1006, 1015, 1016, 2000, 2999, 5000, 65535}) EXPECT_FALSE(isValidCloseCode(c)) << c;
}

}  // namespace
}  // namespace talvo_relay
