#include "talvo_relay/wire/tcp_byte_socket.h"

#include <sys/ioctl.h>

#include <linux/sockios.h>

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
  static std::optional<std::uint64_t> unsent(tcp::socket& s) {
    int n = 0;
    if (!s.is_open() || ::ioctl(s.native_handle(), SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
};

}  // namespace

std::unique_ptr<ByteSocket> makeTcpByteSocket(Loop& loop, tcp::socket socket) {
  return makeStreamByteSocket<TcpTraits>(loop, std::move(socket));
}

}  // namespace talvo_relay
