// Uploads behind a real socket on a virtual clock: the checks on making one,
// what every way a piece can fail leaves on disk, metering, and reads of
// placed uploads. The end-to-end cases with outside clients are in
// tests/interop/uploads_test.py.

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/files/byte_range.h"
#include "talvo_relay/files/files.h"
#include "talvo_relay/files/files_test_util.h"
#include "talvo_relay/http/http_exchange.h"
#include "talvo_relay/http/socket_test_util.h"
#include "talvo_relay/traffic/traffic_test_util.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/base/log.h"
#include "talvo_relay/base/manual_loop.h"
#include "tests/util/faulty_file_io_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using files_detail::byteRange;
using files_detail::ByteRange;
using talvo_test::Member;
using talvo_test::TempDir;

constexpr std::int64_t kNow = 1'773'144'000'000;
const std::string kA(32, 'a');
const std::string kToken(64, '5');

TEST(ByteRanges, OneRangeOfAFiftyByteFile) {
  struct Case {
    const char* header;
    std::optional<ByteRange> want;
  };
  const Case cases[] = {
      {"bytes=0-0", ByteRange{0, 0}},
      {"bytes=10-1000", ByteRange{10, 49}},
      {"bytes=-100", ByteRange{0, 49}},
      {"bytes=-1", ByteRange{49, 49}},
      {"bytes=49-", ByteRange{49, 49}},
      {"  bytes=0-49\t", ByteRange{0, 49}},
      {"bytes=-0", std::nullopt},
      {"bytes=50-", std::nullopt},
      {"bytes=5-2", std::nullopt},
      {"bytes=0-1,5-6", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=a-1", std::nullopt},
      {"bytes=+1-2", std::nullopt},
      {"bytes = 1-2", std::nullopt},
      {"Bytes=1-2", std::nullopt},
      {"bytes=1-2-3", std::nullopt},
      {"bytes=99999999999999999999-", std::nullopt},
      {"bytes=0-99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(byteRange(c.header, 50), c.want) << c.header;
}

class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    config.maxPiece = 1 << 20;
    const std::string meta = R"({"v":1,"h":")" + files_detail::tokenHashOf(kToken) +
                             R"(","o":"","by":"x","c":1,"d":"2026-03-10","seq":0,"blobs":[]})";
    talvo_test::writeSpace(store(), kA, meta);
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen();
    accept();
    restart();
  }
  void TearDown() override {
    boost::system::error_code ec;
    acceptor.close(ec);
    pump();
  }

  void restart(Traffic* traffic = nullptr) {
    if (files) files->stop();
    files = std::make_unique<Files>(loop, config, store(), traffic, io, worker);
    loop.run([&] { files->start(); });
  }

  fs::path store() const { return dir.path() / "files"; }
  fs::path part(const std::string& id) const { return store() / kA / "blobs" / (id + ".part"); }
  std::int64_t partSize(const std::string& id) const { return static_cast<std::int64_t>(fs::file_size(part(id))); }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto conn = std::make_shared<HttpConnection>(loop, std::move(s),
                                                   [this](std::shared_ptr<HttpExchange> ex) { files->handle(ex); });
      conn->start();
      accept();
    });
  }

  void pump(int turns = 5) {
    for (int i = 0; i < turns; ++i) {
      loop.runFor(20);
      loop.advance(0);  // timers due now (the meter's zero waits)
    }
  }

  tcp::socket connect() {
    tcp::socket s(clientIo);
    s.connect(acceptor.local_endpoint());
    return s;
  }

  static void send(tcp::socket& s, const std::string& bytes) { talvo_test::sendAll(s, bytes); }

  static std::pair<std::string, bool> received(tcp::socket& s) { return talvo_test::receivedSoFar(s); }

  // A signed request's head; `hashed` adds the body's hash header.
  std::string head(const std::string& method, const std::string& uri, const std::string& body, bool hashed = false,
                   const std::string& extra = "") {
    auto h = member.headers(method, uri, loop.nowMs() + ++skew, body);
    std::string out = method + " " + uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo " + kToken +
                      "\r\nx-talvo-key: " + h.key + "\r\nx-talvo-sig: " + h.sig + "\r\nx-talvo-time: " + h.time +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra;
    if (hashed) out += "x-talvo-body-sha256: " + hexOf(sha256(viewOf(body))) + "\r\n";
    return out + "\r\n";
  }

  // One whole request; the status and the answer's body.
  std::pair<int, std::string> request(const std::string& method, const std::string& uri, const std::string& body,
                                      bool hashed = false) {
    tcp::socket c = connect();
    send(c, head(method, uri, body, hashed) + body);
    // Until the whole answer is in (a finish waits for the disk on the
    // store's worker thread).
    std::string text;
    for (int turn = 0; turn < 500; ++turn) {
      pump(1);
      auto [more, closed] = received(c);
      text += more;
      const auto end = text.find("\r\n\r\n");
      const auto length = text.find("Content-Length: ");
      if (closed || (end != std::string::npos && length != std::string::npos &&
                     text.size() >= end + 4 + std::stoul(text.substr(length + 16))))
        break;
    }
    if (text.size() < 12) return {0, text};
    auto bodyAt = text.find("\r\n\r\n");
    return {std::stoi(text.substr(9, 3)), bodyAt == std::string::npos ? "" : text.substr(bodyAt + 4)};
  }

  std::string make(std::int64_t size) {
    auto [status, body] = request("POST", "/files/" + kA + "/blobs", Json{{"size", size}}.dump());
    EXPECT_EQ(status, 201) << body;
    return Json::parse(body).value("id", "");
  }

  std::string pieceUri(const std::string& id, std::int64_t offset) {
    return "/files/" + kA + "/blobs/" + id + "?offset=" + std::to_string(offset);
  }

  files_detail::Blob& blob(const std::string& id) { return *files->spaceOf(kA)->blob(id); }

  TempDir dir;
  ManualLoop loop{kNow};
  Worker worker;
  FilesConfig config = FilesConfig::forBudget(1'000'000'000);
  // A healthy disk until a test arms a fault.
  talvo_test::FaultyFileIo io;
  std::unique_ptr<Files> files;
  tcp::acceptor acceptor{loop.executor()};
  asio::io_context clientIo;
  Member member{9};
  std::int64_t skew = 0;
};

TEST_F(Uploads, MakingReservesTheWholeSizeAndChecksInOrder) {
  config.filesPerSpace = 2;
  config.inFlightPerAddress = 1'000;
  config.serverBytes = 2'000;
  config.quota = 1'500;
  restart();
  const std::string uri = "/files/" + kA + "/blobs";
  const std::int64_t before = files->totalBytes();
  make(600);
  EXPECT_EQ(files->spaceOf(kA)->used, 600);
  EXPECT_EQ(files->totalBytes(), before + 600);
  EXPECT_EQ(files->uploads().promisedTo("127.0.0.1"), 600);
  EXPECT_EQ(
      request("POST", uri, R"({"size":401})"),
      (std::pair<int, std::string>{429, R"({"err":"Too many files on their way from here. Finish those first."})"}));
  make(400);
  EXPECT_EQ(request("POST", uri, R"({"size":16})").second, R"({"err":"This space holds as many files as it can."})");
  EXPECT_EQ(request("POST", uri, R"({"size":501})").second, R"({"err":"This space is full."})");
  config.quota = 10'000;
  restart();
  EXPECT_EQ(request("POST", uri, R"({"size":1001})").second, R"({"err":"The files server is full."})");
  EXPECT_EQ(request("POST", uri, R"({"size":16.0,"pre":1})").first, 507);  // fits, but the space holds 2
  // After a load the addresses are forgotten: nothing is on its way from here.
  EXPECT_EQ(files->uploads().promisedTo("127.0.0.1"), 0);
}

// A size that is no whole number of bytes is no size, whatever its value.
TEST_F(Uploads, MakingNeedsAWholeSize) {
  const std::string uri = "/files/" + kA + "/blobs";
  const std::pair<const char*, const char*> cases[] = {
      {R"({"size":1.5})", R"({"err":"No size."})"},
      {R"({"size":100.5})", R"({"err":"No size."})"},
      {R"({"size":1e300})", R"({"err":"No size."})"},
      {R"({"size":9223372036854775808})", R"({"err":"No size."})"},
      {R"({"size":"100"})", R"({"err":"No size."})"},
      {R"({"size":true})", R"({"err":"No size."})"},
      {R"([100])", R"({"err":"No size."})"},
      {R"({"size":15})", R"({"err":"Too small."})"},
      {R"({"size":-1e2})", R"({"err":"Too small."})"},
  };
  for (const auto& [body, answer] : cases) {
    EXPECT_EQ(request("POST", uri, body), (std::pair<int, std::string>{400, answer})) << body;
  }
  // A whole number written with a fraction part is still one.
  auto [status, body] = request("POST", uri, R"({"size":1e2})");
  EXPECT_EQ(status, 201) << body;
  EXPECT_EQ(blob(Json::parse(body).value("id", "")).size, 100);
}

TEST_F(Uploads, MakingHeedsTheTrafficMeter) {
  talvo_test::PinnedZone zone{"UTC"};
  config.quota = config.serverBytes = config.maxFile = 100'000'000'000;
  auto limits = [](std::int64_t month) {
    return *HostLimits::fromJson(
        {{"v", 1}, {"disk", 1'000'000'000}, {"up", 0}, {"down", 0}, {"month", month}, {"resetDay", 1}});
  };
  Traffic traffic(loop, std::nullopt, limits(0), std::nullopt, talvo_relay::realFileIo());
  restart(&traffic);
  const std::string uri = "/files/" + kA + "/blobs";
  EXPECT_EQ(request("POST", uri, R"({"size":1000000001})").second,
            R"({"err":"This circle's share of the relay is full."})");
  const std::string id = make(1'000);
  // The piece's bytes are counted as received, and under files.
  const std::string bytes(600, 'q');
  EXPECT_EQ(request("PUT", pieceUri(id, 0), bytes, true).first, 200);
  EXPECT_EQ(traffic.kinds()[TrafficKind::files], 600);
  EXPECT_EQ(traffic.usage().down, 600);
  traffic.setLimits(limits(500));
  EXPECT_TRUE(traffic.capped());
  EXPECT_EQ(request("POST", uri, R"({"size":16})").second, R"({"err":"This relay has passed its month's traffic."})");
  traffic.setLimits(limits(0));
  // Reads are counted as sent.
  const std::string rest(400, 'r');
  EXPECT_EQ(request("PUT", pieceUri(id, 600), rest, true).first, 200);
  EXPECT_EQ(request("POST", "/files/" + kA + "/blobs/" + id + "/done", "").first, 200);
  auto [status, body] = request("GET", "/files/" + kA + "/blobs/" + id, "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, bytes + rest);
  EXPECT_EQ(traffic.usage().up, 1'000);
  EXPECT_EQ(traffic.kinds()[TrafficKind::files], 2'000);
}

// Every way a piece can end without being accepted leaves the ".part" file
// and `have` where the piece began, and lets the next piece in.
TEST_F(Uploads, EveryFailedPieceIsCutBack) {
  const std::string id = make(4'000);
  const std::string first(1'000, 'a');
  ASSERT_EQ(request("PUT", pieceUri(id, 0), first, true).first, 200);
  const std::string piece(1'000, 'b');

  // A cut connection.
  {
    tcp::socket c = connect();
    send(c, head("PUT", pieceUri(id, 1'000), piece, true) + piece.substr(0, 600));
    pump();
    EXPECT_EQ(partSize(id), 1'600);  // written as it comes
    EXPECT_TRUE(blob(id).busy);
    c.close();
    pump();
  }
  EXPECT_EQ(partSize(id), 1'000);
  EXPECT_FALSE(blob(id).busy);
  EXPECT_EQ(blob(id).have, 1'000);

  // A silence of 30 seconds.
  {
    tcp::socket c = connect();
    send(c, head("PUT", pieceUri(id, 1'000), piece, true) + piece.substr(0, 600));
    pump();
    loop.advance(30'000);
    pump();
    auto [text, closed] = received(c);
    EXPECT_EQ(text.rfind("HTTP/1.1 408", 0), 0u) << text;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(partSize(id), 1'000);
  EXPECT_FALSE(blob(id).busy);

  // Bytes that are not what the hash said.
  {
    tcp::socket c = connect();
    std::string wrong = piece;
    wrong[999] = 'c';
    send(c, head("PUT", pieceUri(id, 1'000), piece, true) + wrong);
    pump();
    EXPECT_NE(received(c).first.find("{\"err\":\"The body isn't what its hash said.\"}"), std::string::npos);
  }
  EXPECT_EQ(partSize(id), 1'000);

  // The store stopping mid-piece; the part file holds what was accepted when
  // the store loads again.
  {
    tcp::socket c = connect();
    send(c, head("PUT", pieceUri(id, 1'000), piece, true) + piece.substr(0, 600));
    pump();
    EXPECT_EQ(partSize(id), 1'600);
    loop.run([&] { files->stop(); });
    send(c, piece.substr(600));
    pump();
    EXPECT_TRUE(received(c).second);
  }
  EXPECT_EQ(partSize(id), 1'000);
  restart();
  EXPECT_EQ(blob(id).have, 1'000);
  EXPECT_EQ(request("PUT", pieceUri(id, 1'000), piece, true), (std::pair<int, std::string>{200, R"({"have":2000})"}));
  EXPECT_EQ(partSize(id), 2'000);
}

TEST_F(Uploads, RemovedWhileAPieceComesIn) {
  const std::string id = make(4'000);
  const std::string piece(1'000, 'b');
  tcp::socket c = connect();
  send(c, head("PUT", pieceUri(id, 0), piece, true) + piece.substr(0, 600));
  pump();
  const std::int64_t total = files->totalBytes();
  EXPECT_EQ(request("DELETE", "/files/" + kA + "/blobs/" + id, "").first, 200);
  EXPECT_EQ(files->totalBytes(), total - 4'000);
  EXPECT_FALSE(fs::exists(part(id)));
  send(c, piece.substr(600));
  // The rest is hashed on the worker first: wait for the answer itself.
  std::string text;
  loop.waitUntil([&] {
    text += received(c).first;
    return text.find("\r\n\r\n{") != std::string::npos;
  });
  EXPECT_EQ(text.rfind("HTTP/1.1 404", 0), 0u) << text;
  EXPECT_NE(text.find("{\"err\":\"No such file.\"}"), std::string::npos);
  EXPECT_EQ(files->spaceOf(kA)->used, 0);
}

TEST_F(Uploads, PieceLimits) {
  const std::string id = make(3 << 20);
  // Content-Length above the largest piece: refused before any byte is read.
  tcp::socket c = connect();
  send(c, head("PUT", pieceUri(id, 0), std::string((1 << 20) + 1, 'x')));
  pump();
  EXPECT_NE(received(c).first.find("{\"err\":\"A piece is at most 1048576 bytes.\"}"), std::string::npos);
  // A chunked piece that passes the limit is cut off and refused.
  tcp::socket d = connect();
  std::string h = head("PUT", pieceUri(id, 0), "");
  h.replace(h.find("Content-Length: 0\r\n"), 19, "Transfer-Encoding: chunked\r\n");
  send(d, h);
  const std::string block(64 * 1024, 'z');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", block.size());
  for (int i = 0; i < 17; ++i) {
    boost::system::error_code ec;
    asio::write(d, asio::buffer(std::string(size) + block + "\r\n"), ec);
    pump(1);
  }
  pump();
  auto text = received(d).first;
  EXPECT_EQ(text.rfind("HTTP/1.1 413", 0), 0u) << text;
  EXPECT_NE(text.find("More than the file was said to be."), std::string::npos);
  EXPECT_EQ(partSize(id), 0);
  EXPECT_EQ(blob(id).have, 0);
  EXPECT_FALSE(blob(id).busy);
}

TEST_F(Uploads, PlacedUploadsAreReadChunkByChunk) {
  // Two chunks held here and one that is not: 2.5 MiB in all.
  const std::int64_t size = 2 * files_detail::kChunkBytes + files_detail::kChunkBytes / 2;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 1000);
  std::vector<std::string> hashes;
  fs::create_directories(store() / kA / "chunks");
  for (std::int64_t at = 0; at < size; at += files_detail::kChunkBytes) {
    std::string chunk = bytes.substr(static_cast<std::size_t>(at), files_detail::kChunkBytes);
    hashes.push_back(hexOf(sha256(viewOf(chunk))));
    if (hashes.size() < 3) talvo_test::writeText(store() / kA / "chunks" / hashes.back(), chunk);
  }
  const std::string blobId(32, 'b');
  const std::string meta = R"({"v":1,"h":")" + files_detail::tokenHashOf(kToken) +
                           R"(","o":"","by":"x","c":1,"d":"2026-03-10","seq":0,"cr":"circle","blobs":[{"id":")" +
                           blobId + R"(","by":"u","z":)" + std::to_string(size) + R"(,"h":)" + std::to_string(size) +
                           R"(,"done":1,"at":1,"pl":[{"h":")" + hashes[0] + R"(","r":[""]},{"h":")" + hashes[1] +
                           R"(","r":["wss://elsewhere",""]},{"h":")" + hashes[2] + R"(","r":[""]}]}]})";
  files->stop();
  files.reset();
  talvo_test::writeText(store() / kA / "meta.json", meta);
  restart();
  const std::string uri = "/files/" + kA + "/blobs/" + blobId;
  auto get = [&](const std::string& range) {
    tcp::socket c = connect();
    send(c, "GET " + uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: Talvo " + kToken + "\r\n" +
                (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n");
    std::string text;
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
      pump(1);
      auto [more, end] = received(c);
      text += more;
      closed = end;
    }
    return std::pair{text, closed};
  };
  // Across the first two chunks.
  auto [text, closed] = get("bytes=1048000-1049000");
  EXPECT_EQ(text.rfind("HTTP/1.1 206", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("Content-Range: bytes 1048000-1049000/" + std::to_string(size)), std::string::npos);
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), bytes.substr(1'048'000, 1'001));
  // Starting in the chunk that is not here: 503.
  auto [missing, _] = get("bytes=-10");
  EXPECT_EQ(missing.rfind("HTTP/1.1 503", 0), 0u) << missing.substr(0, 200);
  EXPECT_NE(missing.find("none of them can be reached now."), std::string::npos);
  // Running into it: the answer breaks off.
  auto [whole, wholeClosed] = get("");
  EXPECT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(wholeClosed);
  EXPECT_LT(whole.size() - whole.find("\r\n\r\n") - 4, static_cast<std::size_t>(size));
  // No traffic is metered on this path, and nothing was counted here.
  EXPECT_EQ(files->spaceOf(kA)->used, size);
}

// A piece written while the disk fails is refused (500), and the ".part"
// file and `have` stay where the piece began; the same piece is taken once
// the disk is healthy again.
TEST_F(Uploads, APieceWrittenWhileTheDiskFails) {
  struct Case {
    const char* what;
    std::function<void(talvo_test::FaultyFileIo&)> arm;
    int status;
  };
  const Case cases[] = {
      {"ENOSPC on the write", [](auto& d) { d.failWrite(1); }, 500},
      {"EIO on the write", [](auto& d) { d.failWrite(1, EIO); }, 500},
      {"a disk that fills part-way", [](auto& d) { d.setBudget(300); }, 500},
      {"no room to open the file", [](auto& d) { d.failOpens(ENOSPC); }, 500},
      {"short writes", [](auto& d) { d.capWrites(64); }, 200},
  };
  for (const auto& c : cases) {
    const std::string id = make(2'000);
    const std::string first(1'000, 'a'), piece(1'000, 'b');
    ASSERT_EQ(request("PUT", pieceUri(id, 0), first, true).first, 200) << c.what;
    io.onlyFor(".part");
    c.arm(io);
    EXPECT_EQ(request("PUT", pieceUri(id, 1'000), piece, true).first, c.status) << c.what;
    io.heal();
    io.onlyFor("");
    EXPECT_FALSE(blob(id).busy) << c.what;
    if (c.status != 200) {
      EXPECT_EQ(blob(id).have, 1'000) << c.what;
      EXPECT_EQ(talvo_test::readText(part(id)), first) << c.what;
      EXPECT_EQ(request("PUT", pieceUri(id, 1'000), piece, true).first, 200) << c.what;
    }
    EXPECT_EQ(talvo_test::readText(part(id)), first + piece) << c.what;
    EXPECT_EQ(request("POST", "/files/" + kA + "/blobs/" + id + "/done", "").first, 200) << c.what;
    EXPECT_EQ(request("GET", "/files/" + kA + "/blobs/" + id, "").second, first + piece) << c.what;
  }
}

// A finish whose flush to disk or rename fails is refused (500); the upload
// is not served until a later finish succeeds.
TEST_F(Uploads, AFinishWhileTheDiskFails) {
  struct Case {
    const char* what;
    std::function<void(talvo_test::FaultyFileIo&)> arm;
  };
  const Case cases[] = {
      {"EIO on the flush", [](auto& d) { d.failSyncs(EIO); }},
      {"a rename that fails", [](auto& d) { d.failRenames(EIO); }},
  };
  for (const auto& c : cases) {
    const std::string id = make(1'000);
    const std::string bytes(1'000, 'z');
    ASSERT_EQ(request("PUT", pieceUri(id, 0), bytes, true).first, 200) << c.what;
    io.onlyFor(".part");
    c.arm(io);
    const std::string done = "/files/" + kA + "/blobs/" + id + "/done";
    EXPECT_EQ(request("POST", done, "").first, 500) << c.what;
    EXPECT_FALSE(blob(id).done) << c.what;
    EXPECT_FALSE(blob(id).busy) << c.what;
    EXPECT_EQ(request("GET", "/files/" + kA + "/blobs/" + id, "").first, 409) << c.what;
    io.heal();
    io.onlyFor("");
    EXPECT_EQ(request("POST", done, "").first, 200) << c.what;
    EXPECT_EQ(request("GET", "/files/" + kA + "/blobs/" + id, "").second, bytes) << c.what;
  }
}

// Pieces ask the disk to start writing them as they come (here every 1,000
// bytes), on a descriptor of their own; the finish still flushes the file
// before it takes its name, and the bytes read back whole.
TEST_F(Uploads, PiecesAreWrittenBackAsTheyCome) {
  config.writebackEvery = 1'000;
  restart();
  const std::string id = make(3'000);
  std::string bytes;
  for (int i = 0; i < 3'000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(request("PUT", pieceUri(id, 0), bytes.substr(0, 1'500), true).first, 200);
  ASSERT_EQ(request("PUT", pieceUri(id, 1'500), bytes.substr(1'500), true).first, 200);
  const int syncsBefore = io.syncCalls();
  ASSERT_EQ(request("POST", "/files/" + kA + "/blobs/" + id + "/done", "").first, 200);
  // The finish's flush runs after the writebacks queued before it.
  EXPECT_GE(io.writebackCalls(), 2);
  EXPECT_GT(io.syncCalls(), syncsBefore);
  EXPECT_EQ(request("GET", "/files/" + kA + "/blobs/" + id, "").second, bytes);
}

// The space's record "meta.json" cannot be written. A change the record
// must hold is answered 2xx only once it is on disk; otherwise 507, with the
// change undone, and the same request goes through once the disk heals.
TEST_F(Uploads, AChangeTheRecordCannotKeepIsRefusedAndUndone) {
  const std::string finished = make(1'000);
  const std::string bytes(1'000, 'f');
  ASSERT_EQ(request("PUT", pieceUri(finished, 0), bytes, true).first, 200);
  const std::string newSpace = "0123456789abcdef0123456789abcdef";
  const std::string owner = Json{{"owner", member.keyHex()}}.dump();

  struct Case {
    const char* what;
    std::function<std::pair<int, std::string>()> send;
    int done;  // the status once the disk heals
    std::function<void()> undone;
  };
  const Case cases[] = {
      {"finish", [&] { return request("POST", "/files/" + kA + "/blobs/" + finished + "/done", ""); }, 200,
       [&] {
         EXPECT_FALSE(blob(finished).done);
         EXPECT_TRUE(fs::exists(part(finished)));
         EXPECT_EQ(request("GET", "/files/" + kA + "/blobs/" + finished, "").first, 409);
       }},
      {"make", [&] { return request("POST", "/files/" + kA + "/blobs", Json{{"size", 500}}.dump()); }, 201,
       [&] { EXPECT_EQ(files->spaceOf(kA)->blobs.size(), 1u); }},
      {"create a space", [&] { return request("PUT", "/files/" + newSpace, ""); }, 201,
       [&] {
         EXPECT_FALSE(files->spaceOf(newSpace));
         EXPECT_FALSE(fs::exists(store() / newSpace));
       }},
      {"claim the owner", [&] { return request("PUT", "/files/" + kA, owner); }, 200,
       [&] { EXPECT_EQ(files->spaceOf(kA)->owner, ""); }},
  };
  for (const Case& c : cases) {
    io.onlyFor("meta.json");
    io.failSyncs(EIO);
    LogCapture log;
    auto [status, body] = c.send();
    EXPECT_EQ(status, 507) << c.what << ": " << body;
    EXPECT_EQ(Json::parse(body, nullptr, false).value("err", ""),
              "Not kept: the relay could not write to its disk. Try again later.")
        << c.what;
    EXPECT_EQ(log.count("meta.json could not be written: Input/output error"), 1u) << c.what;
    c.undone();
    io.heal();
    io.onlyFor("");
    EXPECT_EQ(c.send().first, c.done) << c.what;
  }

  // What was answered is what a restart finds.
  files.reset();
  restart();
  EXPECT_TRUE(blob(finished).done);
  EXPECT_EQ(request("GET", "/files/" + kA + "/blobs/" + finished, "").first, 200);
  EXPECT_EQ(files->spaceOf(kA)->blobs.size(), 2u);
  EXPECT_EQ(files->spaceOf(kA)->owner, member.keyHex());
  EXPECT_TRUE(files->spaceOf(newSpace));
}

// A removal lets the file go before the record is written: on a full disk
// only the freed space lets the record be written at all. Should the record
// still fail, the file is gone all the same, and the record that names it
// loads without it.
TEST_F(Uploads, RemovalFreesTheDiskBeforeTheRecord) {
  const std::string big = make(30'000);
  ASSERT_EQ(request("PUT", pieceUri(big, 0), std::string(30'000, 'f'), true).first, 200);
  ASSERT_EQ(request("POST", "/files/" + kA + "/blobs/" + big + "/done", "").first, 200);
  const std::string small = make(5'000);
  ASSERT_EQ(request("PUT", pieceUri(small, 0), std::string(5'000, 's'), true).first, 200);
  ASSERT_EQ(request("POST", "/files/" + kA + "/blobs/" + small + "/done", "").first, 200);
  const std::int64_t total = files->totalBytes();

  io.setBudget(0, true);  // full: writes get only what removals give back
  auto [status, body] = request("DELETE", "/files/" + kA + "/blobs/" + big, "");
  EXPECT_EQ(status, 200) << body;
  EXPECT_FALSE(fs::exists(store() / kA / "blobs" / big));
  EXPECT_EQ(request("GET", "/files/" + kA + "/blobs/" + big, "").first, 404);
  EXPECT_EQ(files->totalBytes(), total - 30'000);
  io.heal();

  io.onlyFor("meta.json");
  io.failSyncs(EIO);
  EXPECT_EQ(request("DELETE", "/files/" + kA + "/blobs/" + small, "").first, 200);
  EXPECT_FALSE(fs::exists(store() / kA / "blobs" / small));
  io.heal();
  io.onlyFor("");
  EXPECT_NE(talvo_test::readText(store() / kA / "meta.json").find(small), std::string::npos);

  files.reset();
  restart();
  EXPECT_TRUE(files->spaceOf(kA)->blobs.empty());
  EXPECT_EQ(files->spaceOf(kA)->used, 0);
  EXPECT_EQ(request("GET", "/files/" + kA + "/blobs/" + small, "").first, 404);
}

}  // namespace
}  // namespace talvo_relay
