// Who may come in to the hosted relay: the pass phrase, and the local-network
// door (opening it, the LAN addresses and the URLs made from them, and where
// its requests go).

#include "talvo_messaging/relay_host/relay_host_door.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/loop_asio.h"
#include "talvo_messaging/net/hub_carrier.h"
#include "talvo_messaging/relay_host/lan_door.h"
#include "talvo_relay/base/text.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_messaging/relay_host/relay_host_running.h"
#include "talvo_relay/hub/hub_accept.h"

namespace talvo_messaging {

using talvo_relay::asciiLower;
using talvo_relay::firstLineOf;

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMostLanAddresses = 4;
constexpr const char* kDoorProblem = "Devices on this network can't reach it: port ";


}  // namespace

bool RelayHostDoor::lanAddressOk(std::string_view interfaceName, std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = asio::ip::make_address(std::string(address), ec);
  if (ec || !parsed.is_v4()) return false;
  const auto bytes = parsed.to_v4().to_bytes();
  if (bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254)) return false;
  const std::string name = asciiLower(interfaceName);
  for (const char* cellular : {"rmnet", "ccmni", "pdp", "clat", "v4-", "wwan"}) {
    if (name.starts_with(cellular)) return false;
  }
  return bytes[0] == 10 || (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) ||
         (bytes[0] == 192 && bytes[1] == 168);
}

std::vector<std::string> RelayHostDoor::lanAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it && out.size() < kMostLanAddresses; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in->sin_addr.s_addr, bytes.size());
    const std::string text = asio::ip::address_v4(bytes).to_string();
    if (lanAddressOk(it->ifa_name, text)) out.push_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> RelayHostDoor::urlsOf(const std::vector<std::string>& addresses) const {
  std::vector<std::string> urls;
  if (!_door) return urls;
  for (const auto& a : addresses) {
    const std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
    urls.push_back("ws://" + host + ":" + std::to_string(_door->port()) + "/hub");
  }
  return urls;
}

void RelayHostDoor::takeAddresses(const std::vector<std::string>& addresses, std::vector<std::string> urls) {
  _lanAddresses = addresses;
  _lanUrls = std::move(urls);
  // Members name the hub by the address they dialled; these names stay
  // while the hub lives.
  if (auto* h = _life.hub()) {
    for (const auto& url : _lanUrls) {
      try {
        const std::string name = talvo_relay::hubNameOf(HubCarrier::hostOf(url));
        if (!name.empty()) h->names().put(name, true);
      } catch (const std::exception&) {
      }
    }
  }
}

void RelayHostDoor::openLan() {
  if (!_life.hub() || _door) return;
  const int port = _host.port();
  try {
    auto server = LanDoor::bind(_loop, "0.0.0.0", port);
    auto door =
        LanDoor::make(_loop, std::move(server), [this, alive = _alive.watch()](const std::string& local) {
          if (alive.gone()) return false;
          return std::find(_lanAddresses.begin(), _lanAddresses.end(), local) != _lanAddresses.end();
        });
    _door = door;
    door->listen([this, alive = _alive.watch()](std::shared_ptr<talvo_relay::HttpExchange> ex) {
      if (alive.gone()) return;
      serveDoor(ex);
    });
    const auto addresses = lanAddresses();
    takeAddresses(addresses, urlsOf(addresses));
    _doorProblem.reset();
  } catch (const boost::system::system_error& e) {
    closeDoor();
    const std::string text = e.code() == boost::system::errc::address_in_use
                                 ? " is taken by another program on this device. It is tried again every few "
                                   "seconds; or choose another port under \"How it's reached\"."
                                 : " couldn't be opened (" + e.code().message() + ").";
    _doorProblem = kDoorProblem + std::to_string(port) + text;
  } catch (const std::exception& e) {
    closeDoor();
    _doorProblem = kDoorProblem + std::to_string(port) + " couldn't be opened (" + e.what() + ").";
  }
}

void RelayHostDoor::lookAtAddresses() {
  if (!_life.hub() || !_door) return;
  const auto addresses = lanAddresses();
  auto urls = urlsOf(addresses);
  if (urls == _lanUrls) return;
  takeAddresses(addresses, std::move(urls));
  _host.notifyIfChanged();
}

void RelayHostDoor::serveDoor(const std::shared_ptr<talvo_relay::HttpExchange>& exchange) {
  DoorRoutes routes;
  routes.door = _door;
  if (_life.running()) routes.budget = _life.running()->budget.get();
  if (auto* h = _life.hub()) routes.hub = [h](talvo_relay::HubUpgrade upgrade) { h->accept(std::move(upgrade)); };
  if (auto* f = _life.files()) routes.files = [f](std::shared_ptr<talvo_relay::HttpExchange> ex) { f->handle(ex); };
  routeDoorRequest(_loop, routes, exchange);
}

void RelayHostDoor::closeDoor() {
  auto door = std::move(_door);
  _door.reset();
  _lanUrls.clear();
  if (door) door->close();
}

// ---- Pass phrase

void RelayHostDoor::askPass() {
  if (_passAsking) return;
  // The user chose to run without one where no keyring could keep it.
  if (_settings.read(host_keys::kNoPass) == "on") {
    passKnown(std::nullopt);
    return;
  }
  _passAsking = true;
  const std::uint64_t ask = ++_passAsk;
  try {
    _settings.secretAsk(host_keys::kPass, [this, alive = _alive.watch(), ask](
                                                    std::optional<std::string> pass, std::exception_ptr error) {
      if (!alive.gone()) passAnswered(ask, std::move(pass), error);
    });
  } catch (...) {
    passAnswered(ask, std::nullopt, std::current_exception());
  }
}

void RelayHostDoor::passAnswered(std::uint64_t ask, std::optional<std::string> pass, std::exception_ptr error) {
  if (ask != _passAsk || !_passAsking) return;
  _passAsking = false;
  _passWait.cancel();
  if (error) {
    // Never taken as "no phrase": the hub goes on refusing until a retry
    // reads it.
    if (_passRetryMs == 0) {
      // Members are refused only by a running relay.
      talvo_relay::logLine("relay: the keyring could not be asked for the pass phrase (" + firstLineOf(error) + ")" +
                           (_life.running() ? "; members are refused until it answers" : ""));
    }
    _passFailed = true;
    _passUnreadable = true;
    bool locked = false;
    try {
      std::rethrow_exception(error);
    } catch (const SecretLocked&) {
      locked = true;
    } catch (...) {
    }
    if (locked) {
      // Asked again, a locked keyring prompts again: the user unlocks it and
      // asks, from the dashboard.
      if (!_passLocked) talvo_relay::logLine("relay: the keyring stays locked; it is asked again when you say so");
      _passLocked = true;
      _passRetry.cancel();
      passWaitOver();
      _host.notify();
      return;
    }
    _passRetryMs =
        _passRetryMs == 0 ? RelayHost::kPassRetryMs : std::min(_passRetryMs * 2, RelayHost::kPassRetryMostMs);
    _passRetry = _loop.after(_passRetryMs, [this, alive = _alive.watch()] {
      if (alive.gone()) return;
      // Asked again while the hub refuses for want of it; otherwise when it
      // is next needed (a start, a handover), so that a locked keyring's
      // prompt does not come back while nothing waits.
      if (_life.running()) {
        askPass();
      } else {
        _passFailed = false;
      }
    });
    passWaitOver();
    _host.notify();
    return;
  }
  if (_passRetryMs != 0 || _passLocked) talvo_relay::logLine("relay: the keyring answers again");
  _passUnreadable = false;
  _passLocked = false;
  if ((!pass || pass->empty()) && _settings.read(host_keys::kPassWanted) == "on") {
    // The phrase the user gave never reached the keyring: "none" there is
    // not the user's choice, and the door stays shut to members.
    if (!_passUnkept) {
      talvo_relay::logLine("relay: the pass phrase given was never kept in the keyring; members are refused until "
                           "one is kept or none is chosen");
    }
    _passUnkept = true;
    _passRetryMs = 0;
    passWaitOver();
    _host.notify();
    return;
  }
  const bool hubWaits = _life.hub() && !_passKnown;
  passKnown(pass && !pass->empty() ? pass : std::nullopt);
  if (hubWaits && _life.hub()) _life.hub()->passReadLate(_pass);
  _host.notify();
}

void RelayHostDoor::askAgain() {
  _passLocked = false;
  _passFailed = false;
  _passRetryMs = 0;
  _passRetry.cancel();
  askPass();
}

void RelayHostDoor::passKnown(std::optional<std::string> pass) {
  // Known now, by the user's choice or the keyring: nothing is wanted.
  if (_passUnkept || _settings.read(host_keys::kPassWanted) == "on") _settings.write(host_keys::kPassWanted, "");
  _passUnkept = false;
  _passLocked = false;
  _pass = std::move(pass);
  _passKnown = true;
  _passFailed = false;
  _passAsking = false;
  ++_passAsk;  // an answer still on its way is older than this
  _passRetryMs = 0;
  _passRetry.cancel();
  _passWait.cancel();
  passWaitOver();
}

void RelayHostDoor::keepFailed(bool withPhrase) {
  _keepFailed = true;
  if (!withPhrase) return;
  _settings.write(host_keys::kPassWanted, "on");
  // A "none" known before is no longer what the user wants.
  if (_passKnown && !_pass) {
    _passKnown = false;
    _passUnkept = true;
  }
}

void RelayHostDoor::afterPass(Then then) {
  if (!_passKnown && !_passFailed) askPass();
  // A phrase wanted and not kept is settled too: the hub shuts members out.
  if (_passKnown || _passFailed || _passUnkept) return then();
  _passWaiters.push_back(std::move(then));
  if (!_passWait.active()) {
    _passWait = _loop.after(RelayHost::kPassWaitMs, [this, alive = _alive.watch()] {
      if (!alive.gone()) passWaitOver();
    });
  }
}

void RelayHostDoor::passWaitOver() {
  std::vector<Then> waiters = std::move(_passWaiters);
  _passWaiters.clear();
  for (auto& done : waiters) {
    if (done) done();
  }
}

}  // namespace talvo_messaging
