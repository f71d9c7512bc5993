#pragma once
// Home records given to this relay, by other relays ("home" gifts and the
// records in directory answers) or posted by their owners, and the move
// statements inside them: each is taken into the home book or the move
// book after its signature is checked, with the checks bounded per source
// and per second. One per federation's links; everything runs on the relay
// loop.

#include <cstdint>
#include <optional>
#include <string>

#include "talvo_relay/base/durations.h"
#include "talvo_relay/federation/fed_json.h"
#include "talvo_relay/federation/link_frames.h"
#include "talvo_relay/federation/recent_map.h"

namespace talvo_relay {

class FedRun;
class HomeBook;
class Loop;

class RecordGifts {
 public:
  // Gifts from a source without a hub URL, and from one with.
  static constexpr std::int64_t kPerHourNoUrl = 600;
  static constexpr std::int64_t kPerHour = 6000;

  // Signature checks of all sources together, a second.
  static constexpr std::int64_t kChecksPerSecond = 20;

  // Records go to `homes`, saved through `fed`; move statements to the
  // bound hub's move book.
  RecordGifts(FedRun& fed, Loop& loop, HomeBook& homes) : _fed(fed), _loop(loop), _homes(homes) {}

  // The words a record gift or post can give: "kept", "held", "busy",
  // "future", or a refusal of HomeRecord::read.
  // `place` is where an owner's own post came from (empty: counted nowhere).
  std::string take(const FedJson& record, const std::string& source, bool byOwner = false,
                   std::optional<std::int64_t> perHour = std::nullopt, const std::string& place = "");
  // Lets go of sources whose hour has run out.
  void purge(std::int64_t now);

 private:
  struct Checks {
    FixedCount inHour;
    FixedCount inSecond;
  };
  // A move statement inside a record gift.
  void takeMove(const FedJson& statement, const std::string& source, std::int64_t perHour);

  FedRun& _fed;
  Loop& _loop;
  HomeBook& _homes;
  RecentMap<Checks> _checks{50'000};
  FixedCount _checksNow;
};

}  // namespace talvo_relay
