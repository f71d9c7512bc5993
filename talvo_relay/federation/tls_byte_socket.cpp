#include "talvo_relay/federation/tls_byte_socket.h"

#include <boost/asio/ssl.hpp>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/federation/tls_stream.h"
#include "talvo_relay/wire/stream_byte_socket.h"

namespace talvo_relay {

namespace {

using tcp = asio::ip::tcp;

// Same read size, gathered writes and posted reads as the TCP socket: a
// gathered write over TLS still sends the chunks in order.
struct TlsTraits {
  using Stream = std::unique_ptr<TlsStream>;
  static asio::ssl::stream<tcp::socket>& io(Stream& s) { return s->stream; }
  static tcp::socket& lowest(Stream& s) { return s->stream.next_layer(); }
  // A peer that closes without close_notify has still ended its side.
  static bool cleanEnd(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  }
  // No close_notify: the WebSocket close handshake has ended the talk.
  static void shutdownSend(Stream& s, boost::system::error_code& ec) {
    lowest(s).shutdown(tcp::socket::shutdown_send, ec);
  }
  static constexpr std::size_t kReadSize = 128 * 1024;
  static constexpr std::size_t kGather = 64;
  static constexpr bool kPostNextRead = true;
  // Records are decrypted into a buffer of the stream's own.
  static constexpr bool kReadsInto = false;
};

}  // namespace

std::unique_ptr<ByteSocket> makeTlsByteSocket(Loop& loop, std::unique_ptr<TlsStream> stream) {
  return makeStreamByteSocket<TlsTraits>(loop, std::move(stream));
}

}  // namespace talvo_relay
