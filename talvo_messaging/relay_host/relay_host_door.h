#pragma once
// Who may come in to the hosted relay: the pass phrase, read from the secret
// store off the loop and asked again with back-off while it cannot be read,
// and the local-network door with the LAN addresses it serves. A part of the
// relay host, which owns it; it reaches the running relay through the
// lifecycle part.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_messaging/relay_host/host_settings.h"
#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {
class HttpExchange;
}  // namespace talvo_relay

namespace talvo_messaging {

class HostBack;
class LanDoor;
class RelayHostLife;

class RelayHostDoor {
 public:
  // What runs once the phrase is settled; waiting cannot fail.
  using Then = std::function<void()>;

  // All are the host's and outlive the door; `life` only answers the
  // running relay here.
  RelayHostDoor(talvo_relay::Loop& loop, const HostSettings& settings, const talvo_relay::Alive& alive,
                const RelayHostLife& life, HostBack& host)
      : _loop(loop), _settings(settings), _alive(alive), _life(life), _host(host) {}
  RelayHostDoor(const RelayHostDoor&) = delete;
  RelayHostDoor& operator=(const RelayHostDoor&) = delete;

  // ---- The pass phrase
  // The phrase is asked of the secret store off the loop; while it cannot be
  // read it is asked again with back-off, and the hub admits nobody who
  // would need it.
  void askPass();
  // The phrase is known to be this (nothing: none is set).
  void passKnown(std::optional<std::string> pass);
  // Runs `then` once the phrase is known or found unreadable, or after
  // RelayHost::kPassWaitMs.
  void afterPass(Then then);
  const std::optional<std::string>& pass() const { return _pass; }
  bool passIsKnown() const { return _passKnown; }
  // The last answer was a failure; a retry is due.
  bool passFailed() const { return _passFailed; }
  // The keyring did not answer the last ask (missing, locked); cleared once
  // it answers.
  bool passUnreadable() const { return _passUnreadable || _keepFailed; }
  // Keeping a phrase failed (no keyring, or one with nowhere to keep it);
  // with a phrase, it is wanted from now on (host_keys::kPassWanted).
  void keepFailed(bool withPhrase);
  // A phrase was kept (or none removed) in the keyring.
  void keepWorked() { _keepFailed = false; }
  // A phrase was wanted and the keyring holds none: the hub lets nobody in.
  bool passUnkept() const { return _passUnkept; }
  // The keyring stayed locked at the last ask (its prompt dismissed): it is
  // not asked again, and so prompts nobody, until askAgain.
  bool passLocked() const { return _passLocked; }
  // The user asks for the keyring again (it may prompt to unlock).
  void askAgain();

  // ---- The local-network door
  void openLan();
  void lookAtAddresses();
  void closeDoor();
  const std::vector<std::string>& lanUrls() const { return _lanUrls; }
  void forgetUrls() { _lanUrls.clear(); }
  const LanDoor* lanDoor() const { return _door.get(); }
  const std::optional<std::string>& problem() const { return _doorProblem; }
  void clearProblem() { _doorProblem.reset(); }

  static std::vector<std::string> lanAddresses();
  static bool lanAddressOk(std::string_view interfaceName, std::string_view address);

 private:
  void passAnswered(std::uint64_t ask, std::optional<std::string> pass, std::exception_ptr error);
  void passWaitOver();
  void serveDoor(const std::shared_ptr<talvo_relay::HttpExchange>& exchange);
  void takeAddresses(const std::vector<std::string>& addresses, std::vector<std::string> urls);
  std::vector<std::string> urlsOf(const std::vector<std::string>& addresses) const;

  talvo_relay::Loop& _loop;
  const HostSettings& _settings;
  const talvo_relay::Alive& _alive;
  const RelayHostLife& _life;
  HostBack& _host;

  std::optional<std::string> _pass;
  bool _passKnown = false;   // _pass is the phrase
  bool _passFailed = false;  // the last answer was a failure; a retry is due
  bool _passAsking = false;
  bool _passUnreadable = false;
  bool _keepFailed = false;
  bool _passUnkept = false;
  bool _passLocked = false;
  std::uint64_t _passAsk = 0;     // answers to older asks are dropped
  std::int64_t _passRetryMs = 0;  // the back-off; 0 until a read fails
  talvo_relay::Timer _passRetry;
  talvo_relay::Timer _passWait;
  std::vector<Then> _passWaiters;

  std::shared_ptr<LanDoor> _door;
  std::vector<std::string> _lanAddresses;
  std::vector<std::string> _lanUrls;
  std::optional<std::string> _doorProblem;
};

}  // namespace talvo_messaging
