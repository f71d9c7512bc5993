// The relay host's side of the local-network door: opening it, the LAN
// addresses and the URLs made from them, and where its requests go.

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "talvo_relay/base/loop_asio.h"
#include "talvo_messaging/net/hub_carrier.h"
#include "talvo_messaging/relay_host/lan_door.h"
#include "talvo_messaging/net/text.h"
#include "talvo_messaging/relay_host/relay_host.h"
#include "talvo_messaging/relay_host/relay_host_running.h"
#include "talvo_relay/hub/hub_accept.h"

namespace talvo_messaging {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMostLanAddresses = 4;
constexpr const char* kDoorProblem = "Devices on this network can't reach it: port ";


}  // namespace

bool RelayHost::lanAddressOk(std::string_view interfaceName, std::string_view address) {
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

std::vector<std::string> RelayHost::lanAddresses() {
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

std::vector<std::string> RelayHost::urlsOf(const std::vector<std::string>& addresses) const {
  std::vector<std::string> urls;
  if (!_door) return urls;
  for (const auto& a : addresses) {
    const std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
    urls.push_back("ws://" + host + ":" + std::to_string(_door->port()) + "/hub");
  }
  return urls;
}

void RelayHost::takeAddresses(const std::vector<std::string>& addresses, std::vector<std::string> urls) {
  _lanAddresses = addresses;
  _lanUrls = std::move(urls);
  // Members name the hub by the address they dialled; these names stay
  // while the hub lives.
  if (auto* h = hub()) {
    for (const auto& url : _lanUrls) {
      try {
        const std::string name = talvo_relay::hubNameOf(HubCarrier::hostOf(url));
        if (!name.empty()) h->names().put(name, true);
      } catch (const std::exception&) {
      }
    }
  }
}

void RelayHost::openLan() {
  if (!hub() || _door) return;
  const int port = this->port();
  try {
    auto server = LanDoor::bind(_loop, "0.0.0.0", port);
    auto door = LanDoor::make(_loop, std::move(server), [this, alive = _alive.watch()](const std::string& local) {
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
                                 ? " is taken on this device. Choose another port."
                                 : " couldn't be opened (" + e.code().message() + ").";
    _doorProblem = kDoorProblem + std::to_string(port) + text;
  } catch (const std::exception& e) {
    closeDoor();
    _doorProblem = kDoorProblem + std::to_string(port) + " couldn't be opened (" + e.what() + ").";
  }
}

void RelayHost::lookAtAddresses() {
  if (!hub() || !_door) return;
  const auto addresses = lanAddresses();
  auto urls = urlsOf(addresses);
  if (urls == _lanUrls) return;
  takeAddresses(addresses, std::move(urls));
  notifyIfChanged();
}

void RelayHost::serveDoor(const std::shared_ptr<talvo_relay::HttpExchange>& exchange) {
  DoorRoutes routes;
  routes.door = _door;
  if (_run) routes.budget = _run->budget.get();
  if (auto* h = hub()) routes.hub = [h](talvo_relay::HubUpgrade upgrade) { h->accept(std::move(upgrade)); };
  if (auto* f = files()) routes.files = [f](std::shared_ptr<talvo_relay::HttpExchange> ex) { f->handle(ex); };
  routeDoorRequest(_loop, routes, exchange);
}

void RelayHost::closeDoor() {
  auto door = std::move(_door);
  _door.reset();
  _lanUrls.clear();
  if (door) door->close();
}

}  // namespace talvo_messaging
