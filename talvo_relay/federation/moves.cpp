/*
 * Keeps a book of key moves, one entry per old id, and stores it as moves.json. Statements come in
 * through take, or through merge with whole entries; a different new id for the same old id
 * becomes the contest, and follow then stops at that entry until a release leaves one claimant.
 * settle closes entries once the contest time is over. Changes pass through tell, which marks the
 * book as changed and drops the entry's stored text before the listeners run. Writing joins those
 * texts, either on the worker through writeOff or at once through save.
 */
#include "talvo_relay/federation/moves.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "talvo_relay/base/log.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/store/whole_file.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

// The switch has no default, so a compiler can warn when a new value lacks a word. The return
// after it serves a value outside the enum.
std::string_view nameOf(MoveTake take) {
  switch (take) {
    case MoveTake::fresh: return "fresh";
    case MoveTake::repeat: return "repeat";
    case MoveTake::contested: return "contested";
    case MoveTake::late: return "late";
    case MoveTake::taken: return "taken";
    case MoveTake::bad: return "bad";
    case MoveTake::full: return "full";
  }
  return "bad";
}

std::string_view nameOf(MoveChange change) {
  switch (change) {
    case MoveChange::taken: return "taken";
    case MoveChange::changed: return "changed";
    case MoveChange::contested: return "contested";
    case MoveChange::released: return "released";
    case MoveChange::settled: return "settled";
  }
  return "changed";
}

// ---- MoveEntry ----

bool MoveEntry::isReleased(const std::string& id) const {
  return std::find(released.begin(), released.end(), id) != released.end();
}

// The new ids still in the running: the move first, then the contest, each left out once released.
// The pointers lead into this entry and last only as long as it stays in place with the same
// contest.
std::vector<const MoveStatement*> MoveEntry::claims() const {
  std::vector<const MoveStatement*> out;
  if (!isReleased(move.n())) out.push_back(&move);
  if (contest && !isReleased(contest->n())) out.push_back(&*contest);
  return out;
}

std::vector<std::string> MoveEntry::claimants() const {
  std::vector<std::string> out;
  for (const MoveStatement* s : claims()) out.push_back(s->n());
  return out;
}

// An entry is in dispute once it has a contest or a "wasnt" mark. It thaws when something has been
// released and at most one claim is left: with claims B and C, releasing C thaws it and leaves B.
bool MoveEntry::frozen() const {
  if (!contest && !wasnt) return false;
  return released.empty() || claims().size() > 1;
}

// Optional fields are written only when set, and fromJson reads a missing one as unset. The holder
// goes in only when the caller asks for it.
FedJson MoveEntry::toJson(bool withHolder) const {
  FedJson out = FedJson::object();
  out["move"] = move.map();
  out["listed"] = listed;
  out["at"] = at;
  if (contest) {
    out["contest"] = contest->map();
    out["contestListed"] = contestListed;
  }
  if (contestAt) out["contestAt"] = *contestAt;
  if (wasnt) out["wasnt"] = *wasnt;
  if (wasntAt) out["wasntAt"] = *wasntAt;
  if (!released.empty()) out["released"] = released;
  if (settled) out["settled"] = true;
  if (withHolder && holder) out["holder"] = *holder;
  return out;
}

// An entry needs a whole "at" and a readable "move"; without either there is no entry. The other
// fields fall back to unset when missing or of the wrong kind.
std::optional<MoveEntry> MoveEntry::fromJson(const FedJson& value) {
  if (!value.is_object()) return std::nullopt;
  auto atIt = value.find("at");
  if (atIt == value.end()) return std::nullopt;
  auto at = int64Of(*atIt);
  if (!at) return std::nullopt;
  auto moveIt = value.find("move");
  if (moveIt == value.end()) return std::nullopt;
  // The relay's own file is trusted as written: no clock, no signatures.
  auto move = MoveStatement::read(*moveIt, 0, false).second;
  if (!move) return std::nullopt;
  MoveEntry entry{std::move(*move)};
  entry.at = *at;
  auto isTrue = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
  };
  auto intAt = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = value.find(key);
    return it == value.end() ? std::nullopt : int64Of(*it);
  };
  if (auto it = value.find("contest"); it != value.end()) entry.contest = MoveStatement::read(*it, 0, false).second;
  entry.listed = isTrue("listed");
  entry.contestListed = isTrue("contestListed");
  entry.settled = isTrue("settled");
  entry.contestAt = intAt("contestAt");
  entry.wasntAt = intAt("wasntAt");
  if (const std::string* s = stringAt(value, "wasnt")) entry.wasnt = *s;
  if (const std::string* s = stringAt(value, "holder")) entry.holder = *s;
  if (auto it = value.find("released"); it != value.end() && it->is_array()) {
    for (const auto& id : *it) {
      // Repeated ids are dropped, so each released id is held once.
      if (id.is_string() && !entry.isReleased(id.get<std::string>())) entry.released.push_back(id.get<std::string>());
    }
  }
  return entry;
}

// ---- Moves ----

Moves::Moves(Loop& loop, std::optional<std::filesystem::path> folder, std::size_t maxEntries, FileIo& io,
             Worker& worker)
    : _loop(loop),
      _maxEntries(maxEntries),
      _io(io),
      _jobs(worker, [&loop](std::function<void()> task) { loop.post(std::move(task)); }) {
  // Without a folder _file stays empty, and load, save and saveSoon then do nothing.
  if (folder) _file = *folder / kFileName;
}

// _index maps an old id to its position, which _entries and _parts share. An id without an entry
// gives null.
MoveEntry* Moves::of(const std::string& id) {
  auto it = _index.find(id);
  return it == _index.end() ? nullptr : &_entries[it->second];
}

const MoveEntry* Moves::of(const std::string& id) const {
  auto it = _index.find(id);
  return it == _index.end() ? nullptr : &_entries[it->second];
}

std::optional<FedJson> Moves::statementOf(const std::string& id) const {
  const MoveEntry* entry = of(id);
  if (!entry) return std::nullopt;
  return entry->move.map();
}

// Call this after the entry has been changed. The stored text is dropped before the listeners run,
// so one that asks for parts() gets the new state.
void Moves::tell(MoveEntry& entry, MoveChange change) {
  _changed = true;
  if (auto it = _index.find(entry.move.o()); it != _index.end()) _parts[it->second] = nullptr;
  // A listener added during the calls is not called for this change.
  listeners.tell(entry, change);
}

bool Moves::full() {
  if (_entries.size() < _maxEntries) return false;
  // Logged once, as each further move would repeat the same text.
  if (!_toldFull) {
    _toldFull = true;
    logLine("relay: the move book holds " + std::to_string(_entries.size()) + " moves; new moves are refused");
  }
  return true;
}

// Adds to _entries and _parts together, because both are read by the same index. The old id is
// copied first, since the entry is moved from. The caller makes sure that the old id is not in the
// book yet and tells the listeners itself.
MoveEntry* Moves::add(MoveEntry entry) {
  std::string id = entry.move.o();
  _entries.push_back(std::move(entry));
  _parts.push_back(nullptr);
  _index[id] = _entries.size() - 1;
  MoveEntry& added = _entries.back();
  claimed(added.move.n());
  if (added.contest) claimed(added.contest->n());
  return &added;
}

// Files one statement and says what became of it. The entry returned is the one already held for
// that old id, even when the verdict is bad, and null if there is none.
std::pair<MoveEntry*, MoveTake> Moves::take(const FedJson& value) {
  const std::int64_t now = _loop.nowMs();
  // A statement already held is known by its map, without checking again.
  MoveEntry* known = nullptr;
  // The "o" is not checked yet and serves only to find an entry. The full comparison with the held
  // map decides, which saves two signature checks on a repeat.
  if (const std::string* o = stringAt(value, "o")) known = of(*o);
  if (known && (known->move.sameAs(value) || (known->contest && known->contest->sameAs(value)))) {
    return {known, MoveTake::repeat};
  }
  auto statement = MoveStatement::check(value, now);
  if (!statement) return {known, MoveTake::bad};
  MoveEntry* entry = of(statement->o());
  if (!entry) {
    if (full()) return {nullptr, MoveTake::full};
    MoveEntry fresh{std::move(*statement)};
    fresh.at = now;
    entry = add(std::move(fresh));
    tell(*entry, MoveChange::taken);
    return {entry, MoveTake::fresh};
  }
  // A differently signed statement to a new id already held adds no claim, so the first one stays.
  if (statement->n() == entry->move.n() || (entry->contest && statement->n() == entry->contest->n())) {
    return {entry, MoveTake::repeat};
  }
  // An entry has room for two claims, so a third new id is turned away whatever its age.
  if (entry->contest) return {entry, MoveTake::taken};
  // The time counts from when the entry was filed here, not from the date in the statement. At
  // exactly kContestMs it is already too late.
  if (now - entry->at >= kContestMs) return {entry, MoveTake::late};
  entry->contest = std::move(*statement);
  // The id is read from the stored contest because the statement has just been moved from.
  claimed(entry->contest->n());
  entry->contestListed = false;
  entry->contestAt = now;
  tell(*entry, MoveChange::contested);
  return {entry, MoveTake::contested};
}

// Takes in an entry from elsewhere and returns true when the book changed by it. With `kept` the
// dates, marks and releases count as well; without it they are ignored.
bool Moves::merge(const FedJson& value, bool kept) {
  if (!value.is_object()) return false;
  if (!kept) {
    // Only the statements count: they carry their own proof.
    bool grew = false;
    for (const char* key : {"move", "contest"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      MoveTake verdict = take(*it).second;
      grew = grew || verdict == MoveTake::fresh || verdict == MoveTake::contested;
    }
    return grew;
  }

  const std::int64_t now = _loop.nowMs();
  // A statement equal to one already held is taken from the book without checking its signatures
  // again. Anything else goes through the full check, and a failure counts as absent.
  auto readStatement = [&](const char* key) -> std::optional<MoveStatement> {
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    if (const std::string* o = stringAt(*it, "o")) {
      if (const MoveEntry* held = of(*o)) {
        if (held->move.sameAs(*it)) return held->move;
        if (held->contest && held->contest->sameAs(*it)) return held->contest;
      }
    }
    return MoveStatement::check(*it, now);
  };
  auto move = readStatement("move");
  if (!move) return false;
  auto contest = readStatement("contest");
  // Both statements must leave the same old id for different new ids. Otherwise the whole value is
  // refused before anything is changed.
  if (contest && (contest->o() != move->o() || contest->n() == move->n())) return false;

  auto intAt = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = value.find(key);
    return it == value.end() ? std::nullopt : int64Of(*it);
  };
  auto isTrue = [&](const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
  };
  std::optional<std::int64_t> sentAt = intAt("at");
  // A date in the future is cut down to now, as it would keep the entry open to contest for
  // longer. A missing date becomes now as well.
  const std::int64_t filedAt = sentAt && *sentAt < now ? *sentAt : now;
  const bool listedMark = isTrue("listed");
  const bool contestMark = isTrue("contestListed");

  bool modified = false;
  MoveChange change = MoveChange::changed;
  MoveEntry* entry = of(move->o());
  auto becomeContest = [&](const MoveStatement& s, bool mark) {
    entry->contest = s;
    claimed(s.n());
    entry->contestListed = mark;
    entry->contestAt = intAt("contestAt").value_or(now);
    change = MoveChange::contested;
    modified = true;
  };
  if (!entry) {
    if (full()) return false;
    MoveEntry fresh{*move};
    fresh.at = filedAt;
    fresh.listed = listedMark;
    entry = add(std::move(fresh));
    change = MoveChange::taken;
    modified = true;
  } else {
    // The other book may hold the two claims the other way round. If this entry moves to B and the
    // value has move C and contest B, C becomes the contest here and B is passed over as known.
    for (auto [s, mark] : {std::pair{&move, listedMark}, std::pair{&contest, contestMark}}) {
      if (!*s) continue;
      const MoveStatement& st = **s;
      if (st.n() == entry->move.n() || (entry->contest && st.n() == entry->contest->n())) continue;
      if (!entry->contest) becomeContest(st, mark);
    }
    if (entry->move.n() == move->n() && listedMark && !entry->listed) {
      entry->listed = true;
      modified = true;
    }
    // The earlier filing date wins, so merging can shorten the time for a contest but never
    // lengthen it.
    if (filedAt < entry->at) {
      entry->at = filedAt;
      modified = true;
    }
  }
  // An existing entry has a contest by now if the value brought one, so this serves the entry just
  // added.
  if (contest && !entry->contest) becomeContest(*contest, contestMark);
  // The first "wasnt" stays. An empty text is accepted and still counts as set, which freezes the
  // entry.
  if (const std::string* wasnt = stringAt(value, "wasnt");
      wasnt && (wasnt->empty() || isLowerHex(*wasnt, 32)) && !entry->wasnt) {
    entry->wasnt = *wasnt;
    entry->wasntAt = intAt("wasntAt").value_or(now);
    change = MoveChange::contested;
    modified = true;
  }
  if (auto it = value.find("released"); it != value.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (!id.is_string()) continue;
      // The claimants are worked out anew for each id, so a repeated id no longer matches after
      // its first release. Ids that claim nothing are ignored.
      auto claimants = entry->claimants();
      const std::string& text = id.get_ref<const std::string&>();
      if (std::find(claimants.begin(), claimants.end(), text) == claimants.end()) continue;
      entry->released.push_back(text);
      modified = true;
      // The listeners get one change for the whole merge, so a release does not replace "taken" or
      // "contested".
      if (change == MoveChange::changed) change = MoveChange::released;
    }
  }
  if (!modified) return false;
  tell(*entry, change);
  return true;
}

// Marks entries as settled once the contest time is over, at the same moment from which take
// answers late. Entries still in dispute are passed over and looked at again in the next call.
std::vector<MoveEntry*> Moves::settle() {
  const std::int64_t now = _loop.nowMs();
  std::vector<MoveEntry*> out;
  // By index: a listener may file new entries meanwhile (they are too young).
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    MoveEntry& entry = _entries[i];
    if (entry.settled || now - entry.at < kContestMs) continue;
    std::size_t claimants = entry.claims().size();
    // The same rule as in frozen: a disputed entry needs a release and exactly one claim left.
    if ((entry.contest || entry.wasnt) && (entry.released.empty() || claimants != 1)) continue;
    if (claimants < 1) continue;
    entry.settled = true;
    tell(entry, MoveChange::settled);
    out.push_back(&entry);
  }
  return out;
}

// Goes from id to id while each entry has a single undisputed claim, so with A moved to B and B to
// C it turns A into C. An id without an entry comes back unchanged. The limit on steps ends a
// circle such as A to B and B to A.
std::string Moves::follow(const std::string& id) const {
  std::string at = id;
  for (int step = 0; step < kFollowSteps; ++step) {
    const MoveEntry* entry = of(at);
    if (!entry || entry->frozen()) break;
    auto claims = entry->claims();
    if (claims.size() != 1) break;
    at = claims.front()->n();
  }
  return at;
}

std::vector<const MoveEntry*> Moves::since() const {
  const std::int64_t cutoff = _loop.nowMs() - kSinceMs;
  // A time that is not set is never recent, and one exactly at the cutoff still counts.
  auto recent = [&](std::optional<std::int64_t> t) { return t && *t >= cutoff; };
  std::vector<const MoveEntry*> out;
  for (const MoveEntry& entry : _entries) {
    if (recent(entry.at) || recent(entry.contestAt) || recent(entry.wasntAt)) out.push_back(&entry);
  }
  return out;
}

void Moves::load() {
  if (!_file) return;
  auto complain = [&](const std::string& error) {
    // Has the next write move the file aside first, so that its content is not lost under the new
    // book.
    _asideDue = true;
    std::filesystem::path bad = *_file;
    bad += ".bad";
    const std::int64_t size = _io.sizeOf(*_file);
    _io.reportDamage({.what = "the move book",
                      .file = *_file,
                      .bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)),
                      .keptAs = bad});
    logLine("relay: moves.json could not be read (" + error +
            "): the moves in it are not known until it is put right.");
  };
  const std::int64_t size = _io.sizeOf(*_file);
  // No file yet is the normal first start, so nothing is reported.
  if (size == -ENOENT) return;
  if (size < 0) return complain(errorText(static_cast<int>(-size)));
  auto text = readWholeFile(*_file, _io);
  if (!text) return complain("unreadable file");
  FedJson doc = parseJson(*text);
  if (doc.is_discarded()) return complain("not JSON");
  if (!doc.is_object()) return complain("not an object");
  auto moves = doc.find("moves");
  if (moves == doc.end() || !moves->is_object()) return complain("no moves");
  for (const auto& [key, item] : moves->items()) {
    auto entry = MoveEntry::fromJson(item);
    if (!entry) {
      // Left out quietly, but the file is kept aside before it is rewritten.
      _asideDue = true;
      continue;
    }
    // Two items can name the same old id. The later one replaces the earlier in its place, so the
    // index stays one to one.
    if (auto it = _index.find(entry->move.o()); it != _index.end()) {
      _entries[it->second] = std::move(*entry);
      _parts[it->second] = nullptr;
    } else {
      // The limit on entries is not applied here, so a book already on disk is loaded whole.
      add(std::move(*entry));
    }
  }
}

std::size_t Moves::claimsOf(const std::string& id) const {
  auto it = _claims.find(id);
  return it == _claims.end() ? 0 : it->second;
}

// Builds text only for entries whose stored text was dropped, so a change to one entry does not
// write out all the others again. The texts are const and shared, so a caller can keep them while
// the book changes.
std::vector<std::shared_ptr<const std::string>> Moves::parts() {
  for (std::size_t i = 0; i < _entries.size(); ++i) {
    if (_parts[i]) continue;
    const MoveEntry& entry = _entries[i];
    _parts[i] = std::make_shared<const std::string>(dumpJson(FedJson(entry.move.o())) + ":" + dumpJson(entry.toJson()));
  }
  return _parts;
}

// {"v":1,"moves":{...}} as one line, the entries in the book's order.
void Moves::writeParts(const std::filesystem::path& file, const std::vector<std::shared_ptr<const std::string>>& parts,
                       bool aside, FileIo& io) {
  if (int err = io.makeFolders(file.parent_path())) throw std::system_error(err, std::generic_category(), "make folder");
  if (aside) {
    // What could not be read is never overwritten: it goes aside first.
    const std::int64_t size = io.sizeOf(file);
    // A negative size means there is no file to keep.
    if (size >= 0) {
      auto kept = moveAside(file, io);
      // Stopping here leaves the unreadable file where it is.
      if (!kept) throw std::runtime_error("the unreadable file could not be moved aside");
      logLine("relay: moves.json was kept as " + kept->filename().string());
    }
  }
  std::size_t length = 0;
  for (const auto& part : parts) length += part->size() + 1;
  std::string text;
  // Each part has room for its comma, and the fixed text takes 18 of the 24 characters.
  text.reserve(length + 24);
  text += "{\"v\":1,\"moves\":{";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ',';
    text += *parts[i];
  }
  text += "}}";
  writeWholeFile(file, text, {.io = &io});
}

// Writes at once and blocks until done. The pending timer is cancelled because this write covers
// its changes.
void Moves::save() {
  _saveTimer.cancel();
  // Without the wait, the worker could be writing the same file at the same time.
  _jobs.wait();
  // A write whose outcome has not come back yet may have failed: write again.
  if (!_file || (!_changed && !_writing)) return;
  try {
    writeParts(*_file, parts(), _asideDue, _io);
    _asideDue = false;
    _changed = false;
  } catch (const std::exception& e) {
    // The marks and the waiting callbacks stay as they were, so a later write can still serve
    // them.
    logLine(std::string("relay: moves.json could not be written: ") + e.what());
    return;
  }
  // This write holds the whole book, so both groups of callbacks are due.
  runWaiters(_savedInFlight);
  runWaiters(_savedNext);
}

// Runs `done` at once when there is nothing to write. Otherwise it waits for a write that
// succeeds; a failed one only puts it off.
void Moves::whenSaved(Task done) {
  if (!_file || (!_changed && !_writing)) return done();
  // Changes not yet written go in the next write; otherwise the one in
  // flight carries them all.
  (_changed ? _savedNext : _savedInFlight).push_back(std::move(done));
}

void Moves::runWaiters(std::vector<Task>& waiters) {
  // The list is emptied before the calls, as a callback may use whenSaved and add to it.
  auto due = std::move(waiters);
  waiters.clear();
  for (auto& done : due) done();
}

void Moves::saveSoon() {
  // One timer gathers all changes made during the delay into one write. While a write is running
  // none is set, since its end calls this again.
  if (!_file || !_changed || _writing || _saveTimer.active()) return;
  _saveTimer = _loop.after(kSaveDelayMs, [this] { writeOff(); });
}

void Moves::writeOff() {
  if (!_file || !_changed || _writing) return;
  auto failure = std::make_shared<std::string>();
  // The marks are cleared before the job starts, so a change made during the write sets _changed
  // again and is not lost.
  const bool aside = _asideDue;
  _asideDue = false;
  _changed = false;
  _writing = true;
  // Callbacks waiting for the next write now belong to this one, since it carries their changes.
  for (auto& done : _savedNext) _savedInFlight.push_back(std::move(done));
  _savedNext.clear();
  _jobs.run(
      [file = *_file, parts = parts(), aside, failure, io = &_io] {
        // The job works on copies and shared texts only, and an error goes back through `failure`
        // rather than out of the worker.
        try {
          writeParts(file, parts, aside, *io);
        } catch (const std::exception& e) {
          *failure = e.what();
        }
      },
      [this, failure, aside] {
        _writing = false;
        if (!failure->empty()) {
          logLine("relay: moves.json could not be written: " + *failure);
          // A failed write puts back what was cleared at the start: the change mark, the need to
          // move the file aside and the waiting callbacks. The next attempt then starts from the
          // same state.
          _changed = true;
          _asideDue = _asideDue || aside;
          for (auto& done : _savedInFlight) _savedNext.push_back(std::move(done));
          _savedInFlight.clear();
        } else {
          runWaiters(_savedInFlight);
        }
        // Changes made meanwhile, or a failed write, go in the next one.
        saveSoon();
      });
}

}  // namespace talvo_relay
