#pragma once
// The stand-in servers of the link benchmarks: one accepted connection, served.

#include <exception>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace talvo_bench {

// Accepts one connection and runs `serve` on it; false when the accept failed
// (the acceptor was closed). A peer that breaks off ends only its own run.
template <class F>
bool serveOne(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor, F&& serve) {
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket socket(io);
  acceptor.accept(socket, ec);
  if (ec) return false;
  try {
    serve(std::move(socket));
  } catch (const std::exception&) {
  }
  return true;
}

}  // namespace talvo_bench
