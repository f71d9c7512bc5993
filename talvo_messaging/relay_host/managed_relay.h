#pragma once
// A relay whose circle grants this program hands over. The relay hosted here
// is the only kind made in this program.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "talvo_messaging/relay_host/host_done.h"
#include "talvo_messaging/relay_host/host_limits.h"

namespace talvo_messaging {

class ManagedRelay {
 public:
  virtual ~ManagedRelay() = default;
  // Keeps this list of grant records; `done` is called once it is kept, or
  // with the problem when it could not be.
  virtual void setGrants(const std::vector<nlohmann::ordered_json>& grants, HostDone done) = 0;
  // What circle relay offers are made of.
  virtual std::optional<std::string> relayId() const = 0;
  virtual std::string via() const = 0;
  virtual const std::optional<HostLimits>& limits() const = 0;
  // Room hashes of the circles the relay is offered to.
  virtual std::set<std::string> circlesChosen() const = 0;
};

}  // namespace talvo_messaging
