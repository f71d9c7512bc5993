#pragma once
// The book of other relays' public shares that this relay watches: for each
// relay id whether its share is up, and since when it is down. Links that use
// another relay's share mark it down when they are lost. The book is bounded:
// past its size the least recently touched relay goes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "talvo_relay/base/loop.h"
#include "talvo_relay/federation/fed_config.h"
#include "talvo_relay/federation/recent_map.h"

namespace talvo_relay {

class PublicBook {
 public:
  struct Watched {
    bool up = true;
    std::optional<std::int64_t> downSince;  // ms since the epoch, while down
  };

  static constexpr std::size_t kMost = 1024;

  PublicBook(Loop& clock, PublicConfig settings, std::size_t most = kMost);

  // Watches a relay's share and counts it up (again). Anything but a relay
  // id (32 lowercase hex) is ignored.
  void watch(const std::string& relay);
  // A watched relay that is up goes down, noting when; a relay not watched,
  // or down already, is left as it is.
  void down(const std::string& relay);

  const Watched* of(const std::string& relay) const { return _watched.find(relay); }
  std::size_t size() const { return _watched.size(); }
  const PublicConfig& settings() const { return _settings; }

 private:
  Loop& _clock;
  PublicConfig _settings;
  RecentMap<Watched> _watched;
};

}  // namespace talvo_relay
