#include "talvo_relay/wire/tcp_byte_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/wire/stream_byte_socket.h"

namespace talvo_relay {

namespace {

using tcp = asio::ip::tcp;

struct TcpTraits {
  using Stream = tcp::socket;
  static tcp::socket& io(tcp::socket& s) { return s; }
  static tcp::socket& lowest(tcp::socket& s) { return s; }
  static bool cleanEnd(const boost::system::error_code& ec) { return ec == asio::error::eof; }
  static void shutdownSend(tcp::socket& s, boost::system::error_code& ec) {
    s.shutdown(tcp::socket::shutdown_send, ec);
  }
  static constexpr std::size_t kReadSize = 128 * 1024;
  // Buffers per write: a shared frame takes two (its header and body).
  static constexpr std::size_t kGather = 128;
  static constexpr bool kPostNextRead = true;
  static constexpr bool kReadsInto = true;
  static std::optional<SendCounts> sendCounts(tcp::socket& s) {
    if (!s.is_open()) return std::nullopt;
    // The kernel's tcp_info, read as bytes: glibc's header stops before the
    // acknowledged count, and the kernel's own header clashes with glibc's.
    // The layout only ever grows at its end.
    constexpr std::size_t kBytesAckedAt = 120;
    // Sent counts retransmissions again: what left at least once is the
    // difference (kernels from 4.19 on).
    constexpr std::size_t kBytesSentAt = 200;
    constexpr std::size_t kBytesRetransAt = 208;
    std::array<std::uint8_t, 256> info{};
    socklen_t size = info.size();
    int unacked = 0;
    if (::getsockopt(s.native_handle(), IPPROTO_TCP, TCP_INFO, info.data(), &size) != 0 ||
        size < kBytesAckedAt + sizeof(std::uint64_t) ||
        ::ioctl(s.native_handle(), SIOCOUTQ, &unacked) != 0 || unacked < 0) {
      return std::nullopt;
    }
    auto at = [&](std::size_t offset) {
      std::uint64_t n = 0;
      std::memcpy(&n, info.data() + offset, sizeof n);
      return n;
    };
    SendCounts counts{at(kBytesAckedAt), static_cast<std::uint64_t>(unacked), std::nullopt};
    if (size >= kBytesRetransAt + sizeof(std::uint64_t)) counts.sent = at(kBytesSentAt) - at(kBytesRetransAt);
    return counts;
  }
};

}  // namespace

std::unique_ptr<ByteSocket> makeTcpByteSocket(Loop& loop, tcp::socket socket) {
  return makeStreamByteSocket<TcpTraits>(loop, std::move(socket));
}

}  // namespace talvo_relay
