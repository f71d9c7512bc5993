#pragma once
// A byte socket over a TLS client stream whose handshake is done. The TLS
// types stay in the source file: callers hand over an opaque stream.

#include <memory>

#include "talvo_relay/wire/byte_socket.h"

namespace talvo_relay {

struct TlsStream;  // wraps asio::ssl::stream<asio::ip::tcp::socket>

std::unique_ptr<ByteSocket> makeTlsByteSocket(Loop& loop, std::unique_ptr<TlsStream> stream);

}  // namespace talvo_relay
