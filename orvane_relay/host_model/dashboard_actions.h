#pragma once
// What the dashboard awaits of the relay host: keeping limits and moving the
// relay here. The host-relay pane's host answers both, as it answers the
// wizard's calls.

#include <exception>
#include <functional>
#include <string>

#include "talvo_messaging/relay_host/host_limits.h"

namespace orvane_relay::host_model {

// Answers come back on the UI thread; each `done` is called once. A call
// may also throw.
class DashboardActions {
 public:
  virtual ~DashboardActions() = default;
  virtual void setLimits(const talvo_messaging::HostLimits& limits, std::function<void(std::exception_ptr)> done) = 0;
  virtual void runIn(std::function<void(std::exception_ptr)> done) = 0;
  virtual void setReach(int port, const std::string& via, std::function<void(std::exception_ptr)> done) = 0;
};

}  // namespace orvane_relay::host_model
