#pragma once
// The application's side of starting with the computer: asks and sets the
// login item over the start-at-login channel that the host program answers.

#include <stdexcept>
#include <string>

#include "native_host/method_channel.h"

namespace orvane_relay {

// An error reply of the channel ("failed", "unsupported") or an empty answer.
class AutostartError : public std::runtime_error {
 public:
  AutostartError(std::string code, const std::string& message)
      : std::runtime_error(message), _code(std::move(code)) {}
  const std::string& code() const { return _code; }

 private:
  std::string _code;
};

class SystemAutostart {
 public:
  explicit SystemAutostart(const native_host::Messenger& messenger) : _messenger(messenger) {}

  // Throws AutostartError.
  bool enabled() const;
  // Asks first and sends set-enabled only when the state differs. Throws
  // AutostartError.
  void set(bool on) const;
  // False on an empty answer or any error.
  static bool launchedAtLogin(const native_host::Messenger& messenger);

 private:
  const native_host::Messenger& _messenger;
};

}  // namespace orvane_relay
