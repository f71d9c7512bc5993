#pragma once
// What a guarded socket asks of the traffic meter: each call counts n bytes
// and gives how long they wait before they go on. The traffic meter
// (traffic/traffic.h) implements it; the wire module only calls through it.

#include <chrono>
#include <cstdint>

namespace talvo_relay {

class WireMeter {
 public:
  // n bytes received: the wait before they are handed on.
  virtual std::chrono::microseconds inWait(std::int64_t n) = 0;
  // n bytes to send: the wait before they are written.
  virtual std::chrono::microseconds outWait(std::int64_t n) = 0;

 protected:
  WireMeter() = default;
  WireMeter(const WireMeter&) = default;
  WireMeter& operator=(const WireMeter&) = default;
  ~WireMeter() = default;
};

}  // namespace talvo_relay
