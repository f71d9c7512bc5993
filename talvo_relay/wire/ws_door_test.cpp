/*
 * Tests the handshake pieces first as plain functions and then as a whole dial without a network.
 * The function tests compare accept values, requests, answers and refusal reasons with fixed
 * tables. The dial tests use DialFixture, which starts a dial on a manual loop as it is built; a
 * test then pushes answer bytes or an end into the fake wire and looks at the callback count, the
 * error text and the state of the wire. Since each dial makes its own random key, the fixture
 * reads the key back from the sent request to build an answer that fits.
 */
#include "talvo_relay/wire/ws_door.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>

#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/wire/fake_byte_socket_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/ws_protocol.h"
#include "talvo_relay/wire/wire_budget.h"
#include "talvo_relay/wire/ws_upgrade.h"

namespace talvo_relay {
namespace TALVO_UNIT {

TEST(WsDoor, AcceptValue) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(acceptOf("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // White space on both sides is trimmed before hashing, so the answer is the same as above.
  EXPECT_EQ(acceptOf(" \tdGhlIHNhbXBsZSBub25jZQ== \r\n"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Against OpenSSL's SHA-1 for keys of every length that reaches a block edge.
  std::mt19937 rng(5);
  // The hashed text is the key and the 36-character GUID. SHA-1 needs 9 bytes of a 64-byte block
  // for padding, so lengths 19 and 20 (55 and 56 bytes of text) fall on either side of an extra
  // block, as do 83 and 84.
  for (std::size_t len = 1; len <= 140; ++len) {
    std::string key(len, 'x');
    // The characters run from 33 to 126. None is white space, so trimming leaves the key as
    // OpenSSL hashes it.
    for (auto& c : key) c = static_cast<char>(33 + rng() % 94);
    std::string text = key + std::string(kWsGuid);
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    ASSERT_EQ(acceptOf(key), base64Of(ByteView(d, sizeof d))) << len;
  }
}

TEST(WsDoor, EndOfHead) {
  EXPECT_EQ(endOfHead(viewOf("")), -1);
  // Three bytes are too few for the terminator, however well they match.
  EXPECT_EQ(endOfHead(viewOf("\r\n\r")), -1);
  EXPECT_EQ(endOfHead(viewOf("\r\n\r\n")), 0);
  // The terminator also matches at 4 and 6; the first match wins.
  EXPECT_EQ(endOfHead(viewOf("ab\r\n\r\n\r\n\r\n")), 2);
  // The bare LF at index 1 is no part of the match, which begins at the CR after it.
  EXPECT_EQ(endOfHead(viewOf("a\n\r\n\r\n")), 2);
}

TEST(WsDoor, DialRequest) {
  const std::string tail = "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: K\r\nSec-WebSocket-Version: 13\r\n\r\n";
  EXPECT_EQ(dialRequest({"wss", "relay.example", std::nullopt, "/", std::nullopt}, "K"),
            "GET / HTTP/1.1\r\nHost: relay.example" + tail);
  EXPECT_EQ(dialRequest({"ws", "relay.example", 8080, "/a", "b=c"}, "K"),
            "GET /a?b=c HTTP/1.1\r\nHost: relay.example:8080" + tail);
  // Port 80 is the ws default and is left out, and the empty path becomes "/". The same port under
  // wss, next, has to be written.
  EXPECT_EQ(dialRequest({"ws", "::1", 80, "", std::nullopt}, "K"), "GET / HTTP/1.1\r\nHost: [::1]" + tail);
  EXPECT_EQ(dialRequest({"wss", "::1", 80, "", ""}, "K"), "GET /? HTTP/1.1\r\nHost: [::1]:80" + tail);
  EXPECT_EQ(dialRequest({"ws", "h", 443, "/x", std::nullopt}, "K"), "GET /x HTTP/1.1\r\nHost: h:443" + tail);
}

// Each refused head is good up to the check it is meant to fail, since checkAnswerHead stops at
// the first failure. A change in the order of its checks can therefore change the reason a case
// reports.
TEST(WsDoor, AnswerChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept;
  namespace r = ws_refusal;
  struct Case {
    std::string head;
    std::string reason;  // "" passes
  };
  // The passing heads cover a status line that ends right after the code, names and tokens in
  // mixed case, a space before the colon, and empty extension and protocol headers. "HTTP/1.1 10"
  // is 11 characters, one short of a status. The last bad accept differs from the right one only
  // in the case of its letters.
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\n" + good, ""},
      {"HTTP/1.1 101\r\n" + good, ""},
      {"HTTP/1.1 101 \r\nUPGRADE : WebSocket\r\nconnection: keep-alive, Upgrade\r\n" + accept, ""},
      {"HTTP/1.1 101 x\r\n" + good + "\r\nSec-WebSocket-Extensions: \r\nSec-WebSocket-Protocol:", ""},
      {"HTTP/1.1 200 OK\r\n" + good, "answered 200, not 101"},
      {"HTTP/1.0 101 Switching Protocols\r\n" + good, "answered with no status, not 101"},
      {"HTTP/1.1 1010 x\r\n" + good, "answered with no status, not 101"},
      {"HTTP/1.1 10\r\n" + good, "answered with no status, not 101"},
      {"http/1.1 101\r\n" + good, "answered with no status, not 101"},
      {"HTTP/1.1 101\r\n" + good + "\r\nno colon", std::string(r::kNotAHeader)},
      {"HTTP/1.1 101\r\n: empty name\r\n" + good, std::string(r::kNotAHeader)},
      {"HTTP/1.1 101\r\nConnection: Upgrade\r\n" + accept, std::string(r::kNotUpgraded)},
      {"HTTP/1.1 101\r\nUpgrade: websocket\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept,
       std::string(r::kNotUpgraded)},
      {"HTTP/1.1 101\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + accept, std::string(r::kNotUpgraded)},
      {"HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + accept, std::string(r::kNotUpgraded)},
      {"HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: Upgrade", std::string(r::kBadAccept)},
      {"HTTP/1.1 101\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "S3PPLMBITXAQ9KYGZZHZRBK+XOO=",
       std::string(r::kBadAccept)},
      {"HTTP/1.1 101\r\n" + good + "\r\nSec-WebSocket-Extensions: permessage-deflate", std::string(r::kExtension)},
      {"HTTP/1.1 101\r\n" + good + "\r\nSec-WebSocket-Protocol: chat", std::string(r::kProtocol)},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, which is how the table marks a pass.
    std::string got;
    try {
      checkAnswerHead(viewOf(c.head), key);
    } catch (const WsRefused& e) {
      got = e.reason();
    }
    EXPECT_EQ(got, c.reason) << c.head;
  }
}

// Builds an HTTP/1.1 request header (version 11). insert adds a field even when the name is there
// already, which the cases with two of a header rely on.
http::request_header<> request(const std::vector<std::pair<std::string, std::string>>& fields,
                               http::verb method = http::verb::get) {
  http::request_header<> r;
  r.method(method);
  r.target("/");
  r.version(11);
  for (const auto& [n, v] : fields) r.insert(n, v);
  return r;
}

TEST(WsDoor, UpgradeRequestChecks) {
  using F = std::vector<std::pair<std::string, std::string>>;
  const F base = {{"Connection", "Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Returns the base fields with one changed: a value replaces the field, nullopt leaves it out,
  // and `add` keeps it and appends a second one. With `add` a value must be given, as it is
  // dereferenced.
  auto with = [&](const std::string& name, std::optional<std::string> value, bool add = false) {
    F f;
    for (const auto& p : base) {
      if (p.first == name && !add) {
        if (value) f.emplace_back(name, *value);
      } else {
        f.push_back(p);
      }
    }
    if (add) f.emplace_back(name, *value);
    return f;
  };
  EXPECT_EQ(upgradeKeyOf(request(base)), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(upgradeKeyOf(request(with("Connection", "keep-alive, UPGRADE"))), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(upgradeKeyOf(request(with("Upgrade", "WebSocket"))), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(upgradeKeyOf(request(with("Sec-WebSocket-Key", " AAAAAAAAAAAAAAAAAAAAAA== "))), "AAAAAAAAAAAAAAAAAAAAAA==");
  // The 17-byte key and the one with a star are 24 characters long, like a good key, so a check of
  // the text's length alone would let them pass.
  const std::pair<const char*, F> refused[] = {
      // The key is 16 bytes in base64 and nothing else.
      {"64 printable characters", with("Sec-WebSocket-Key", std::string(64, '~'))},
      {"8 bytes in base64", with("Sec-WebSocket-Key", "MTIzNDU2Nzg=")},
      {"17 bytes in base64", with("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA=")},
      {"not base64", with("Sec-WebSocket-Key", "not*base64")},
      {"24 characters, not base64", with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ*=")},
      {"unpadded", with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ")},
      {"space inside", with("Sec-WebSocket-Key", "dGhlIHNhbXBs ZSBub25jZQ==")},
      {"empty key", with("Sec-WebSocket-Key", "")},
      {"no key", with("Sec-WebSocket-Key", std::nullopt)},
      {"two keys", with("Sec-WebSocket-Key", "abc", true)},
      {"control character", with("Sec-WebSocket-Key", "ab\x7f")},
      {"version 8", with("Sec-WebSocket-Version", "8")},
      {"two versions", with("Sec-WebSocket-Version", "13", true)},
      {"no version", with("Sec-WebSocket-Version", std::nullopt)},
      {"other protocol", with("Upgrade", "h2c")},
      {"two upgrades", with("Upgrade", "websocket", true)},
      {"no upgrade token", with("Connection", "keep-alive")},
      {"no connection", with("Connection", std::nullopt)},
  };
  for (const auto& [name, fields] : refused) EXPECT_FALSE(upgradeKeyOf(request(fields))) << name;
  EXPECT_FALSE(upgradeKeyOf(request(base, http::verb::post)));
  // An upgrade needs HTTP/1.1.
  auto old = request(base);
  // Version 10 stands for HTTP/1.0; the fields are still the accepted ones.
  old.version(10);
  EXPECT_FALSE(upgradeKeyOf(old));
}

TEST(WsDoor, Answers) {
  const std::string ok = switchingAnswer("dGhlIHNhbXBsZSBub25jZQ==");
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(ok.rfind("HTTP/1.1 101 ", 0), 0u) << ok;
  EXPECT_NE(ok.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("Upgrade: websocket\r\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("Connection: Upgrade\r\n"), std::string::npos) << ok;
  // What follows a 101 is frames, not a body with a length.
  EXPECT_EQ(ok.find("Content-Length"), std::string::npos) << ok;
  EXPECT_EQ(ok.substr(ok.size() - 4), "\r\n\r\n");
  const std::string no = refusalAnswer();
  EXPECT_EQ(no.rfind("HTTP/1.1 400 ", 0), 0u) << no;
  EXPECT_NE(no.find("Content-Length: 0\r\n"), std::string::npos) << no;
  EXPECT_EQ(no.find("Sec-WebSocket-Version"), std::string::npos) << no;
  const std::string other = refusalAnswer(true);
  EXPECT_EQ(other.rfind("HTTP/1.1 400 ", 0), 0u) << other;
  EXPECT_NE(other.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << other;
}

// A dial over a fake socket, fed the answer in chosen chunks.
struct DialFixture {
  // The dial begins inside a loop turn and its request is on the wire when the constructor
  // returns, so key() and head() can be used at once.
  DialFixture() {
    loop.run([&] {
      handle = dialGuarded(loop, std::make_unique<test_sockets::FakeSocket>(loop, wire),
                           {"ws", "relay.test", std::nullopt, "/hub", std::nullopt},
                           [this](std::shared_ptr<WebSocket> w, std::exception_ptr e) {
                             ++calls;
                             ws = std::move(w);
                             if (!e) return;
                             // WsRefused derives from std::runtime_error, so it has to be caught
                             // first. The prefix lets a test tell a refusal from the socket's own
                             // error.
                             try {
                               std::rethrow_exception(e);
                             } catch (const WsRefused& r) {
                               error = "refused: " + r.reason();
                             } catch (const std::exception& x) {
                               error = x.what();
                             }
                           },
                           budget);
    });
  }
  std::string key() const {
    std::string sent = textOf(wire->sent);
    // The 19 is the length of "Sec-WebSocket-Key: ".
    auto at = sent.find("Sec-WebSocket-Key: ") + 19;
    return sent.substr(at, sent.find("\r\n", at) - at);
  }
  // A good answer for this dial's key. A `pad` above zero adds a header with that many filler
  // characters, to bring the head past a size limit.
  std::string head(std::size_t pad = 0) const {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           (pad ? "X-Pad: " + std::string(pad, 'p') + "\r\n" : std::string()) + "Sec-WebSocket-Accept: " + acceptOf(key()) +
           "\r\n\r\n";
  }
  void push(std::string_view bytes) {
    loop.run([&] {
      if (wire->listener.onChunk) wire->listener.onChunk(bytesOf(bytes));
    });
  }
  // An empty error is a plain close by the peer; any other text is the socket's own failure.
  void end(const std::string& error = {}) {
    loop.run([&] {
      if (wire->listener.onEnd) wire->listener.onEnd(error);
    });
  }

  // The loop is declared before the budget that uses it, and both before `ws`, so the WebSocket
  // reference is dropped while they still exist.
  ManualLoop loop;
  WireBudget budget{loop};
  // Shared with the fake socket, so what was sent and whether it was destroyed can be read after
  // the dial has let the socket go.
  std::shared_ptr<test_sockets::Wire> wire = std::make_shared<test_sockets::Wire>();
  WsDialHandle handle;
  std::shared_ptr<WebSocket> ws;
  std::string error;
  int calls = 0;
};

TEST(WsDial, HeadInAnyChunksAndFramesBehindIt) {
  DialFixture f;
  const std::string sent = textOf(f.wire->sent);
  EXPECT_EQ(sent.rfind("GET /hub HTTP/1.1\r\nHost: relay.test\r\nUpgrade: websocket\r\n", 0), 0u) << sent;
  EXPECT_EQ(bytesOfBase64(f.key()).value_or(Bytes{}).size(), 16u);
  // A head of more than 8192 bytes whose end comes in the chunk that passes
  // the limit is taken; frames in that chunk are the first input.
  const std::string head = f.head(8300);
  ASSERT_GT(head.size(), kMaxAnswerHead);
  // 8000 bytes are under the limit and hold no end, so the dial keeps waiting.
  f.push(head.substr(0, 8000));
  EXPECT_EQ(f.calls, 0);
  const Bytes frame = encodeFrame(WsOpcode::text, bytesOf("first"));
  f.push(head.substr(8000) + textOf(frame));
  ASSERT_EQ(f.calls, 1);
  ASSERT_TRUE(f.ws) << f.error;
  // Reading stays paused from the end of the handshake until someone listens, so no frame arrives
  // without a receiver.
  EXPECT_TRUE(f.wire->paused);
  std::vector<WsMessage> got;
  f.loop.run([&] { f.ws->listen({[&](WsMessage m) { got.push_back(std::move(m)); }, {}}); });
  EXPECT_FALSE(f.wire->paused);
  f.push(textOf(encodeFrame(WsOpcode::text, bytesOf("second"))));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, bytesOf("first"));
  EXPECT_EQ(got[1].data, bytesOf("second"));
  EXPECT_EQ(f.ws->role(), WsRole::client);
}

TEST(WsDial, Failures) {
  {
    DialFixture f;  // 8193 bytes without an end
    // Eight pushes make exactly 8192 bytes, which is still allowed; the single byte after them is
    // one too many.
    for (int i = 0; i < 8; ++i) f.push(std::string(1024, 'x'));
    EXPECT_EQ(f.calls, 0);
    f.push("x");
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(f.error, "refused: an answer too long to be a handshake's");
    EXPECT_TRUE(f.wire->destroyed);
  }
  {
    DialFixture f;
    f.push("HTTP/1.1 101 Swi");
    f.end();
    EXPECT_EQ(f.error, "refused: closed before it answered");
    EXPECT_TRUE(f.wire->destroyed);
  }
  {
    DialFixture f;
    // This reaches the callback as a plain runtime error, hence without the prefix.
    f.end("Connection reset by peer");
    EXPECT_EQ(f.error, "Connection reset by peer");
    EXPECT_TRUE(f.wire->destroyed);
  }
  {
    DialFixture f;
    f.push("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(f.error, "refused: answered 200, not 101");
    EXPECT_TRUE(f.wire->destroyed);
    EXPECT_FALSE(f.ws);
  }
  {
    DialFixture f;
    f.loop.run([&] { f.handle.cancel(); });
    EXPECT_TRUE(f.wire->destroyed);
    // A full, valid answer after the cancel must not bring the callback back.
    f.push(f.head());
    EXPECT_EQ(f.calls, 0);
  }
}

}  // namespace
}  // namespace talvo_relay
