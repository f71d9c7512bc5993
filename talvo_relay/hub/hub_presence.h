#pragma once
// Presence: members watch accounts and are told when one comes, goes, is
// away on every device or busy, and when an absent one was last seen. An
// account is present while it has a live end here; busy and invisible are
// modes it may choose, and invisible hides it from watchers. Also answers
// the directory requests this hub does not serve. The hub owns it and calls
// it when an end arrives, speaks or goes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvo_relay/hub/hello.h"
#include "talvo_relay/hub/hub_end.h"
#include "talvo_relay/hub/ordered_map.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

namespace presence_text {
inline constexpr const char* kNoAccounts = "This server keeps no accounts.";
inline constexpr const char* kNoWords = "This server keeps no invite words.";
inline constexpr const char* kNoInvites = "This server keeps no invites.";
inline constexpr const char* kNoHandles = "This server keeps no handles.";
}  // namespace presence_text

class HubPresence {
 public:
  // Watches per end. Watchers and lookers are bounded through the ends:
  // at most 200 connections, each watching at most this many accounts.
  static constexpr std::size_t kMaxWatches = 500;
  static constexpr std::size_t kLastSeen = 200'000;

  using EndPtr = std::shared_ptr<HubEnd>;
  using Ends = OrderedMap<std::string, std::vector<EndPtr>>;

  // `ends` is the hub's table of live member ends per account.
  HubPresence(Loop& loop, const Ends& ends);
  // The hub's guest ends that said they are present, per account: they
  // count as present as live ends do.
  void setGuests(const Ends* guests) { _guests = guests; }
  HubPresence(const HubPresence&) = delete;
  HubPresence& operator=(const HubPresence&) = delete;

  // A message for presence: a string "dir", a list "watch", a string
  // "mode" or a boolean "away".
  static bool sharedWithRooms(const HubJson& message);
  // Handles one such message ("dir": "move" excepted: moves are the hub's).
  void said(const EndPtr& end, const HubJson& message);

  // An end of the account was seated; `wasAbsent` is whether the account
  // had no end before it. Ends an away time.
  void seated(const std::string& account, bool wasAbsent);
  // The seated end was welcomed: its hello's mode and the "came" notices.
  void arrived(const std::string& account, bool wasAbsent, const std::optional<std::string>& mode);
  // The end is going: its watches end.
  void unwatchAll(HubEnd& end);
  // After one of the account's ends was removed.
  void stillHereOrGone(const std::string& account);

  void setMode(const std::string& account, const std::string& mode);
  void keepSeen(const std::string& account, std::int64_t at);

  bool present(const std::string& account) const;
  bool shown(const std::string& account) const;
  bool allAway(const std::string& account) const;
  bool seen(const std::string& account) const { return _lastSeen.contains(account); }
  std::size_t lastSeenSize() const { return _lastSeen.size(); }
  std::size_t watched() const { return _watchers.size(); }

 private:
  void watch(const EndPtr& end, const HubJson& list);
  void away(HubEnd& end, bool b);
  void directory(HubEnd& end, const std::string& word);
  void tellWatchers(const std::string& account, const HubJson& object);

  Loop& _loop;
  const Ends& _ends;
  const Ends* _guests = nullptr;
  OrderedMap<std::string, std::vector<EndPtr>> _watchers;
  OrderedMap<std::string, std::int64_t> _awaySince;
  OrderedMap<std::string, std::string> _modes;
  OrderedMap<std::string, std::int64_t> _lastSeen;
};

}  // namespace talvo_relay
