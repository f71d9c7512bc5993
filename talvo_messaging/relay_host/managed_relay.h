#pragma once
// A relay whose circle grants this program hands over. The relay hosted here
// is the only kind made in this program.

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <vector>

namespace talvo_messaging {

class ManagedRelay {
 public:
  virtual ~ManagedRelay() = default;
  // Keeps this list of grant records; `done` is called once it is kept (or
  // could not be).
  virtual void setGrants(const std::vector<nlohmann::ordered_json>& grants, std::function<void()> done) = 0;
};

}  // namespace talvo_messaging
