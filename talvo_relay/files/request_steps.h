#pragma once
// Whether the later steps of the store's requests may still run: each step
// is wrapped by `guarded` (defined in files_routes.h), so a step that comes
// after the store stopped or went closes its connection instead.

#include <memory>

#include "talvo_relay/base/alive.h"

namespace talvo_relay {

class HttpExchange;

class RequestSteps {
 public:
  void start() { _stopped = false; }
  void stop() { _stopped = true; }

  // A callback for a later step of a request: it does nothing more once the
  // store has stopped or is gone (the connection is closed instead), and a
  // throw inside it is answered 500.
  template <typename F>
  auto guarded(const std::shared_ptr<HttpExchange>& ex, F f) const;

 private:
  bool _stopped = false;
  // Last: steps of requests in flight hold a weak reference.
  Alive _alive;
};

}  // namespace talvo_relay
