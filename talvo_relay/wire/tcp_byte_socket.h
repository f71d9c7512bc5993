#pragma once
// A byte socket over a connected TCP socket; completions run through the
// loop's executor.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/wire/byte_socket.h"

namespace talvo_relay {

std::unique_ptr<ByteSocket> makeTcpByteSocket(Loop& loop, asio::ip::tcp::socket socket);

}  // namespace talvo_relay
