// Uploads and downloads through the file store on loopback, beside nginx
// serving PUT and GET of the same files in the same run. One client, then 8
// at once; each client moves a 128 MiB file. The relay takes it in 8 MiB
// signed pieces, each hashed as it streams to disk; nginx takes each file in
// one PUT (its best case). nginx runs with one worker, as the relay runs on
// one loop, and its defaults otherwise (sendfile off); scripts/bench installs
// it. Without /usr/sbin/nginx the references are skipped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "talvo_relay/crypto/base64.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/p256.h"
#include "talvo_relay/crypto/sha256.h"
#include "talvo_relay/files/files.h"
#include "talvo_relay/http/http_exchange.h"
#include "talvo_relay/files/signed_request.h"
#include "talvo_relay/base/loop_asio.h"

// Times whole-file uploads and downloads against two servers and prints how they compare. main
// first builds the servers, which starts the relay on a thread of this process and nginx as a
// child process, and stores eight files in each for the download runs. Every benchmark then starts
// one thread per client, and each client opens its own blocking connection and moves one file. A
// failure in a client is thrown as an exception, carried back to the benchmark's thread and thrown
// again there. The servers are reached through one global pointer, so they must exist before the
// first benchmark runs and outlive the last.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace talvo_relay;
using tcp = asio::ip::tcp;

constexpr std::size_t kFileBytes = 128u << 20;
// Data hashes in steps of this size and relayUpload sends in the same steps, so hash i belongs to
// offset i * kPiece. The file is 134,217,728 bytes and a piece 8,388,608, which makes exactly 16
// pieces.
constexpr std::size_t kPiece = 8u << 20;
constexpr int kMostClients = 8;

// --- the data every client sends ---

struct Data {
  std::vector<char> bytes;
  std::vector<std::string> pieceHashes;
  // The fixed seed gives the same bytes on every run. The fill works in 8-byte words and would
  // leave a shorter tail at zero, but the file size is a multiple of 8. The piece hashes are made
  // here once, so that the clients don't spend measured time on hashing the file.
  Data() : bytes(kFileBytes) {
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(&bytes[i], &v, 8);
    }
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      auto n = std::min(kPiece, bytes.size() - at);
      pieceHashes.push_back(hexOf(sha256(ByteView(reinterpret_cast<const std::uint8_t*>(&bytes[at]), n))));
    }
  }
};

// Built on the first call, which comes from the uploads in the Servers constructor, so its cost
// falls outside every measurement. Client threads share it and only read it.
const Data& data() {
  static Data d;
  return d;
}

// --- a blocking HTTP/1.1 client over one kept-alive connection ---

class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (_fd < 0 || ::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    // Turns off Nagle's algorithm: a request's head and its body go out in separate writes, and a
    // small segment could otherwise wait for an acknowledgement of the one before.
    int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(_fd); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const char* p, std::size_t n) {
    while (n > 0) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return, where SIGPIPE would end the whole benchmark.
      ssize_t w = ::send(_fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("send");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void send(const std::string& s) { send(s.data(), s.size()); }

  // One answer: its status; its body when `keep` (else only counted).
  int answer(std::string* keep = nullptr) {
    std::size_t end;
    while ((end = _buf.find("\r\n\r\n")) == std::string::npos) more();
    const std::string head = _buf.substr(0, end);
    // Drops the head and its blank line. What stays in _buf is the part of the body that arrived
    // along with the head.
    _buf.erase(0, end + 4);
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    const int status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    // Header names may come in any case, so the search runs on a lowered copy. The text searched
    // for is 17 characters with its line break and colon, and stoull skips the space after it.
    // Without the header the length stays 0 and no body is read.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoull(lower.substr(at + 17));
    // With a length of 100 and 60 bytes already buffered, got starts at 60 and the loop below
    // reads the other 40.
    std::size_t got = std::min(length, _buf.size());
    if (keep) keep->assign(_buf, 0, got);
    _buf.erase(0, got);
    std::vector<char> sink(1 << 20);
    while (got < length) {
      // Never asks for more than the rest of this body, so the next answer on the connection
      // starts at a clean boundary.
      ssize_t r = ::recv(_fd, sink.data(), std::min(sink.size(), length - got), 0);
      if (r <= 0) throw std::runtime_error("recv body");
      if (keep) keep->append(sink.data(), static_cast<std::size_t>(r));
      got += static_cast<std::size_t>(r);
    }
    return status;
  }

 private:
  void more() {
    char b[65536];
    ssize_t r = ::recv(_fd, b, sizeof b, 0);
    if (r <= 0) throw std::runtime_error("recv");
    _buf.append(b, static_cast<std::size_t>(r));
  }
  int _fd;
  std::string _buf;
};

// --- the relay's file store on a loop thread of its own ---

class Relay {
 public:
  // Everything the store needs lives as locals of the thread's function and is destroyed there
  // when the loop ends. The constructor returns only once the port is known, which is also why the
  // thread may hold the promise by reference.
  explicit Relay(const fs::path& folder) {
    std::promise<std::uint16_t> port;
    auto ready = port.get_future();
    _thread = std::thread([this, folder, &port] {
      RealLoop loop;
      Worker worker;
      FilesConfig config = FilesConfig::forBudget(1'000'000'000'000);
      Files files(loop, config, folder, nullptr, talvo_relay::realFileIo(), worker);
      tcp::acceptor acceptor(loop.executor());
      tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
      acceptor.open(at.protocol());
      acceptor.bind(at);
      acceptor.listen();
      // Weak pointers, so that the set doesn't keep a closed connection alive. owner_less orders
      // them by their control block, which stays the same after the object has gone.
      std::set<std::weak_ptr<HttpConnection>, std::owner_less<std::weak_ptr<HttpConnection>>> conns;
      // Each accepted connection arms the next accept. An error, such as the one from closing the
      // acceptor, ends the chain.
      std::function<void()> accept = [&] {
        acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
          if (ec) return;
          auto c = std::make_shared<HttpConnection>(loop, std::move(s),
                                                    [&](std::shared_ptr<HttpExchange> ex) { files.handle(ex); });
          conns.insert(c);
          c->start();
          accept();
        });
      };
      loop.run([&] { files.start(); });
      accept();
      // Set before the port is handed over, so the destructor finds it filled. It posts the work
      // to the loop, because the store, the acceptor and the set of connections are used on that
      // thread.
      _stop = [&] {
        asio::post(loop.executor(), [&] {
          files.stop();
          boost::system::error_code ec;
          acceptor.close(ec);
          for (auto& w : conns)
            if (auto c = w.lock()) c->close();
          loop.stop();
        });
      };
      // The acceptor is already listening, so a client that connects before the loop runs waits in
      // the kernel's queue.
      port.set_value(acceptor.local_endpoint().port());
      loop.runLoop();
    });
    _port = ready.get();
  }
  ~Relay() {
    // The captures in _stop refer to the thread's locals, so it has to be called while the loop
    // still runs, and the join comes after.
    _stop();
    _thread.join();
  }
  std::uint16_t port() const { return _port; }

 private:
  std::thread _thread;
  std::function<void()> _stop;
  std::uint16_t _port = 0;
};

// A member's key: a fresh one per upload, so that no identity passes the
// store's rate of signed requests.
struct Signer {
  // The key follows from the number alone. relayRemove relies on this: it makes the uploader's key
  // again from Upload::by.
  explicit Signer(std::uint64_t n) {
    Digest256 d = sha256(viewOf("bench signer " + std::to_string(n)));
    scalar.assign(d.begin(), d.end());
    key = P256::publicOf(scalar);
  }
  std::string headers(const std::string& method, const std::string& uri, const std::string& bodyHash) const {
    const std::int64_t t =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The same time goes into the signed words and into the x-talvo-time header, and the uri must
    // be the exact text of the request line, query included.
    const std::string words = signedWords(method, uri, t, bodyHash);
    Digest256 k = sha256(viewOf(words + "k"));
    return "x-talvo-key: " + base64Of(key) + "\r\nx-talvo-sig: " + base64Of(P256::sign(scalar, viewOf(words), k)) +
           "\r\nx-talvo-time: " + std::to_string(t) + "\r\n";
  }
  Bytes scalar, key;
};

// Atomic because parallel uploads each take a number. It starts at 1 because Servers uses 0 for
// the key that creates the space.
std::atomic<std::uint64_t> nextSigner{1};
// Signed for the requests that carry no body: creating the space, finishing an upload and removing
// one.
const std::string kEmptyHash = hexOf(sha256(ByteView()));

struct RelaySpace {
  std::string id = std::string(32, 'a');
  std::string token = std::string(64, '7');
  std::string auth() const { return "Authorization: Talvo " + token + "\r\n"; }
};

// Each line in headers must bring its own line break, since Content-Length is appended right
// behind it. The caller sends the body itself, and it must be exactly length bytes.
std::string request(const std::string& method, const std::string& uri, const std::string& headers, std::size_t length) {
  return method + " " + uri + " HTTP/1.1\r\nHost: b\r\n" + headers + "Content-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Makes an upload, sends it piece by piece and finishes it; its id.
// A finished upload: the file's id, and the number of the member who added it.
struct Upload {
  std::string id;
  std::uint64_t by = 0;
};

// One connection and one key serve the whole upload, and each request waits for its answer before
// the next goes out. The first answer gives the id that all later addresses need. Any unexpected
// status throws with the server's answer in the message.
Upload relayUpload(std::uint16_t port, const RelaySpace& space) {
  const Data& d = data();
  const std::uint64_t by = nextSigner++;
  Signer who(by);
  Conn c(port);
  const std::string made = nlohmann::json{{"size", d.bytes.size()}}.dump();
  std::string uri = "/files/" + space.id + "/blobs";
  c.send(request("POST", uri, space.auth() + who.headers("POST", uri, hexOf(sha256(viewOf(made)))), made.size()) +
         made);
  std::string body;
  if (c.answer(&body) != 201) throw std::runtime_error("make: " + body);
  const std::string id = nlohmann::json::parse(body)["id"];
  for (std::size_t i = 0, at = 0; at < d.bytes.size(); ++i, at += kPiece) {
    const std::size_t n = std::min(kPiece, d.bytes.size() - at);
    // The offset is part of the signed uri. Piece 3, for example, goes to offset 25165824.
    uri = "/files/" + space.id + "/blobs/" + id + "?offset=" + std::to_string(at);
    c.send(request(
        "PUT", uri,
        space.auth() + "x-talvo-body-sha256: " + d.pieceHashes[i] + "\r\n" + who.headers("PUT", uri, d.pieceHashes[i]),
        n));
    c.send(&d.bytes[at], n);
    if (c.answer(&body) != 200) throw std::runtime_error("piece: " + body);
  }
  uri = "/files/" + space.id + "/blobs/" + id + "/done";
  c.send(request("POST", uri, space.auth() + who.headers("POST", uri, kEmptyHash), 0));
  if (c.answer(&body) != 200) throw std::runtime_error("done: " + body);
  return {id, by};
}

// Removed by whoever added it: a run's uploads must not pile up on disk and
// slow the runs after it.
void relayRemove(std::uint16_t port, const RelaySpace& space, const Upload& upload) {
  Signer who(upload.by);
  Conn c(port);
  const std::string uri = "/files/" + space.id + "/blobs/" + upload.id;
  c.send(request("DELETE", uri, space.auth() + who.headers("DELETE", uri, kEmptyHash), 0));
  std::string body;
  if (c.answer(&body) != 200) throw std::runtime_error("remove: " + body);
}

// The body is read to its end but not kept, so the time covers the transfer and not the storing of
// 128 MiB in the client. Connecting is part of the measured time.
void download(std::uint16_t port, const std::string& uri, const std::string& headers) {
  Conn c(port);
  c.send("GET " + uri + " HTTP/1.1\r\nHost: b\r\n" + headers + "\r\n");
  if (c.answer() != 200) throw std::runtime_error("download " + uri);
}

void nginxUpload(std::uint16_t port, const std::string& name) {
  const Data& d = data();
  Conn c(port);
  c.send(request("PUT", "/" + name, "", d.bytes.size()));
  c.send(d.bytes.data(), d.bytes.size());
  const int status = c.answer();
  // nginx answers 201 for a new file and 204 when it replaces one. Both occur, because UploadNginx
  // uses the same names again in each iteration.
  if (status != 201 && status != 204) throw std::runtime_error("nginx PUT " + std::to_string(status));
}

// --- nginx on a loopback port, from a config in a folder of its own ---

class Nginx {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";

  explicit Nginx(const fs::path& dir) : _dir(dir) {
    fs::create_directories(dir / "www");
    fs::create_directories(dir / "tmp");
    _port = freePort();
    // Without a daemon or a master process, the spawned pid is the server itself, which the
    // destructor relies on. The body size limit is off because nginx's default would refuse these
    // files. The temporary folder sits beside the root, so a finished PUT can be renamed into
    // place. The stream is a temporary, closed at the end of this statement, so the config is
    // complete before nginx reads it.
    std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                      << "pid " << (dir / "nginx.pid").string() << ";\n"
                                      << "error_log " << (dir / "error.log").string() << " error;\n"
                                      << "events { worker_connections 256; }\n"
                                      << "http {\n  access_log off;\n"
                                      << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
                                      << "  client_max_body_size 0;\n"
                                      << "  server {\n    listen 127.0.0.1:" << _port << ";\n"
                                      << "    root " << (dir / "www").string() << ";\n"
                                      << "    location / { dav_methods PUT DELETE; create_full_put_path on; }\n"
                                      << "  }\n}\n";
    const std::string conf = (dir / "nginx.conf").string(), prefix = dir.string() + "/";
    std::vector<std::string> args{kProgram, "-p", prefix, "-c", conf, "-e", (dir / "error.log").string()};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&_pid, kProgram, nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("nginx did not start");
    // Tries to connect up to 200 times, 10 ms apart, so nginx gets about two seconds to start
    // listening.
    for (int i = 0; i < 200; ++i) {
      try {
        Conn probe(_port);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    throw std::runtime_error("nginx does not answer");
  }
  ~Nginx() {
    ::kill(_pid, SIGTERM);
    // Waiting reaps the child and makes sure it has ended before Servers deletes the folder it
    // writes to.
    int status = 0;
    ::waitpid(_pid, &status, 0);
  }
  std::uint16_t port() const { return _port; }
  static bool there() { return ::access(kProgram, X_OK) == 0; }

 private:
  // Binds to port 0 so that the kernel picks a port, reads the number back and closes the socket
  // for nginx to bind it.
  static std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  fs::path _dir;
  pid_t _pid = -1;
  std::uint16_t _port = 0;
};

// --- the servers, made once for the whole run ---

struct Servers {
  fs::path dir = fs::temp_directory_path() / ("bench-uploads-" + std::to_string(::getpid()));
  std::unique_ptr<Relay> relay;
  std::unique_ptr<Nginx> nginx;
  RelaySpace space;
  std::vector<std::string> relayFiles;  // one finished upload per client, to download

  // The space must exist before the uploads into it. Entry i of relayFiles and the nginx file
  // "get" + i belong to client i. The nginx pointer stays null when the program isn't installed,
  // and its benchmarks check for that.
  Servers() {
    fs::create_directories(dir);
    relay = std::make_unique<Relay>(dir / "relay");
    Signer owner(0);
    Conn c(relay->port());
    const std::string uri = "/files/" + space.id;
    c.send(request("PUT", uri, space.auth() + owner.headers("PUT", uri, kEmptyHash), 0));
    if (c.answer() != 201) throw std::runtime_error("space");
    if (Nginx::there()) nginx = std::make_unique<Nginx>(dir / "nginx");
    for (int i = 0; i < kMostClients; ++i) {
      relayFiles.push_back(relayUpload(relay->port(), space).id);
      if (nginx) nginxUpload(nginx->port(), "get" + std::to_string(i));
    }
  }
  ~Servers() {
    // Both servers stop before their folder is removed.
    nginx.reset();
    relay.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Points at a local of main. Benchmark functions receive just the state and the client count, so
// they reach the servers through this.
Servers* servers = nullptr;

// Runs each(i) on one thread per client and returns when all are done. An exception that left a
// thread's function would end the process, so each thread stores its own in a slot of its own,
// which needs no lock. If several clients fail, the one with the lowest number is reported.
template <typename F>
void inParallel(int clients, F each) {
  std::vector<std::thread> ts;
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&, i] {
      try {
        each(i);
      } catch (...) {
        errors[static_cast<std::size_t>(i)] = std::current_exception();
      }
    });
  // Join all before throwing: the threads use these locals by reference, and destroying a thread
  // that is still joinable ends the process.
  for (auto& t : ts) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

void setBytes(benchmark::State& state, int clients) {
  // Three iterations with 8 clients, for example, count as 24 files or 3,221,225,472 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * clients *
                          static_cast<std::int64_t>(kFileBytes));
}

void UploadRelay(benchmark::State& state, int clients) {
  for (auto _ : state) {
    std::vector<Upload> ids(static_cast<std::size_t>(clients));
    inParallel(clients,
               [&](int i) { ids[static_cast<std::size_t>(i)] = relayUpload(servers->relay->port(), servers->space); });
    // Removal is kept out of the measured time.
    state.PauseTiming();
    for (auto& id : ids) relayRemove(servers->relay->port(), servers->space, id);
    state.ResumeTiming();
  }
  setBytes(state, clients);
}

void UploadNginx(benchmark::State& state, int clients) {
  if (!servers->nginx) return state.SkipWithError("no nginx");
  // The names repeat, so each PUT replaces the file of the iteration before and nothing piles up
  // that would need removing.
  for (auto _ : state)
    inParallel(clients, [&](int i) { nginxUpload(servers->nginx->port(), "put" + std::to_string(i)); });
  setBytes(state, clients);
}

void DownloadRelay(benchmark::State& state, int clients) {
  // Client i reads a file of its own, so clients must not exceed kMostClients, the number of files
  // Servers prepared.
  for (auto _ : state)
    inParallel(clients, [&](int i) {
      download(servers->relay->port(),
               "/files/" + servers->space.id + "/blobs/" + servers->relayFiles[static_cast<std::size_t>(i)],
               servers->space.auth());
    });
  setBytes(state, clients);
}

void DownloadNginx(benchmark::State& state, int clients) {
  if (!servers->nginx) return state.SkipWithError("no nginx");
  for (auto _ : state)
    inParallel(clients, [&](int i) { download(servers->nginx->port(), "/get" + std::to_string(i), ""); });
  setBytes(state, clients);
}

}  // namespace

int main(int argc, char** argv) {
  Servers s;
  servers = &s;
  for (int clients : {1, kMostClients}) {
    const std::string n = std::to_string(clients);
    for (auto [name, fn] :
         {std::pair{"Upload_Relay_", &UploadRelay}, std::pair{"Upload_Nginx_", &UploadNginx},
          std::pair{"Download_Relay_", &DownloadRelay}, std::pair{"Download_Nginx_", &DownloadNginx}}) {
      // The report below builds these names again to find the times, so both must change together.
      // Real time is used because the work happens in other threads and in another process. A
      // repetition moves 1 GiB with one client (8 files) and 3 GiB with eight (3 times 8 files).
      benchmark::RegisterBenchmark((name + n).c_str(), fn, clients)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(clients == 1 ? 8 : 3)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true);
    }
  }
  talvo_bench::RatioReporter reporter;
  if (!talvo_bench::runAll(argc, argv, reporter)) return 1;
  std::printf("\nMB/s beside nginx on loopback (median of 3):\n");
  for (const char* what : {"Upload", "Download"}) {
    for (int clients : {1, kMostClients}) {
      const std::string c = std::to_string(clients);
      const std::string ours = std::string(what) + "_Relay_" + c, ref = std::string(what) + "_Nginx_" + c;
      // MB means a million bytes here: 8 clients at 1000 ms per iteration give about 1074 MB/s. A
      // benchmark without a recorded time gives -1.
      auto mbps = [&](const std::string& name) {
        auto it = reporter.times.find(name);
        if (it == reporter.times.end()) return -1.0;
        // Times are per iteration in ms; each iteration moves clients files.
        return clients * (kFileBytes / 1e6) / (it->second / 1e3);
      };
      const double r = reporter.timeRatio(ours, ref);
      // Uploads: at least 0.9x with 8 clients (0.7x with one); downloads 0.8x.
      const double target = std::string_view(what) == "Upload" ? (clients == 1 ? 0.7 : 0.9) : 0.8;
      // timeRatio compares times, so its inverse compares speeds: a ratio of 1.25 prints as 0.80,
      // and -1.00 stands for no result. The target is only printed; missing it doesn't change the
      // exit code.
      std::printf("  %-8s %d client%s: relay %7.0f MB/s, nginx %7.0f MB/s, relay/nginx %.2f (target >= %.1fx)\n", what,
                  clients, clients == 1 ? " " : "s", mbps(ours), mbps(ref), r > 0 ? 1 / r : -1.0, target);
    }
  }
  return 0;
}
