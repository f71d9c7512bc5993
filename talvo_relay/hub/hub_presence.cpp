/*
 * Tracks who watches whom and turns arrivals, away flags, modes and departures into notices for
 * the watchers. said picks one handler per message, while seated, arrived, unwatchAll and
 * stillHereOrGone follow an end through its life. The maps of away times, modes and last-seen
 * times are kept per account, and presence itself is read from tables of ends owned elsewhere.
 * stillHereOrGone therefore needs the end to be out of its table already, as it judges by the ends
 * that remain.
 */
#include "talvo_relay/hub/hub_presence.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {

namespace {

constexpr const char* kBusy = "busy";
constexpr const char* kInvisible = "invisible";

constexpr std::array<std::string_view, 11> kAccountWords = {"acct-put",    "acct-find",    "acct-text",  "acct-get",
                                                            "acct-seed",   "acct-devices", "acct-hello", "acct-leave",
                                                            "acct-delete", "acct-move",    "acct-wasnt"};
constexpr std::array<std::string_view, 3> kWordWords = {"word-set", "word-drop", "word"};
constexpr std::array<std::string_view, 3> kInviteWords = {"invite", "invites", "invites-drop"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

HubPresence::HubPresence(Loop& loop, const Ends& ends) : _loop(loop), _ends(ends) {}

// Uses the same type tests as said, so a message accepted here finds a handler there. A lone "dir"
// holding a number passes neither.
bool HubPresence::sharedWithRooms(const HubJson& message) {
  auto is = [&](const char* key, auto test) {
    auto it = message.find(key);
    return it != message.end() && test(*it);
  };
  return is("dir", [](const HubJson& v) { return v.is_string(); }) ||
         is("watch", [](const HubJson& v) { return v.is_array(); }) ||
         is("mode", [](const HubJson& v) { return v.is_string(); }) ||
         is("away", [](const HubJson& v) { return v.is_boolean(); });
}

// One message has one effect, tried in the order dir, watch, mode, away: with both "mode" and
// "away" in it, only the mode is taken.
void HubPresence::said(const EndPtr& end, const HubJson& message) {
  if (auto dir = message.find("dir"); dir != message.end() && dir->is_string()) {
    directory(*end, dir->get<std::string>());
  } else if (auto list = message.find("watch"); list != message.end() && list->is_array()) {
    watch(end, *list);
  } else if (auto mode = message.find("mode"); mode != message.end() && mode->is_string()) {
    setMode(end->account, mode->get<std::string>());
  } else if (auto b = message.find("away"); b != message.end() && b->is_boolean()) {
    away(*end, b->get<bool>());
  }
}

void HubPresence::directory(HubEnd& end, const std::string& word) {
  if (word == "move") return;
  const char* text = presence_text::kNoHandles;
  if (oneOf(kAccountWords, word)) {
    text = presence_text::kNoAccounts;
  } else if (oneOf(kWordWords, word)) {
    text = presence_text::kNoWords;
  } else if (oneOf(kInviteWords, word)) {
    text = presence_text::kNoInvites;
  }
  HubJson answer = HubJson::object();
  answer["dir"] = "err";
  answer["about"] = word;
  answer["err"] = text;
  end.send(answer);
}

void HubPresence::watch(const EndPtr& end, const HubJson& list) {
  std::vector<std::string> candidates;
  // Entries that are not 32 lowercase hex characters are skipped and do not count towards the 500.
  for (const auto& v : list) {
    if (candidates.size() >= kMaxWatches) break;
    if (v.is_string() && isLowerHex(v.get_ref<const std::string&>(), 32)) candidates.push_back(v.get<std::string>());
  }
  for (const auto& id : candidates) {
    // Skipping known ids keeps an end listed once per account in _watchers, so it hears each
    // notice once.
    if (end->watching.count(id)) continue;
    if (end->watching.size() >= kMaxWatches) break;
    end->watching.insert(id);
    auto* set = _watchers.find(id);
    if (!set) set = &_watchers.put(id, {});
    set->push_back(end);
  }
  HubJson here = HubJson::array();
  HubJson away = HubJson::array();
  HubJson busy = HubJson::array();
  HubJson seen = HubJson::object();
  // The answer covers every candidate, also those that got no watch because the end was full. A
  // hidden account falls into the same branch as an absent one and shows at most its last-seen
  // time.
  for (const auto& id : candidates) {
    if (shown(id)) {
      here.push_back(id);
      if (_awaySince.contains(id)) away.push_back(id);
      if (const auto* mode = _modes.find(id); mode && *mode == kBusy) busy.push_back(id);
    } else if (const auto* t = _lastSeen.find(id)) {
      seen[id] = *t;
    }
  }
  HubJson answer = HubJson::object();
  answer["here"] = std::move(here);
  answer["away"] = std::move(away);
  answer["busy"] = std::move(busy);
  answer["seen"] = std::move(seen);
  end->send(answer);
}

void HubPresence::setMode(const std::string& account, const std::string& mode) {
  // Any other word means the normal mode, which is stored as no entry at all.
  const std::string next = mode == kBusy || mode == kInvisible ? mode : std::string();
  const std::string* stored = _modes.find(account);
  const std::string old = stored ? *stored : std::string();
  if (next == old || !present(account)) return;
  if (next.empty()) {
    _modes.erase(account);
  } else {
    _modes.put(account, next);
  }
  const std::int64_t now = _loop.nowMs();
  if (next == kInvisible) {
    // Hiding has to look like leaving, so the last-seen time is now, even if the account was
    // already away.
    keepSeen(account, now);
    tellWatchers(account, HubJson{{"went", account}, {"at", now}});
    return;
  }
  // Watchers were last told "went", so "came" must go first, followed by the away state with the
  // time recorded while hidden.
  if (old == kInvisible) {
    tellWatchers(account, HubJson{{"came", account}});
    if (const auto* at = _awaySince.find(account)) {
      tellWatchers(account, HubJson{{"away", account}, {"is", true}, {"at", *at}});
    }
  }
  // From invisible to busy this follows "came". From invisible to normal it stays silent, as
  // "came" alone already means not busy.
  if ((old == kBusy) != (next == kBusy)) tellWatchers(account, HubJson{{"busy", account}, {"is", next == kBusy}});
}

void HubPresence::away(HubEnd& end, bool b) {
  end.away = b;
  const std::string& account = end.account;
  // The account is away only when all its ends are. A repeated flag leaves this unchanged and so
  // keeps the first away time.
  const bool all = allAway(account);
  if (all == _awaySince.contains(account)) return;
  const std::int64_t now = _loop.nowMs();
  if (all) {
    _awaySince.put(account, now);
  } else {
    _awaySince.erase(account);
  }
  if (shown(account)) tellWatchers(account, HubJson{{"away", account}, {"is", all}, {"at", now}});
}

// The erase stands first in the condition so that the stored time goes even when the account is
// hidden and no notice is sent.
void HubPresence::seated(const std::string& account, bool wasAbsent) {
  // An invisible account's devices come and go unseen.
  if (_awaySince.erase(account) && !wasAbsent && shown(account)) {
    tellWatchers(account, HubJson{{"away", account}, {"is", false}, {"at", _loop.nowMs()}});
  }
}

// Only an account's first end brings a mode; the hello of a second device cannot change it. The
// mode is stored before shown is asked, or an invisible account would be announced.
void HubPresence::arrived(const std::string& account, bool wasAbsent, const std::optional<std::string>& mode) {
  if (!wasAbsent) return;
  if (mode && (*mode == kBusy || *mode == kInvisible)) _modes.put(account, *mode);
  if (!shown(account)) return;
  tellWatchers(account, HubJson{{"came", account}});
  if (const auto* m = _modes.find(account); m && *m == kBusy) {
    tellWatchers(account, HubJson{{"busy", account}, {"is", true}});
  }
}

void HubPresence::unwatchAll(HubEnd& end) {
  for (const auto& account : end.watching) {
    if (auto* set = _watchers.find(account)) {
      // Compared by address, since only a reference to the end is at hand. Emptied lists are
      // erased, so watched() counts accounts that still have a watcher.
      std::erase_if(*set, [&](const EndPtr& e) { return e.get() == &end; });
      if (set->empty()) _watchers.erase(account);
    }
  }
  end.watching.clear();
}

void HubPresence::stillHereOrGone(const std::string& account) {
  const std::int64_t now = _loop.nowMs();
  // If the end that left was the last active one, the account becomes away from this moment.
  if (present(account)) {
    const bool all = allAway(account);
    if (all == _awaySince.contains(account)) return;
    if (all) {
      _awaySince.put(account, now);
    } else {
      _awaySince.erase(account);
    }
    if (shown(account)) tellWatchers(account, HubJson{{"away", account}, {"is", all}, {"at", now}});
    return;
  }
  // Both entries are taken before the invisible check, so nothing stale waits for the next
  // arrival.
  auto mode = _modes.take(account);
  auto awayAt = _awaySince.take(account);
  // Away at 1000 and gone at 6000 is reported as gone at 1000.
  const std::int64_t at = awayAt.value_or(now);
  // Watchers already count a hidden account as gone; a notice or a new last-seen time would reveal
  // when it really left.
  if (mode && *mode == kInvisible) return;
  keepSeen(account, at);
  tellWatchers(account, HubJson{{"went", account}, {"at", at}});
}

void HubPresence::keepSeen(const std::string& account, std::int64_t at) {
  _lastSeen.put(account, at);
  _lastSeen.trim(kLastSeen);
}

bool HubPresence::present(const std::string& account) const {
  return _ends.contains(account) || (_guests && _guests->contains(account));
}

bool HubPresence::shown(const std::string& account) const {
  if (!present(account)) return false;
  const auto* mode = _modes.find(account);
  return !mode || *mode != kInvisible;
}

// A missing list counts as away, so an account without ends gives true; stillHereOrGone asks
// present first.
bool HubPresence::allAway(const std::string& account) const {
  auto allOf = [&](const Ends* table) {
    const auto* list = table ? table->find(account) : nullptr;
    return !list || std::all_of(list->begin(), list->end(), [](const EndPtr& e) { return e->away; });
  };
  return allOf(&_ends) && allOf(_guests);
}

void HubPresence::tellWatchers(const std::string& account, const HubJson& object) {
  auto* set = _watchers.find(account);
  if (!set) return;
  // A snapshot: a watcher may go while it is told.
  const std::vector<EndPtr> snapshot = *set;
  for (const auto& watcher : snapshot) watcher->send(object);
}

}  // namespace talvo_relay
