#pragma once
// Qt's event loop must never see an exception (it would end the program):
// every slot and queued call from our code runs through here.

#include <exception>
#include <string>
#include <utility>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/text.h"

namespace orvane_relay {

template <typename F>
bool guarded(const char* what, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (const std::exception& e) {
    talvo_relay::logLine(std::string("relay: ") + what + " failed: " + talvo_relay::firstLine(e.what()));
  } catch (...) {
    talvo_relay::logLine(std::string("relay: ") + what + " failed");
  }
  return false;
}

}  // namespace orvane_relay
