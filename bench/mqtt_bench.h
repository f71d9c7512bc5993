#pragma once
// The MQTT reference for the direct-packet figures: Debian's mosquitto with a
// WebSocket listener on a loopback port, run from a config in a folder of its
// own, and the few MQTT 3.1.1 packets a client needs (CONNECT, SUBSCRIBE,
// PUBLISH at QoS 0), framed for a WebSocket carrying the "mqtt" subprotocol.
// Without /usr/sbin/mosquitto the reference is skipped.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "talvo_relay/crypto/bytes.h"

extern char** environ;

namespace talvo_bench::mqtt {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using talvo_relay::Bytes;
using talvo_relay::ByteView;

inline void putLength(Bytes& out, std::size_t n) {
  do {
    std::uint8_t b = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(b);
  } while (n > 0);
}

inline void putString(Bytes& out, std::string_view s) {
  out.push_back(static_cast<std::uint8_t>(s.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

inline Bytes packet(std::uint8_t type, const Bytes& body) {
  Bytes out{type};
  putLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// CONNECT with a clean session and no keep-alive.
inline Bytes connect(std::string_view clientId) {
  Bytes body;
  putString(body, "MQTT");
  body.push_back(4);     // 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);
  body.push_back(0);
  putString(body, clientId);
  return packet(0x10, body);
}

inline Bytes subscribe(std::uint16_t id, std::string_view topic) {
  Bytes body{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  putString(body, topic);
  body.push_back(0);  // QoS 0
  return packet(0x82, body);
}

inline Bytes publish(std::string_view topic, ByteView payload) {
  Bytes out{0x30};
  putLength(out, 2 + topic.size() + payload.size());
  putString(out, topic);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// One packet cut from the front of a byte stream.
struct Packet {
  std::uint8_t type = 0;  // the high nibble
  ByteView body;          // after the fixed header
  ByteView payload;       // PUBLISH at QoS 0: after the topic
};

// Takes every whole packet from the front of `stream`, leaving a partial one.
template <class F>
void cutPackets(Bytes& stream, F&& each) {
  std::size_t at = 0;
  while (true) {
    std::size_t i = at + 1, length = 0, shift = 0;
    bool whole = false;
    while (i < stream.size() && shift <= 21) {
      const std::uint8_t b = stream[i++];
      length |= static_cast<std::size_t>(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) {
        whole = true;
        break;
      }
    }
    if (!whole || stream.size() - i < length) break;
    Packet p;
    p.type = stream[at] >> 4;
    p.body = ByteView(stream).subspan(i, length);
    if (p.type == 3 && length >= 2) {
      const std::size_t topic = (std::size_t{p.body[0]} << 8) | p.body[1];
      if (2 + topic <= length) p.payload = p.body.subspan(2 + topic);
    }
    each(p);
    at = i + length;
  }
  stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
}

// mosquitto on a loopback port with a WebSocket listener, one process (the
// broker is single-threaded, as the relay loop is).
class Mosquitto {
 public:
  static constexpr const char* kProgram = "/usr/sbin/mosquitto";

  Mosquitto() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvo-mqtt-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no folder for mosquitto");
    _dir = tmpl;
    _port = freePort();
    const std::string conf = (_dir / "mosquitto.conf").string();
    // mosquitto 2.0 will not start with a WebSocket listener alone: a plain
    // one on another loopback port goes with it, unused.
    std::ofstream(conf) << "persistence false\n"
                        << "log_dest none\n"
                        << "set_tcp_nodelay true\n"
                        << "max_queued_messages 0\n"
                        << "listener " << freePort() << " 127.0.0.1\n"
                        << "listener " << _port << " 127.0.0.1\n"
                        << "protocol websockets\n"
                        << "allow_anonymous true\n";
    std::vector<std::string> args{kProgram, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&_pid, kProgram, nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("mosquitto did not start");
    }
    for (int i = 0; i < 300; ++i) {
      asio::io_context io;
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), _port), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("mosquitto does not answer");
  }
  ~Mosquitto() { stop(); }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int port() const { return _port; }
  static bool there() { return ::access(kProgram, X_OK) == 0; }

  void stop() {
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      int status = 0;
      ::waitpid(_pid, &status, 0);
      _pid = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(_dir, ec);
  }

 private:
  static std::uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }

  std::filesystem::path _dir;
  pid_t _pid = -1;
  std::uint16_t _port = 0;
};

}  // namespace talvo_bench::mqtt
