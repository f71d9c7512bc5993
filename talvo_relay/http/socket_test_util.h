#pragma once
// Test-only: the client side of a plain TCP exchange with the file store.

#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace talvo_test {

inline void sendAll(boost::asio::ip::tcp::socket& s, const std::string& bytes) {
  boost::asio::write(s, boost::asio::buffer(bytes));
}

// What the server has sent so far, and whether it closed.
inline std::pair<std::string, bool> receivedSoFar(boost::asio::ip::tcp::socket& s) {
  std::string out;
  s.non_blocking(true);
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::would_block) return {out, false};
    if (ec) return {out, true};
    out.append(buf, n);
  }
}

}  // namespace talvo_test
