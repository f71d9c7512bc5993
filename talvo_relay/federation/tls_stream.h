#pragma once
// The TLS client stream of a dialled link. Heavy includes: only the dialler
// and the TLS byte socket see it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>

namespace talvo_relay {

struct TlsStream {
  TlsStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> ctx)
      : context(std::move(ctx)), stream(std::move(socket), *context) {}
  std::shared_ptr<boost::asio::ssl::context> context;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
};

}  // namespace talvo_relay
