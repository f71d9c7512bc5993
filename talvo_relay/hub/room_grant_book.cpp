/*
 * Keeps one signed grant set per room key, ordered by when it came, and mirrors changes to a log
 * when a folder was given. load fills the map from that log, keep replaces a room's set, and
 * startFrom copies a set back into an anchor of the same owner. Sets go in through put and out
 * through forget, so the running count of writers stays equal to the sum over the sets.
 */
#include "talvo_relay/hub/room_grant_book.h"

#include <vector>

#include "talvo_relay/crypto/hex.h"

namespace talvo_relay {

namespace {

// Three characters of prefix and 32 of hex make 35. The size is tested first, so substr(3) is
// never asked of a shorter string.
bool isRoomKey(const std::string& key) { return key.size() == 35 && key.rfind("ro:", 0) == 0 && isLowerHex(key.substr(3), 32); }

}  // namespace

RoomGrantBook::RoomGrantBook(Loop& loop, FileIo& io, Worker& worker, std::optional<std::filesystem::path> relayDir)
    : _loop(loop) {
  if (relayDir) _log = std::make_unique<KeptLog>(_loop, *relayDir / kFile, io, worker);
}

RoomGrantBook::~RoomGrantBook() = default;

KeptJson RoomGrantBook::jsonOf(const Set& set) {
  KeptJson writers = KeptJson::array();
  for (const auto& id : set.writers) writers.push_back(id);
  return KeptJson{{"owner", set.owner}, {"gv", set.version}, {"w", std::move(writers)}};
}

KeptLog::Entries RoomGrantBook::all() const {
  KeptLog::Entries out;
  out.reserve(_sets.size());
  for (const auto& [key, set] : _sets) out.emplace_back(key, jsonOf(set));
  return out;
}

void RoomGrantBook::load() {
  if (!_log) return;
  // Entries that do not read are left out; a file that does not read at
  // all is set aside by the log.
  for (const auto& [key, value] : _log->load()) {
    if (!isRoomKey(key) || !value.is_object()) continue;
    const auto owner = value.find("owner");
    const auto version = value.find("gv");
    const auto writers = value.find("w");
    // Each value is read only after its presence and type are checked. The writers may number 201:
    // 200 grants and the owner.
    if (owner == value.end() || !owner->is_string() || !isLowerHex(owner->get<std::string>(), 66) ||
        version == value.end() || !version->is_number_integer() || version->get<std::int64_t>() < 1 ||
        writers == value.end() || !writers->is_array() || writers->size() > RoomGrants::kMaxGrants + 1) {
      continue;
    }
    Set set{owner->get<std::string>(), version->get<std::int64_t>(), {}};
    for (const auto& id : *writers) {
      // A bad id is skipped alone; the rest of the set stays.
      if (id.is_string() && isLowerHex(id.get<std::string>(), 32)) set.writers.insert(id.get<std::string>());
    }
    put(key, std::move(set));
  }
  trim();
}

void RoomGrantBook::put(const std::string& key, Set set) {
  // Replacing a set of 5 writers by one of 3 takes 5 off the count before put adds 3. The key also
  // goes in anew, so it counts as the newest.
  forget(key);
  _writers += set.writers.size();
  _sets.put(key, std::move(set));
}

void RoomGrantBook::forget(const std::string& key) {
  if (auto gone = _sets.take(key)) _writers -= gone->writers.size();
}

void RoomGrantBook::trim() {
  while (!_sets.empty() && (_sets.size() > kMaxRooms || _writers > kMaxWriters)) {
    // A copy, because forget removes the entry and the log still needs the key.
    const std::string oldest = _sets.begin()->first;
    forget(oldest);
    if (_log) _log->remove(oldest);
  }
}

void RoomGrantBook::startFrom(const std::string& key, RoomGrants::Anchor& anchor) const {
  const Set* set = _sets.find(key);
  if (!set || set->owner != anchor.owner) return;
  anchor.grantsVersion = set->version;
  anchor.writers = set->writers;
  anchor.writers.insert(anchor.ownerId);
}

void RoomGrantBook::keep(const std::string& key, const RoomGrants::Anchor& anchor) {
  // Versions -1 and 0 mean that no signed set governs the room, so there is nothing to keep.
  if (anchor.grantsVersion < 1) return;
  put(key, Set{anchor.owner, anchor.grantsVersion, anchor.writers});
  // Logged before trim, so that a removal by trim comes after the write it undoes.
  if (_log) _log->set(key, jsonOf(*_sets.find(key)));
  trim();
  save();
}

void RoomGrantBook::sweep(const std::function<bool(const std::string&)>& lives) {
  // Collected first, since forget would change the map while it is being walked.
  std::vector<std::string> gone;
  for (const auto& [key, set] : _sets) {
    if (!lives(key)) gone.push_back(key);
  }
  for (const auto& key : gone) {
    forget(key);
    if (_log) _log->remove(key);
  }
  if (!gone.empty()) save();
}

// At once: a set that drops an admin must not be lost to a restart soon
// after. Sets change seldom, and the log writes on its own worker.
void RoomGrantBook::save() {
  if (_log) _log->flush(static_cast<std::int64_t>(_sets.size()), [this] { return all(); });
}

void RoomGrantBook::stop() {
  if (_log) _log->flushNow([this] { return all(); }, static_cast<std::int64_t>(_sets.size()));
}

}  // namespace talvo_relay
