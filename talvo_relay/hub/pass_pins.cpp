/*
 * Judges pass phrase proofs and limits wrong ones, remembers which accounts proved the phrase or
 * signed version 2, and holds back repeated refusals. A caller asks passWait first, then
 * proofMatches, and reports the outcome through passWasRight or passWasWrong, since proofMatches
 * itself counts nothing. The tables sit in memory with the least recently written entry in front,
 * so trimming drops that one. Proved and pinned accounts also go to two logs, made on first use
 * and flushed by a short timer; stop() writes what is still waiting.
 */
#include "talvo_relay/hub/pass_pins.h"

#include <algorithm>
#include <vector>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/crypto/hmac.h"
#include "talvo_relay/crypto/labels.h"
#include "talvo_relay/crypto/pbkdf2.h"

namespace talvo_relay {

namespace {

// The word whose MAC names the current phrase. The tag stays on this relay.
constexpr std::string_view kTagWord = "ptag1";
static_assert(kTagWord.size() == 5);

}  // namespace

PassPins::PassPins(Loop& loop, FileIo& io, Worker& worker, std::optional<std::filesystem::path> relayDir,
                   std::optional<std::string> phrase, std::string relayId, bool unread)
    : _loop(loop),
      _io(io),
      _worker(worker),
      _relayDir(std::move(relayDir)),
      _unread(unread),
      _relayId(std::move(relayId)) {
  // A phrase handed over together with `unread` is dropped: with no _pass set, proofMatches
  // refuses every proof until phraseRead brings one.
  if (phrase && !phrase->empty() && !unread) _pass = std::move(phrase);
}

void PassPins::phraseRead(std::optional<std::string> phrase) {
  if (!_unread) return;
  _unread = false;
  if (!phrase || phrase->empty()) return;
  _pass = std::move(phrase);
  // A passTag() call made while unread would have cached a key and tag of an empty phrase, so both
  // are derived afresh.
  _passKey.reset();
  _passTag.reset();
  // Nobody proved a phrase while it was unread: the log is made and loaded
  // now, as a start would have.
  _passLogMade = false;
  _passLog.reset();
  loadPass();
}

PassPins::~PassPins() = default;

Digest256 PassPins::passKeyOf(std::string_view phrase, std::string_view salt) {
  std::string saltText;
  saltText.reserve(labels::kHubPass.size() + 1 + salt.size());
  saltText.append(labels::kHubPass).append(" ").append(salt);
  return pbkdf2Sha256(viewOf(phrase), viewOf(saltText), kPbkdf2Iterations);
}

Digest256 PassPins::passProof(ByteView key, ByteView nonce, std::string_view accountId) {
  Bytes text;
  text.reserve(labels::kHubPass.size() + 1 + nonce.size() + 16);
  text.insert(text.end(), labels::kHubPass.begin(), labels::kHubPass.end());
  text.push_back(' ');
  text.insert(text.end(), nonce.begin(), nonce.end());
  if (auto id = bytesOfHex(accountId)) text.insert(text.end(), id->begin(), id->end());
  return hmacSha256(key, text);
}

std::int64_t PassPins::passWaitAfter(std::int64_t n) {
  if (n < kFreeWrong) return 0;
  // The fifth wrong proof costs one minute and each further one doubles it: n = 10 gives 60,000 <<
  // 5 = 1,920,000 ms, while n = 11 would give 3,840,000 and is cut to the hour. Stopping at 20
  // doublings keeps the shift from overflowing for a large n.
  std::int64_t doublings = std::min<std::int64_t>(n - kFreeWrong, 20);
  return std::min(kWaitUnitMs << doublings, kLongestWaitMs);
}

// Derived on first use and kept, because PBKDF2 is slow by design and every proof check needs the
// key.
const Digest256& PassPins::passKey() {
  if (!_passKey) _passKey = passKeyOf(_pass.value_or(""), passSalt());
  return *_passKey;
}

const std::string& PassPins::passTag() {
  if (!_passTag) {
    // A MAC of a fixed word under the derived key: the tag changes with the phrase or the relay
    // id, which is how loadPass tells entries of another phrase.
    Digest256 mac = hmacSha256(passKey(), viewOf(kTagWord));
    _passTag = hexOf(ByteView(mac.data(), 8));
  }
  return *_passTag;
}

bool PassPins::proofMatches(std::string_view proofHex, ByteView nonce, std::string_view accountId) {
  if (!_pass || !isLowerHex(proofHex, 64)) return false;
  auto given = bytesOfHex(proofHex);
  if (!given || given->size() != 32) return false;
  Digest256 want = passProof(passKey(), nonce, accountId);
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>((*given)[i] ^ want[i]);
  return diff == 0;
}

// ---- Wrong guesses

std::optional<std::int64_t> PassPins::passWait(const std::string& place, const std::string& account,
                                               const std::function<bool()>& signatureGood) {
  std::int64_t now = _loop.nowMs();
  if (now - _wrongThisHour.from > kHourMs - 1) _wrongThisHour = {now, 0};
  if (const Wrong* wrong = _wrongByPlace.find(place)) {
    std::int64_t until = wrong->last + passWaitAfter(wrong->n);
    // A place is forgotten one hour after its wait ended, not after its last wrong proof: with
    // five wrong, that is 61 minutes after the fifth.
    if (now >= until + kHourMs) {
      _wrongByPlace.erase(place);
    } else if (now < until) {
      return until - now;
    }
  }
  if (_wrongThisHour.n < kWrongPerHour) return std::nullopt;
  // The signature is checked last, so only an account already in _passed costs that work, and a
  // known account's id alone does not open the lock.
  if (_passed.contains(account) && signatureGood && signatureGood()) return std::nullopt;
  return std::max<std::int64_t>(_wrongThisHour.from + kHourMs - now, 1);
}

void PassPins::passWasWrong(const std::string& place) {
  std::int64_t now = _loop.nowMs();
  _wrongThisHour = {_wrongThisHour.from == 0 ? now : _wrongThisHour.from, _wrongThisHour.n + 1};
  auto before = _wrongByPlace.take(place);
  _wrongByPlace.put(place, Wrong{now, before ? before->n + 1 : 1});
  _wrongByPlace.trim(kWrongPlaces);
}

void PassPins::passWasRight(const std::string& account) {
  bool was = _passed.erase(account);
  _passed.put(account, true);
  KeptLog* log = passLog();
  _passed.trim(kPassedAccounts, [&](const std::string& gone) {
    if (log) log->remove(gone);
  });
  if (was || !log) return;
  log->set(account, passTag());
  // A running timer is left alone: changes within its two seconds share one flush, and a steady
  // stream of them can't postpone it.
  if (!_passSaveTimer.active()) _passSaveTimer = _loop.after(kSaveDelayMs, [this] { savePass(); });
}

// Made once, on first need. The flag also remembers a null answer, so a call made before the
// phrase is known settles it until phraseRead clears the flag.
KeptLog* PassPins::passLog() {
  if (!_passLogMade) {
    _passLogMade = true;
    if (_relayDir && _pass) _passLog = std::make_unique<KeptLog>(_loop, *_relayDir / kPassFile, _io, _worker);
  }
  return _passLog.get();
}

KeptLog::Entries PassPins::allPass() {
  KeptLog::Entries out;
  out.reserve(_passed.size());
  for (const auto& [account, yes] : _passed) out.emplace_back(account, passTag());
  return out;
}

void PassPins::savePass() {
  _passSaveTimer.cancel();
  if (KeptLog* log = passLog()) {
    log->flush(static_cast<std::int64_t>(_passed.size()), [this] { return allPass(); });
  }
}

void PassPins::loadPass() {
  KeptLog* log = passLog();
  if (!log) return;
  KeptMap map = log->load();
  const std::string& tag = passTag();
  for (const auto& [key, value] : map) {
    if (isLowerHex(key, 32) && value.is_string() && value.get_ref<const std::string&>() == tag) {
      _passed.put(key, true);
    }
  }
  _passed.trim(kPassedAccounts);
}

// ---- Pins

bool PassPins::mayPinFrom(const std::string& place) {
  std::int64_t now = _loop.nowMs();
  if (now - _pinsThisHour.from > kHourMs - 1) _pinsThisHour = {now, 0};
  auto entry = _pinsByPlace.take(place);
  if (!entry || now - entry->from > kHourMs - 1) entry = Window{now, 0};
  // Both limits are tested before either count rises, so a refused place uses up none of the
  // hour's total. A true answer spends one of each, so ask only for an account about to be pinned.
  if (entry->n > kPinsPerPlace - 1 || _pinsThisHour.n > kPinsPerHour - 1) {
    _pinsByPlace.put(place, *entry);
    return false;
  }
  _pinsByPlace.put(place, Window{entry->from, entry->n + 1});
  _pinsThisHour.n += 1;
  _pinsByPlace.trim(kPinPlaces);
  return true;
}

void PassPins::sawV2(const std::string& account, const std::string& place) {
  // Erasing first moves a known pin to the end when it is put back; a new account has nothing to
  // lose if mayPinFrom refuses it. Known pins skip that call and spend no allowance.
  bool was = _v2Pins.erase(account);
  if (!was && !mayPinFrom(place)) return;
  _v2Pins.put(account, true);
  while (_v2Pins.size() > kPins) evictV2();
  if (was) return;
  KeptLog* log = v2Log();
  if (!log) return;
  log->set(account, 1);
  if (!_v2SaveTimer.active()) _v2SaveTimer = _loop.after(kSaveDelayMs, [this] { saveV2(); });
}

void PassPins::evictV2() {
  if (_v2Pins.empty()) return;
  std::string oldest = _v2Pins.begin()->first;
  _v2Pins.erase(oldest);
  if (KeptLog* log = v2Log()) log->remove(oldest);
}

KeptLog* PassPins::v2Log() {
  if (!_v2LogMade) {
    _v2LogMade = true;
    if (_relayDir) _v2Log = std::make_unique<KeptLog>(_loop, *_relayDir / kPinFile, _io, _worker);
  }
  return _v2Log.get();
}

KeptLog::Entries PassPins::allV2() const {
  KeptLog::Entries out;
  out.reserve(_v2Pins.size());
  for (const auto& [account, yes] : _v2Pins) out.emplace_back(account, 1);
  return out;
}

void PassPins::saveV2() {
  _v2SaveTimer.cancel();
  if (KeptLog* log = v2Log()) log->flush(static_cast<std::int64_t>(keptV2()), [this] { return allV2(); });
}

void PassPins::loadV2() {
  KeptLog* log = v2Log();
  if (!log) return;
  // The callback turns the older form, an object with an `ids` array, into entries; items that
  // aren't strings are passed over.
  KeptMap map = log->load([](const KeptJson& legacy) {
    KeptLog::Entries out;
    auto ids = legacy.is_object() ? legacy.find("ids") : legacy.end();
    if (ids != legacy.end() && ids->is_array()) {
      for (const auto& id : *ids) {
        if (id.is_string()) out.emplace_back(id.get<std::string>(), 1);
      }
    }
    return out;
  });
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) {
    if (isLowerHex(key, 32)) keys.push_back(key);
  }
  std::size_t skip = keys.size() > kPins ? keys.size() - kPins : 0;
  for (std::size_t i = skip; i < keys.size(); ++i) _v2Pins.put(keys[i], true);
}

// ---- Refusals of pinned accounts' version-1 hellos

bool PassPins::holdRefusal(const std::string& account) {
  std::int64_t now = _loop.nowMs();
  auto previous = _refusedAt.take(account);
  _refusedAt.put(account, now);
  _refusedAt.trim(kRefusedAccounts);
  // The time is noted on every call, delayed or not, so the hour runs from the latest refusal.
  // Once 1,000 refusals are waiting the answer is false, which keeps the number of timers bounded.
  return previous && now - *previous < kHourMs && _heldRefusals.size() < kDelayedRefusals;
}

std::uint64_t PassPins::delayRefusal(Task send) {
  std::uint64_t id = ++_lastRefusal;
  _heldRefusals.put(id, _loop.after(kRefusalDelayMs, [this, id, send = std::move(send)] {
    Task run = send;  // erasing the timer may drop this closure
    _heldRefusals.erase(id);
    run();
  }));
  return id;
}

void PassPins::stop() {
  _heldRefusals.clear();
  _v2SaveTimer.cancel();
  // The members are used directly, since v2Log() and passLog() could create a log just to flush
  // it.
  if (_v2Log) _v2Log->flushNow([this] { return allV2(); }, static_cast<std::int64_t>(keptV2()));
  _passSaveTimer.cancel();
  if (_passLog) _passLog->flushNow([this] { return allPass(); }, static_cast<std::int64_t>(_passed.size()));
}

}  // namespace talvo_relay
