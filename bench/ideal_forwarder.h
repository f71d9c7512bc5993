#pragma once
// The ideal one-thread forwarder: what a single thread on this kernel can
// forward at best, as the ceiling the hub is measured against. epoll, every
// ready socket read once per turn, frame bounds found and nothing checked
// (no budget, no limits, no UTF-8, no close handshake), and every frame for
// one destination that turn gathered into one buffer that goes out in one
// write when the turn's reads are done. It speaks just enough of the hub's
// side for the benchmark's client: the upgrade, a greeting, the hello's "id"
// as the connection's account, and [1][seq][to][payload] forwarded as
// [1][from][payload] to the connection of `to`.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/wire/ws_upgrade.h"

namespace talvo_bench {

class IdealForwarder {
 public:
  IdealForwarder() {
    _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_listen < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_listen, 512) != 0 ||
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen");
    }
    _port = ntohs(a.sin_port);
    _epoll = ::epoll_create1(EPOLL_CLOEXEC);
    watch(_listen, EPOLLIN);
    _thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "ideal");
      run();
    });
  }

  int port() const { return _port; }

  // CPU time the forwarder's thread has used so far, in seconds.
  double cpuSeconds() {
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(_thread.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 private:
  struct Conn {
    int fd = -1;
    bool upgraded = false;
    std::string id;             // 16 raw bytes once the hello came
    std::vector<std::uint8_t> in;  // read and not yet taken
    std::vector<std::uint8_t> out;  // to write
    bool dirty = false;         // `out` grew this turn
    bool waitingOut = false;    // EPOLLOUT armed for what the kernel did not take
  };

  void watch(int fd, std::uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    ::epoll_ctl(_epoll, op, fd, &e);
  }

  void run() {
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(_epoll, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == _listen) {
          acceptAll();
          continue;
        }
        auto found = _conns.find(fd);
        if (found == _conns.end()) continue;
        Conn& c = *found->second;
        if (events[i].events & EPOLLOUT) flush(c);
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(c);
      }
      // The turn's reads are done: one write per destination.
      for (Conn* c : _dirty) flush(*c);
      _dirty.clear();
      for (int fd : _gone) drop(fd);
      _gone.clear();
    }
  }

  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      _conns[fd] = std::move(c);
      watch(fd, EPOLLIN);
    }
  }

  // One read into the thread's buffer; a partial frame left at its end is
  // kept on the connection until the rest comes.
  void readFrom(Conn& c) {
    const ssize_t got = ::read(c.fd, _scratch.data(), _scratch.size());
    if (got <= 0) {
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) _gone.push_back(c.fd);
      return;
    }
    const auto n = static_cast<std::size_t>(got);
    if (c.in.empty()) {
      const std::size_t at = take(c, _scratch.data(), n);
      c.in.assign(_scratch.data() + at, _scratch.data() + n);
    } else {
      c.in.insert(c.in.end(), _scratch.data(), _scratch.data() + n);
      const std::size_t at = take(c, c.in.data(), c.in.size());
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  std::size_t take(Conn& c, std::uint8_t* p, std::size_t size) {
    const std::size_t at = c.upgraded ? 0 : upgrade(c, p, size);
    return c.upgraded ? frames(c, p, size, at) : at;
  }

  // The request head, answered with 101 and the greeting; returns the bytes
  // it took.
  std::size_t upgrade(Conn& c, const std::uint8_t* p, std::size_t size) {
    const std::string head(reinterpret_cast<const char*>(p), size);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    const std::string name = "Sec-WebSocket-Key: ";
    const auto k = head.find(name);
    const std::string key = k == std::string::npos ? "" : head.substr(k + name.size(), head.find("\r\n", k) - k - name.size());
    const std::string answer = talvo_relay::switchingAnswer(key);
    queue(c, answer.data(), answer.size());
    sendText(c, R"({"hello":")" + std::string(64, '0') + R"("})");
    c.upgraded = true;
    return end + 4;
  }

  // Every whole client frame from `at` on; returns where the first partial
  // one starts.
  std::size_t frames(Conn& c, std::uint8_t* p, std::size_t size, std::size_t at) {
    while (size - at >= 2) {
      const std::uint8_t op = p[at] & 0x0F;
      std::size_t length = p[at + 1] & 0x7F, head = 2;
      if (length == 126) {
        if (size - at < 4) break;
        length = (std::size_t{p[at + 2]} << 8) | p[at + 3];
        head = 4;
      } else if (length == 127) {
        if (size - at < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | p[at + 2 + i];
        head = 10;
      }
      const bool masked = p[at + 1] & 0x80;
      const std::size_t maskAt = at + head;
      if (masked) head += 4;
      if (size - at < head + length) break;
      std::uint8_t* payload = p + at + head;
      if (masked) {
        const std::uint8_t* key = p + maskAt;
        for (std::size_t i = 0; i < length; ++i) payload[i] ^= key[i & 3];
      }
      if (op == 1 && c.id.empty()) hello(c, payload, length);
      if (op == 2 && length >= 21 && payload[0] == 1 && !c.id.empty()) forward(c, payload, length);
      at += head + length;
    }
    return at;
  }

  void hello(Conn& c, const std::uint8_t* payload, std::size_t length) {
    const std::string text(reinterpret_cast<const char*>(payload), length);
    const auto at = text.find(R"("id":")");
    if (at == std::string::npos) return;
    auto raw = talvo_relay::bytesOfHex(text.substr(at + 6, 32));
    if (!raw) return;
    c.id.assign(raw->begin(), raw->end());
    _byId[c.id] = &c;
    sendText(c, R"({"ok":true})");
  }

  void forward(Conn& from, const std::uint8_t* p, std::size_t length) {
    auto found = _byId.find(std::string(reinterpret_cast<const char*>(p + 5), 16));
    if (found == _byId.end()) return;
    Conn& to = *found->second;
    const std::size_t n = length - 4;  // [1][from][payload]
    std::uint8_t head[4] = {0x82, 0, 0, 0};
    std::size_t h = 2;
    if (n < 126) {
      head[1] = static_cast<std::uint8_t>(n);
    } else {
      head[1] = 126, head[2] = static_cast<std::uint8_t>(n >> 8), head[3] = static_cast<std::uint8_t>(n);
      h = 4;
    }
    auto& out = to.out;
    out.insert(out.end(), head, head + h);
    out.push_back(1);
    out.insert(out.end(), from.id.begin(), from.id.end());
    out.insert(out.end(), p + 21, p + length);
    mark(to);
  }

  void sendText(Conn& c, const std::string& text) {
    const std::uint8_t head[2] = {0x81, static_cast<std::uint8_t>(text.size())};
    queue(c, head, 2);
    queue(c, text.data(), text.size());
  }

  void queue(Conn& c, const void* data, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    c.out.insert(c.out.end(), b, b + n);
    mark(c);
  }

  void mark(Conn& c) {
    if (c.dirty) return;
    c.dirty = true;
    _dirty.push_back(&c);
  }

  void flush(Conn& c) {
    c.dirty = false;
    if (c.out.empty()) return;
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) {
      _gone.push_back(c.fd);
      return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + (n > 0 ? n : 0));
    const bool more = !c.out.empty();
    if (more != c.waitingOut) {
      c.waitingOut = more;
      watch(c.fd, more ? EPOLLIN | EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
    }
  }

  void drop(int fd) {
    auto found = _conns.find(fd);
    if (found == _conns.end()) return;
    Conn& c = *found->second;
    if (c.dirty) std::erase(_dirty, &c);
    if (!c.id.empty()) {
      auto mine = _byId.find(c.id);
      if (mine != _byId.end() && mine->second == &c) _byId.erase(mine);
    }
    ::epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    _conns.erase(found);
  }

  std::vector<std::uint8_t> _scratch = std::vector<std::uint8_t>(64 * 1024);

  int _listen = -1;
  int _epoll = -1;
  int _port = 0;
  std::unordered_map<int, std::unique_ptr<Conn>> _conns;
  std::unordered_map<std::string, Conn*> _byId;
  std::vector<Conn*> _dirty;
  std::vector<int> _gone;
  std::thread _thread;
};

}  // namespace talvo_bench
