/*
 * Runs an action and turns whatever it throws into one log line and a text for the caller.
 */
#include "orvane_relay/window_model/ui_failure.h"

#include <exception>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/text.h"

namespace orvane_relay {

std::optional<std::string> runFromWindow(const char* what, const std::function<void()>& action) noexcept {
  // Stays empty for a throw that is not a std::exception: 42 thrown under "resume" logs and
  // answers "resume failed".
  std::string line;
  try {
    if (action) action();
    return std::nullopt;
  } catch (const std::exception& e) {
    line = e.what();
  } catch (...) {
  }
  try {
    line = talvo_relay::firstLine(line);
    talvo_relay::logLine(std::string("relay: ") + what + " failed" + (line.empty() ? "" : ": " + line));
    if (line.empty()) line = std::string(what) + " failed";
    return line;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace orvane_relay
