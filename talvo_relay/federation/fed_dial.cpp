/*
 * Opens WebSocket links to hub URLs while deciding itself which addresses may be reached.
 * DialGuard::dial first runs check, which takes the URL through shape, then a literal or a lookup,
 * then isPublic; attempt then hands the resulting addresses one by one to the connect step, by
 * default connectPinned. There an Attempt goes through TCP, TLS for wss and the WebSocket
 * handshake under a single timer and reports one result. Callbacks run on the loop. dial does not
 * consult take, so the allowance counts only where a caller asks take first.
 */
#include "talvo_relay/federation/fed_dial.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/federation/tls_byte_socket.h"
#include "talvo_relay/federation/tls_stream.h"
#include "talvo_relay/wire/tcp_byte_socket.h"
#include "talvo_relay/wire/web_socket.h"
#include "talvo_relay/wire/ws_door.h"
#include "talvo_relay/base/text.h"

namespace talvo_relay {

namespace urls = boost::urls;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::ip::address;

namespace {

constexpr std::int64_t kPingMs = 30'000;
// The failure of an attempt that ran out of time.
constexpr std::string_view kTooLong = "the connection took too long";


// The parts of a hub URL a dial needs, from a URL that passed `shape`
// (or any ws/wss URL for the connection step).
struct HubUrl {
  bool secure = false;
  std::string host;
  int port = 443;
  WsAddress ws;
  urls::host_type type = urls::host_type::name;
};


std::optional<HubUrl> hubUrlOf(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  HubUrl out;
  const std::string scheme = asciiLower(u.scheme());
  if (scheme != "wss" && scheme != "ws") return std::nullopt;
  out.secure = scheme == "wss";
  out.type = u.host_type();
  out.host = u.host_address();
  out.port = out.secure ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    auto port = decimalPort(u.port());
    if (!port) return std::nullopt;
    out.port = *port;
  }
  out.ws.scheme = scheme;
  out.ws.host = out.host;
  if (u.has_port() && !u.port().empty()) out.ws.port = out.port;
  out.ws.path = std::string(u.encoded_path());
  if (u.has_query()) out.ws.query = std::string(u.encoded_query());
  return out;
}

// A host that could change what a lookup or a certificate check does.
bool oddHost(std::string_view host) {
  return std::any_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f || c == '%' || c == '/' || c == '\\';
  });
}

bool publicV4(const std::uint8_t* p) {
  const unsigned a = p[0], b = p[1], c = p[2];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
  if (a == 192 && b == 88 && c == 99) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

std::exception_ptr refused(std::string_view reason) {
  return std::make_exception_ptr(DialRefused(std::string(reason)));
}

// One connection attempt to one address.
struct Attempt : std::enable_shared_from_this<Attempt> {
  Attempt(Loop& l, HubUrl u, tcp::endpoint e, WireBudget& b, DialDone d)
      : loop(l), url(std::move(u)), endpoint(e), budget(b), done(std::move(d)), socket(l.executor().inner()) {}

  void start(std::int64_t limitMs) {
    // The timer is a member, so a strong capture would tie the attempt to itself. The pending
    // connect holds the strong reference that keeps the attempt alive once connectPinned has
    // returned.
    std::weak_ptr<Attempt> weak = shared_from_this();
    timer = loop.after(limitMs, [weak] {
      if (auto self = weak.lock()) self->fail(std::make_exception_ptr(std::runtime_error(std::string(kTooLong))));
    });
    socket.async_connect(
        endpoint,
        asio::bind_executor(loop.executor(),
                            [self = shared_from_this()](const boost::system::error_code& ec) { self->connected(ec); }));
  }

  void connected(const boost::system::error_code& ec) {
    if (over) return;  // given up: fail() closed the socket already
    if (ec) return fail(std::make_exception_ptr(std::runtime_error(ec.message())));
    // DialGuard::shape refuses ws, so this branch serves direct callers of connectPinned.
    if (!url.secure) {
      return handshake(makeTcpByteSocket(loop, std::move(socket)));
    }
    // A new context for each attempt reads the trust store again, so a changed SSL_CERT_FILE
    // counts from the next dial on.
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    tls = std::make_unique<TlsStream>(std::move(socket), std::move(context));
    SSL* handle = tls->stream.native_handle();
    const bool literal = url.type == urls::host_type::ipv4 || url.type == urls::host_type::ipv6;
    bool named = true;
    // A literal is matched against the certificate's IP entries and sends no server name, because
    // SNI carries host names only.
    if (literal) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str()) == 1;
    } else {
      // SNI, then the certificate must name this host.
      named = SSL_set_tlsext_host_name(handle, url.host.c_str()) == 1 && SSL_set1_host(handle, url.host.c_str()) == 1;
      // A wildcard must stand for a whole label: *.example can match, r*.example cannot.
      SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    // Going on without the expected host set would check the certificate chain but not whom it was
    // issued to.
    if (!named) return fail(std::make_exception_ptr(std::runtime_error("the host could not be set for TLS")));
    tls->stream.async_handshake(
        ssl::stream_base::client,
        asio::bind_executor(loop.executor(),
                            [self = shared_from_this()](const boost::system::error_code& e) { self->secured(e); }));
  }

  void secured(const boost::system::error_code& ec) {
    if (over) return;
    if (ec) return fail(std::make_exception_ptr(std::runtime_error("TLS: " + ec.message())));
    handshake(makeTlsByteSocket(loop, std::move(tls)));
  }

  void handshake(std::unique_ptr<ByteSocket> bytes) {
    // The dial handle is a member too, so its callback gets a weak pointer. No TCP or TLS
    // operation holds the attempt any more at this stage, which is why keepAlive has to.
    std::weak_ptr<Attempt> weak = shared_from_this();
    dialing =
        dialGuarded(loop, std::move(bytes), url.ws, [weak](std::shared_ptr<WebSocket> ws, std::exception_ptr error) {
          auto self = weak.lock();
          // A WebSocket that completes after the time limit is destroyed here, so an attempt
          // already reported as failed cannot also deliver a link.
          if (!self || self->over) {
            if (ws) ws->destroy();
            return;
          }
          if (!ws) return self->fail(error);
          self->over = true;
          self->timer.cancel();
          // Emptying keepAlive breaks the attempt's reference to itself; left set, the attempt
          // would never be freed.
          auto keep = std::move(self->keepAlive);
          ws->setPingInterval(kPingMs);
          auto finish = std::move(self->done);
          finish(std::make_shared<WebSocketHubSocket>(std::move(ws)), nullptr);
        },
        budget, link_limits::kGuard);
    keepAlive = shared_from_this();  // until the handshake ends
  }

  // Ends the attempt from whatever stage it is in, hence the closing of the plain socket, the TLS
  // stream and the handshake alike. The first result wins: cancelled operations still come back
  // with an error, and `over` turns them away.
  void fail(std::exception_ptr error) {
    if (over) return;
    over = true;
    // Taken before keepAlive is reset, so the members used below outlive that reset whoever
    // called.
    auto keep = shared_from_this();
    keepAlive.reset();
    timer.cancel();
    dialing.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    if (tls) tls->stream.lowest_layer().close(ignored);
    auto finish = std::move(done);
    if (finish) finish(nullptr, error);
  }

  Loop& loop;
  HubUrl url;
  tcp::endpoint endpoint;
  WireBudget& budget;
  DialDone done;
  // Moved from once TCP is connected, into the byte socket for ws or into the TLS stream for wss.
  tcp::socket socket;
  std::unique_ptr<TlsStream> tls;
  WsDialHandle dialing;
  Timer timer;
  bool over = false;
  // Set only while the WebSocket handshake runs; both its success and fail() must clear it.
  std::shared_ptr<Attempt> keepAlive;
};

}  // namespace

// ---- WebSocketHubSocket ----

WebSocketHubSocket::WebSocketHubSocket(std::shared_ptr<WebSocket> ws) : _ws(std::move(ws)) {}
WebSocketHubSocket::~WebSocketHubSocket() = default;

void WebSocketHubSocket::addText(std::string_view text) { _ws->sendText(text); }

void WebSocketHubSocket::addBinary(SharedBytes bytes) {
  if (bytes) _ws->sendBinary(*bytes);
}

void WebSocketHubSocket::close(std::uint16_t code, std::string_view reason, Task done) {
  _ws->close(code, reason, std::move(done));
}

bool WebSocketHubSocket::isOpen() const { return _ws->isOpen(); }

void WebSocketHubSocket::listen(Listener listener) {
  // Captured weakly, so that the listener handed to the socket does not own the socket.
  std::weak_ptr<WebSocket> weak = _ws;
  auto onEnd = std::move(listener.onEnd);
  _ws->listen(WebSocket::Listener{
      std::move(listener.onMessage),
      [weak, onEnd = std::move(onEnd)] {
        if (auto ws = weak.lock()) {
          // Our close frame may still be on its way: let it finish.
          if (!ws->isDone() && ws->isOpen()) ws->destroy();
        }
        if (onEnd) onEnd();
      },
  });
}

// ---- connectPinned ----

void connectPinned(Loop& loop, const std::string& url, const address& addr, WireBudget& budget, DialDone done,
                   std::int64_t limitMs) {
  auto parsed = hubUrlOf(url);
  if (!parsed) {
    // Deferred, so that the caller never hears the failure before connectPinned has returned.
    loop.defer([done = std::move(done)] { done(nullptr, refused(DialGuard::kNotAHub)); });
    return;
  }
  const auto port = static_cast<unsigned short>(parsed->port);
  auto attempt = std::make_shared<Attempt>(loop, std::move(*parsed), tcp::endpoint(addr, port), budget, std::move(done));
  attempt->start(limitMs);
}

// ---- DialGuard ----

namespace {

// Resolves a name within kLookupLimitMs. The resolve handler owns State and the timer only watches
// it; `over` lets just one of the two call done.
void systemLookup(Loop& loop, const std::string& host,
                  std::function<void(DialGuard::Addresses, std::optional<std::string>)> done) {
  struct State {
    explicit State(Loop& l) : resolver(l.executor().inner()) {}
    tcp::resolver resolver;
    Timer timer;
    bool over = false;
    std::function<void(DialGuard::Addresses, std::optional<std::string>)> done;
  };
  auto state = std::make_shared<State>(loop);
  state->done = std::move(done);
  std::weak_ptr<State> weak = state;
  state->timer = loop.after(DialGuard::kLookupLimitMs, [weak] {
    auto s = weak.lock();
    if (!s || s->over) return;
    s->over = true;
    // The resolve handler still runs after the cancel, and `over` makes it drop whatever it
    // brings.
    s->resolver.cancel();
    s->done({}, "no answer in time");
  });
  // The service given here does not decide the dial: only addresses are kept from the results, and
  // connectPinned takes the port from the URL.
  state->resolver.async_resolve(
      host, "443",
      asio::bind_executor(loop.executor(),
                          [state](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
                            if (state->over) return;
                            state->over = true;
                            state->timer.cancel();
                            if (ec) return state->done({}, ec.message());
                            DialGuard::Addresses out;
                            for (const auto& r : results) {
                              auto a = r.endpoint().address();
                              // A resolver may list an address more than once, and a repeat would
                              // use up one of the kMaxAttempts tries.
                              if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
                            }
                            state->done(std::move(out), std::nullopt);
                          }));
}

}  // namespace

// The state of one dial, shared by the callbacks of its attempts: next is the index of the address
// to try, last the latest failure.
struct DialRun {
  std::string url;
  DialGuard::Addresses addresses;
  std::size_t next = 0;
  std::exception_ptr last;
  DialDone done;
};

DialGuard::DialGuard(Loop& loop, Lookup lookup, Connect connect)
    : _loop(loop), _budget(loop), _lookup(std::move(lookup)), _connect(std::move(connect)) {
  if (!_lookup) {
    _lookup = [&loop](const std::string& host, std::function<void(Addresses, std::optional<std::string>)> done) {
      systemLookup(loop, host, std::move(done));
    };
  }
  if (!_connect) {
    _connect = [this, &loop](const std::string& url, const address& a, DialDone done) {
      connectPinned(loop, url, a, _budget, std::move(done), kDialLimitMs);
    };
  }
}

std::optional<std::string> DialGuard::shape(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  std::string scheme;
  if (parsed) {
    scheme = asciiLower(parsed->scheme());
  } else {
    const auto colon = url.find(':');
    if (colon != std::string_view::npos) scheme = asciiLower(url.substr(0, colon));
  }
  if (scheme != "wss") return std::string(kOnlyWss);
  if (!parsed) return std::string(kNotAHub);
  const urls::url_view& u = *parsed;
  // Percent escapes arrive decoded here, so for relay%00.example oddHost meets the NUL byte
  // itself.
  const std::string host = u.host_address();
  const std::string_view path = u.encoded_path();
  const bool hubPath = path.size() >= 4 && path.substr(path.size() - 4) == "/hub";
  if (!u.has_authority() || host.empty() || host.size() > kMaxHostLength || u.has_userinfo() || u.has_query() ||
      u.has_fragment() || url.size() > kMaxUrlLength || !hubPath || oddHost(host) ||
      u.host_type() == urls::host_type::ipvfuture) {
    return std::string(kNotAHub);
  }
  int port = 443;
  if (u.has_port() && !u.port().empty()) {
    auto p = decimalPort(u.port());
    if (!p) return std::string(kNotAHub);
    port = *p;
  }
  if (port != 443) return "port " + std::to_string(port) + " is not dialled";
  return std::nullopt;
}

bool DialGuard::isPublic(const address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return publicV4(b.data());
  }
  if (!a.is_v6()) return false;
  const auto b = a.to_v6().to_bytes();
  auto zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i <= to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  // IPv6 forms that carry an IPv4 address are judged by that address, and before the general test
  // below. That test would refuse this form and the next outright, and would let the 2002 form
  // through without a look at the address inside.
  if (zero(0, 9) && b[10] == 0xff && b[11] == 0xff) return publicV4(&b[12]);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 11)) return publicV4(&b[12]);
  // Here the IPv4 address follows the prefix, in bytes 2 to 5: 2002:102:304:: holds 1.2.3.4.
  if (b[0] == 0x20 && b[1] == 0x02) return publicV4(&b[2]);
  // Keeps only 2000::/3, whose top three bits are 001: 2a00:: passes, while fe80::, fc00:: and
  // 4000:: do not.
  if ((b[0] & 0xe0) != 0x20) return false;
  // Takes out 2001:db8::/32 and, through b[2] < 2, 2001::/23: 2001:1ff::1 is refused and
  // 2001:200::1 passes.
  if (b[0] == 0x20 && b[1] == 0x01 && ((b[2] == 0x0d && b[3] == 0xb8) || b[2] < 2)) return false;
  return true;
}

// A sliding window: times at least 60 s old are dropped, the rest counted, and the present time is
// recorded only when the dial is granted, so refused requests do not prolong the wait.
bool DialGuard::take(DialKind kind) {
  // The enum's order must match kAllowances: own is index 0 with 30 dials, retry index 1 with 10.
  const auto at = static_cast<std::size_t>(kind);
  auto& list = _recent[at];
  const std::int64_t now = _loop.steadyUs();
  while (!list.empty() && now - list.front() >= kWindowMs * 1000) list.pop_front();
  if (list.size() >= kAllowances[at]) return false;
  list.push_back(now);
  return true;
}

void DialGuard::check(const std::string& url, std::function<void(Check)> done) {
  // Moves done out through a reference, so it may be used once and only before check returns;
  // hence each use is a return.
  auto finishLater = [this, &done](Check result) {
    _loop.defer([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  };
  if (auto problem = shape(url)) return finishLater(Check{{}, problem});
  auto parsed = hubUrlOf(url);
  if (!parsed) return finishLater(Check{{}, std::string(kNotAHub)});
  const std::string host = parsed->host;
  if (parsed->type == urls::host_type::ipv6) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec || !isPublic(a)) return finishLater(Check{{}, std::string(kNotPublic)});
    return finishLater(Check{{a}, std::nullopt});
  }
  // Anything the C library would read as an IPv4 address ("127.1",
  // "0x7f.0.0.1", "010.0.0.1") is a literal, and only its plain dotted
  // form is taken.
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) {
    const asio::ip::address_v4 a(ntohl(v4.s_addr));
    if (a.to_string() != host || !isPublic(a)) return finishLater(Check{{}, std::string(kNotPublic)});
    return finishLater(Check{{a}, std::nullopt});
  }
  // If the guard is destroyed during the lookup, done is not called at all.
  Alive::Watch alive = _alive.watch();
  _lookup(host, [alive, done = std::move(done)](Addresses list, std::optional<std::string> error) {
    if (alive.gone()) return;
    if (error || list.empty()) return done(Check{{}, std::string(kNoLookup)});
    for (const auto& a : list) {
      if (!isPublic(a)) return done(Check{{}, std::string(kNotPublic)});
    }
    done(Check{std::move(list), std::nullopt});
  });
}

void DialGuard::dial(const std::string& url, DialDone done) {
  auto run = std::make_shared<DialRun>();
  run->url = url;
  run->done = std::move(done);
  Alive::Watch alive = _alive.watch();
  check(url, [this, alive, run](Check result) {
    if (alive.gone()) return;
    if (result.problem) return run->done(nullptr, refused(*result.problem));
    run->addresses = std::move(result.addresses);
    // Cut only after check has judged the full list, so a private address in fifth place still
    // refuses the name.
    if (run->addresses.size() > kMaxAttempts) run->addresses.resize(kMaxAttempts);
    attempt(run);
  });
}

// Calls itself from the connect callback until a socket arrives or the list ends, so addresses are
// tried in order and one at a time. With the default connect step each try has its own 10 s, which
// makes up to 30 s for three.
void DialGuard::attempt(std::shared_ptr<DialRun> run) {
  if (run->next >= run->addresses.size()) {
    auto error = run->last ? run->last : refused(kNothingAnswered);
    return run->done(nullptr, error);
  }
  // next moves on before connecting, because a connect step may call back before it returns.
  const address a = run->addresses[run->next++];
  Alive::Watch alive = _alive.watch();
  _connect(run->url, a, [this, alive, run](std::shared_ptr<WebSocketHubSocket> socket, std::exception_ptr error) {
    // With the guard gone nobody is told of the result, so a socket that still arrives has to be
    // closed here.
    if (alive.gone()) {
      if (socket) socket->close(link_close::kGoingAway);
      return;
    }
    if (socket) return run->done(std::move(socket), nullptr);
    run->last = error;
    attempt(run);
  });
}

}  // namespace talvo_relay
