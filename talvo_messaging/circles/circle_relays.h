#pragma once
// Record keeping of circle relays: which relays are offered to, accepted
// by, declined by or withdrawn from each circle, from the newest checked
// records, with the actions that make records. Entries live in memory only.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talvo_messaging/circles/circles.h"
#include "talvo_messaging/circles/relay_canon.h"

namespace talvo_messaging {

enum class CircleRelayStatus { offered, accepted, declined, withdrawn };

// The terms a relay is offered with.
struct CircleRelayLimits {
  std::int64_t disk = 0;
  std::int64_t up = 0;
  std::int64_t down = 0;
  bool direct = false;  // members may reach the relay directly while the via hub is down
  friend bool operator==(const CircleRelayLimits&, const CircleRelayLimits&) = default;
};

struct CircleRelayOffer {
  std::string relay;
  std::string addr;
  std::optional<std::string> direct;
  std::int64_t disk = 0, up = 0, down = 0;
  std::string by;
  std::int64_t at = 0;
  // Nothing when "at" is not an integer.
  static std::optional<CircleRelayOffer> parse(const Record& record);
};

struct CircleRelayGrant {
  std::string relay;
  std::string addr;
  std::optional<std::string> direct;
  std::string owner;
  std::int64_t disk = 0, up = 0, down = 0;
  std::int64_t until = 0;
  std::string by;
  std::string roster;
  FrozenRecord record;  // what the grants file carries
  // Nothing when "until" is not an integer or "owner" not a text.
  static std::optional<CircleRelayGrant> parse(const Record& record);
};

struct CircleRelayWithdraw {
  std::string by;
  std::int64_t at = 0;
  static std::optional<CircleRelayWithdraw> parse(const Record& record);
};

// A live relay of a circle.
struct CircleRelay {
  std::string relay;
  std::string addr;
  std::string by;  // author of the offer, empty without one
  std::int64_t disk = 0, up = 0, down = 0;
  FrozenRecord grant;
};

class CircleRelays {
 public:
  static constexpr std::int64_t kGrantMs = 7'776'000'000;    // 90 days
  static constexpr std::int64_t kAheadMs = 7'862'400'000;    // 91 days
  static constexpr std::int64_t kRenewMs = 2'592'000'000;    // 30 days
  // Records come from other members: the table keeps this many relays per
  // circle and this many circles, dropping the least recently changed.
  static constexpr std::size_t kMostRelays = 256;
  static constexpr std::size_t kMostCircles = 256;

  using Done = std::function<void(bool)>;

  explicit CircleRelays(Circles& circles) : _circles(circles) {}
  CircleRelays(const CircleRelays&) = delete;
  CircleRelays& operator=(const CircleRelays&) = delete;

  // Checks a record and keeps it when it is newer than what it replaces;
  // answers whether it was taken.
  bool take(const Circle& circle, const Record& record);
  std::optional<CircleRelayStatus> statusIn(const Circle& circle, const std::string& relay) const;
  // Accepted relays with a grant, by relay id.
  std::vector<CircleRelay> liveOf(const Circle& circle) const;
  // The held offer of a relay in a circle.
  const CircleRelayOffer* offerOf(const Circle& circle, const std::string& relay) const;

  // Circle seed -> status of the signer's offered relay there.
  const std::map<std::string, CircleRelayStatus>& statuses() const { return _statuses; }
  std::uint64_t listen(std::function<void()> listener);
  void unlisten(std::uint64_t id);

  // Each answers through `done` whether it made a record.
  void offerRelay(const Circle& circle, const CircleRelayLimits& limits, const std::string& addr,
                  const std::optional<std::string>& node, const std::string& relay, Done done);
  void accept(const Circle& circle, const std::string& relay, Done done);
  void withdraw(const Circle& circle, const std::string& relay, Done done);
  // Renews the signer's accepted grants that end within 30 days; answers
  // how many.
  void renew(std::function<void(int)> done);

 private:
  struct Entry {
    std::optional<CircleRelayOffer> offer;
    std::optional<CircleRelayGrant> grant;
    std::optional<CircleRelayWithdraw> withdraw;
    std::uint64_t touched = 0;
  };
  struct Table {
    std::map<std::string, Entry> relays;
    std::uint64_t touched = 0;
  };

  const Circle& resolve(const Circle& circle) const;
  const Entry* entryOf(const Circle& circle, const std::string& relay) const;
  Entry& entryFor(const Circle& circle, const std::string& relay);
  CircleRelayStatus statusOf(const Circle& circle, const Entry& entry) const;
  bool believe(const Circle& circle, const CircleRelayGrant& grant) const;
  void noteChange(const Circle& circle, const std::string& relay, const Entry& entry,
                  std::optional<CircleRelayStatus> before);
  void changed();
  void grant(const Circle& circle, const std::string& relay, const std::string& addr,
             const std::optional<std::string>& node, std::int64_t disk, std::int64_t up, std::int64_t down, Done done);
  std::int64_t now() const { return _circles.now(); }

  Circles& _circles;
  std::map<std::string, Table> _tables;  // by circle seed
  std::uint64_t _clock = 0;
  std::map<std::string, CircleRelayStatus> _statuses;
  common::Listeners<> _listeners;
};

}  // namespace talvo_messaging
