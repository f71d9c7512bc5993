// The store behind a real socket: what happens to requests in flight, silent
// bodies, the reader limit and repeated headers. The loop's time is virtual;
// the sockets are real and on loopback.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/files/files.h"
#include "talvo_relay/files/files_test_util.h"
#include "talvo_relay/http/http_exchange.h"
#include "talvo_relay/http/socket_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/faulty_file_io_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using talvo_test::Member;
using talvo_test::TempDir;

constexpr std::int64_t kNow = 1'773'144'000'000;
const std::string kA(32, 'a');
const std::string kToken(64, '5');

class FilesHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string meta = R"({"v":1,"h":")" + files_detail::tokenHashOf(kToken) +
                             R"(","o":"","by":"x","c":1,"d":"2026-03-10","seq":0,"blobs":[]})";
    talvo_test::writeSpace(store(), kA, meta);
    files = std::make_unique<Files>(loop, config, store(), nullptr, realFileIo(), worker);
    loop.run([&] { files->start(); });
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen();
    accept();
  }
  void TearDown() override {
    boost::system::error_code ec;
    acceptor.close(ec);
    pump();
  }

  fs::path store() const { return dir / "files"; }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto conn = std::make_shared<HttpConnection>(loop, std::move(s),
                                                   [this](std::shared_ptr<HttpExchange> ex) { files->handle(ex); });
      conn->start();
      accept();
    });
  }

  // Lets the server side run for a while.
  void pump(int turns = 5) {
    for (int i = 0; i < turns; ++i) loop.runFor(20);
  }

  tcp::socket connect(int receiveBuffer = 0) {
    tcp::socket s(clientIo);
    s.open(tcp::v4());
    if (receiveBuffer) s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    s.connect(acceptor.local_endpoint());
    return s;
  }

  static void send(tcp::socket& s, const std::string& bytes) { talvo_test::sendAll(s, bytes); }

  static std::pair<std::string, bool> received(tcp::socket& s) { return talvo_test::receivedSoFar(s); }

  std::string signedHead(const std::string& method, const std::string& uri, const std::string& body,
                         std::int64_t length, std::int64_t t = kNow) {
    auto h = member.headers(method, uri, t, body);
    return method + " " + uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo " + kToken + "\r\nx-talvo-key: " + h.key +
           "\r\nx-talvo-sig: " + h.sig + "\r\nx-talvo-time: " + h.time +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  TempDir dir;
  ManualLoop loop{kNow};
  Worker worker;
  FilesConfig config = FilesConfig::forBudget(1'000'000'000);
  std::unique_ptr<Files> files;
  tcp::acceptor acceptor{loop.executor()};
  asio::io_context clientIo;
  Member member{9};
};

TEST_F(FilesHttp, RequestInFlightWhenTheStoreStopsWritesNothing) {
  tcp::socket c = connect();
  send(c, signedHead("POST", "/files/" + kA + "/log", "hello", 5) + "he");
  pump();
  loop.run([&] { files->stop(); });
  send(c, "llo");
  pump();
  auto [text, closed] = received(c);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(fs::exists(store() / kA / "log.jsonl"));
  EXPECT_EQ(files->spaceOf(kA)->seq, 0);
}

TEST_F(FilesHttp, SilentBodyIsAnsweredFourOhEightAfterThirtySeconds) {
  tcp::socket c = connect();
  send(c, signedHead("POST", "/files/" + kA + "/log", "hello", 5) + "he");
  pump();
  loop.advance(29'999);
  pump();
  EXPECT_EQ(received(c).first, "");
  loop.advance(1);
  pump();
  auto [text, closed] = received(c);
  EXPECT_EQ(text.rfind("HTTP/1.1 408", 0), 0u) << text;
  EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos) << text;
  EXPECT_TRUE(closed);
  EXPECT_EQ(files->spaceOf(kA)->seq, 0);
}

TEST_F(FilesHttp, ABodyBelowItsMinimumRateIsCut) {
  // A byte every ten seconds: never silent for thirty, but far below the
  // rate. Thirty seconds for the first bytes, and a second more for every
  // 500 after them.
  const std::string body(1000, 'x');
  tcp::socket slow = connect();
  send(slow, signedHead("POST", "/files/" + kA + "/log", body, 1000) + "x");
  pump();
  std::int64_t waited = 0;
  std::string text;
  for (int sent = 1; sent < 10 && text.empty(); ++sent) {
    loop.advance(10'000);
    waited += 10'000;
    pump();
    text = received(slow).first;
    if (text.empty()) send(slow, "x");
    pump();
  }
  EXPECT_EQ(text.rfind("HTTP/1.1 408", 0), 0u) << text;
  EXPECT_EQ(waited, 40'000);
  EXPECT_EQ(files->spaceOf(kA)->seq, 0);

  // 600 bytes a second is above the rate: the body is taken, though it
  // takes longer than the first thirty seconds.
  const std::string open = R"({"n":")" + std::string(59'000, 'y') + R"("})";
  tcp::socket steady = connect();
  send(steady, signedHead("PUT", "/files/" + kA, open, static_cast<std::int64_t>(open.size())));
  pump();
  for (std::size_t at = 0; at < open.size(); at += 600) {
    send(steady, open.substr(at, 600));
    pump(1);
    loop.advance(1'000);
  }
  pump();
  auto [answer, closed] = received(steady);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
}

TEST_F(FilesHttp, ABodyThatNoSignatureCouldCoverIsNotWaitedFor) {
  // Headers that cannot hold whatever the body is: none, a time outside
  // the window, a key that is not base64. Refused before the body comes.
  const std::string kB(32, 'b');
  std::string stale = signedHead("PUT", "/files/" + kB, "{}", 65'536, kNow - 600'001);
  std::string garbled = signedHead("POST", "/files/" + kA + "/log", "{}", 30'000);
  garbled.replace(garbled.find("x-talvo-key: ") + 13, 1, "*");
  const std::string bare =
      "PUT /files/" + kB + " HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo " + kToken + "\r\nContent-Length: 65536\r\n\r\n{";
  for (const std::string& head : {bare, stale, garbled}) {
    tcp::socket c = connect();
    send(c, head);
    std::string text;
    loop.waitUntil([&] {
      text += received(c).first;
      return text.find("\r\n\r\n{") != std::string::npos;
    });
    EXPECT_EQ(text.rfind("HTTP/1.1 401", 0), 0u) << text;
    EXPECT_NE(text.find(R"({"err":"Bad signature."})"), std::string::npos) << text;
    EXPECT_NE(text.find("Connection: close\r\n"), std::string::npos) << text;
  }
  EXPECT_EQ(files->spaceOf(kB), nullptr);
}

TEST_F(FilesHttp, AMalformedBodyIsAnsweredFourHundred) {
  tcp::socket c = connect();
  std::string head = signedHead("POST", "/files/" + kA + "/log", "hello", 5);
  head.replace(head.find("Content-Length: 5"), 17, "Transfer-Encoding: chunked");
  send(c, head + "-5\r\nhello\r\n0\r\n\r\n");
  pump();
  auto [text, closed] = received(c);
  EXPECT_EQ(text.rfind("HTTP/1.1 400", 0), 0u) << text;
  EXPECT_TRUE(closed);
  EXPECT_EQ(files->spaceOf(kA)->seq, 0);
}

TEST_F(FilesHttp, RepeatedSignatureHeaderIsAnsweredFiveHundred) {
  tcp::socket c = connect();
  std::string head = signedHead("POST", "/files/" + kA + "/log", "hi", 2);
  head.insert(head.find("\r\n") + 2, "x-talvo-time: 1\r\n");
  send(c, head + "hi");
  pump();
  auto [text, closed] = received(c);
  EXPECT_EQ(text.rfind("HTTP/1.1 500", 0), 0u) << text;
  EXPECT_EQ(files->spaceOf(kA)->seq, 0);
}

TEST_F(FilesHttp, FifthReaderIsToldToComeBack) {
  // Pages far larger than what the sockets buffer, so that answers to
  // clients who do not read stay in progress.
  files->stop();
  config.maxOp = 6'000'000;
  files = std::make_unique<Files>(loop, config, store(), nullptr, realFileIo(), worker);
  loop.run([&] { files->start(); });
  auto s = files->spaceOf(kA);
  ASSERT_EQ(
      files->log().appendLine(s, {member.id(), member.keyHex()}, std::string(6'000'000, 'x'), std::nullopt).status,
      200);
  const std::string get =
      "GET /files/" + kA + "/log HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo " + kToken + "\r\n\r\n";
  std::vector<tcp::socket> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(connect(4096));
    send(readers.back(), get);
    pump(2);
  }
  tcp::socket fifth = connect();
  send(fifth, get);
  pump();
  auto text = received(fifth).first;
  EXPECT_EQ(text.rfind("HTTP/1.1 503", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("Retry-After: 2\r\n"), std::string::npos);
  EXPECT_NE(text.find("{\"err\":\"Busy. Try again in a moment.\"}"), std::string::npos);
  // Once a reader goes away its count is given back.
  readers[0].close();
  pump();
  tcp::socket sixth = connect(4096);
  send(sixth, get);
  pump();
  EXPECT_EQ(received(sixth).first.rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(FilesHttp, NewSpaceOverAFolderThatDidNotLoadKeepsTheOldFilesAside) {
  const std::string kB(32, 'b');
  talvo_test::writeSpace(store(), kB, "{broken");
  talvo_test::writeText(store() / kB / "log.jsonl", "{\"s\":1}\n");
  LogCapture captured;
  files = std::make_unique<Files>(loop, config, store(), nullptr, realFileIo(), worker);
  loop.run([&] { files->start(); });
  ASSERT_FALSE(files->spaceOf(kB));
  tcp::socket c = connect();
  send(c, signedHead("PUT", "/files/" + kB, "", 0));
  pump();
  const std::string err = captured.text();
  EXPECT_EQ(received(c).first.rfind("HTTP/1.1 201", 0), 0u);
  EXPECT_NE(err.find("files: bbbbbb was kept aside as " + kB + ".bad"), std::string::npos) << err;
  EXPECT_EQ(talvo_test::readText(store() / (kB + ".bad") / "meta.json"), "{broken");
  EXPECT_EQ(talvo_test::readText(store() / (kB + ".bad") / "log.jsonl"), "{\"s\":1}\n");
  EXPECT_FALSE(fs::exists(store() / kB / "log.jsonl"));
  EXPECT_EQ(files->spaceOf(kB)->seq, 0);
}

// Many throw-away keys from one address cannot fill the replay table: that
// address gets its share and is then told to slow down, while a member
// elsewhere goes on being served. A signature that verifies is never
// answered "Bad signature." for want of room.
TEST_F(FilesHttp, ManyKeysFromOneAddressLeaveRoomForEveryoneElse) {
  files->stop();
  config.replayEntries = 80;  // 10 entries per signer, and per address
  files = std::make_unique<Files>(loop, config, store(), nullptr, realFileIo(), worker);
  loop.run([&] { files->start(); });
  std::int64_t t = kNow;
  // A signed open of the space; `from` is the client a proxy on this
  // computer forwards for.
  auto open = [&](const Member& m, const std::string& from) {
    const std::string uri = "/files/" + kA;
    auto h = m.headers("PUT", uri, ++t, "");
    tcp::socket c = connect();
    send(c, "PUT " + uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo " + kToken + "\r\nx-talvo-key: " + h.key +
                "\r\nx-talvo-sig: " + h.sig + "\r\nx-talvo-time: " + h.time + "\r\nContent-Length: 0\r\n" +
                (from.empty() ? "" : "x-forwarded-for: " + from + "\r\n") + "\r\n");
    std::string text;
    for (int turn = 0; turn < 500 && text.find("\r\n\r\n{") == std::string::npos; ++turn) {
      pump(1);
      text += received(c).first;
    }
    return text.substr(0, text.find("\r\n")) + " " + text.substr(text.find("\r\n\r\n") + 4);
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string slow = "HTTP/1.1 429 Too Many Requests {\"err\":\"Slow down.\"}";
  std::map<std::string, int> flood;
  for (int key = 0; key < 12; ++key) {
    const Member m(static_cast<std::uint8_t>(100 + key));
    for (int i = 0; i < 10; ++i) ++flood[open(m, "10.9.9.9").substr(0, ok.size())];
  }
  EXPECT_EQ(flood[ok], 10);
  EXPECT_EQ(flood.size(), 2u);
  EXPECT_EQ(open(Member(99), "10.9.9.9"), slow);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(open(member, "").substr(0, ok.size()), ok) << i;
  EXPECT_EQ(open(Member(98), "10.8.8.8").substr(0, ok.size()), ok);
  // A minute on, the flood is still held to its share, and the member served.
  loop.advance(60'000);
  EXPECT_EQ(open(Member(97), "10.9.9.9"), slow);
  EXPECT_EQ(open(member, "").substr(0, ok.size()), ok);
}

// A start that cannot note in "replay.json" that it runs takes nothing
// signed until it can: were it killed, the next start would trust the older
// table there and take this run's requests a second time.
TEST_F(FilesHttp, NothingSignedIsTakenUntilTheStoreIsMarkedRunning) {
  files->stop();  // a clean stop: the table is on disk
  talvo_test::FaultyFileIo io;
  io.onlyFor(Files::kReplayFile);
  io.failOpens(ENOSPC);
  files = std::make_unique<Files>(loop, config, store(), nullptr, io, worker);
  loop.run([&] { files->start(); });
  auto answer = [&](const std::string& request) {
    tcp::socket c = connect();
    send(c, request);
    std::string text;
    for (int turn = 0; turn < 500 && text.find("\r\n\r\n{") == std::string::npos; ++turn) {
      pump(1);
      text += received(c).first;
    }
    return text.substr(0, text.find("\r\n"));
  };
  const std::string uri = "/files/" + kA;
  EXPECT_EQ(answer(signedHead("PUT", uri, "", 0, kNow + 1)), "HTTP/1.1 503 Service Unavailable");
  // Room again: the next signed request marks the store running first.
  io.heal();
  const std::string second = signedHead("PUT", uri, "", 0, kNow + 2);
  EXPECT_EQ(answer(second), "HTTP/1.1 200 OK");
  EXPECT_EQ(talvo_test::readText(store() / Files::kReplayFile), Files::kReplayRunning);
  // Killed: no stop, so the table is lost; the same request again, after a
  // restart that took a second, is refused.
  files.reset();
  loop.advance(1'000);
  files = std::make_unique<Files>(loop, config, store(), nullptr, realFileIo(), worker);
  loop.run([&] { files->start(); });
  EXPECT_EQ(answer(second), "HTTP/1.1 401 Unauthorized");
}

}  // namespace
}  // namespace talvo_relay
