// The mail log: letters appended, given to each device's stream from its
// cursor, dropped once acknowledged, replayed at start and swept after 30
// days.

#include "talvo_relay/hub/held_mail.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "talvo_relay/base/memory_trim.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/hub/hub_options.h"
#include "talvo_relay/hub/hub_frames.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/wire/ws_protocol.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {

namespace {

// The sender's 16 raw id bytes of a direct frame (type, sender, payload).
std::string senderOf(const Letter& l) {
  // One type byte and 16 id bytes make 17; all shorter frames yield the empty key and so share one
  // entry in the per-sender count.
  const ByteView frame = l.frame.view();
  if (frame.size() < 17) return {};
  return std::string(frame.begin() + 1, frame.begin() + 17);
}

// A folder given for held mail wins over the one under the relay's folder; with neither, letters
// live in memory only.
std::optional<std::filesystem::path> storeFolder(const HubOptions& options) {
  if (options.heldDir) return options.heldDir;
  if (options.relayDir) return *options.relayDir / HeldMail::kFolder;
  return std::nullopt;
}

}  // namespace

HeldMail::HeldMail(Loop& loop, WireBudget& budget, const HubOptions& options)
    : _loop(loop),
      _io(options.io),
      _worker(options.worker),
      _traffic(options.traffic),
      _budget(budget),
      _cap(options.heldCap),
      _storeOn(options.store),
      _folder(storeFolder(options)) {}

HeldMail::~HeldMail() = default;

HeldStore* HeldMail::store() {
  // Set whatever the outcome, so the choice between a store and none is made once.
  if (!_storeMade) {
    _storeMade = true;
    if (_storeOn && _folder) _store = std::make_unique<HeldStore>(_loop, *_folder, _io, _worker);
  }
  return _store.get();
}

bool HeldMail::mayStore() const {
  return !_traffic || !_traffic->driveLow();
}

void HeldMail::close(std::optional<std::int64_t> cleanMark) {
  // Every stream settles while the store can take its drops: what the
  // kernels acknowledged is forgotten, the rest stays for the next hello.
  std::vector<std::shared_ptr<MemberSocket>> open;
  // Gathered first, since ending a socket can lead to ended, which erases from _streams.
  for (auto& [id, s] : _streams) {
    if (auto socket = s.socket.lock()) open.push_back(std::move(socket));
  }
  for (auto& socket : open) {
    if (!socket->settled()) socket->endNow(ws_close::kGoingAway);
  }
  _ackTimer.cancel();
  _windowTimer.cancel();
  // The member, not store(): closing must not create a store just to close it.
  if (_store) _store->close(cleanMark);
}

// Puts type, sender, name length, name and payload in a row. A 22-byte frame (5 bytes of payload)
// with a 3-byte name becomes 1 + 16 + 1 + 3 + 5 = 26 bytes. The length has one byte, so a name is
// cut at 255.
Bytes HeldMail::stamped(ByteView frame, const std::string& device) {
  Bytes out;
  out.reserve(frame.size() + 1 + device.size());
  out.push_back(7);
  ByteView id = frame.subspan(1, std::min<std::size_t>(16, frame.size() - 1));
  out.insert(out.end(), id.begin(), id.end());
  std::size_t n = std::min<std::size_t>(device.size(), 255);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), device.begin(), device.begin() + static_cast<std::ptrdiff_t>(n));
  if (frame.size() > 17) out.insert(out.end(), frame.begin() + 17, frame.end());
  return out;
}

SharedBytes HeldMail::forDevice(bool stamps, const SharedBytes& frame, const std::optional<std::string>& device) {
  SharedBytes out = frame;
  // The type is changed in a copy: the same bytes may be a letter in the log, where the 8 still
  // tells that it is quiet.
  if (!out->empty() && (*out)[0] == 8) {
    auto copy = std::make_shared<Bytes>(*out);
    (*copy)[0] = 1;
    out = std::move(copy);
  }
  if (stamps && device && !device->empty()) return std::make_shared<const Bytes>(stamped(*out, *device));
  return out;
}

// Charges a letter to one of two accounts: its device's bytes, or the held count, held bytes and
// sender's share. forgetLetter takes off exactly what is added here, so a change to one needs the
// same change in the other.
std::uint64_t HeldMail::append(const std::string& account, Letter letter) {
  const std::uint64_t id = _nextLetter++;
  Box* box = _boxes.find(account);
  if (!box) box = &_boxes.put(account, {});
  // Only the cap and the sender's share include the overhead: a 1000-byte frame costs 1768 there,
  // but 1000 against the account's bytes and the device's window.
  _bytes += costOf(letter);
  const auto length = static_cast<std::int64_t>(letter.size());
  if (letter.forDevice) {
    box->deviceBytes[*letter.forDevice] += length;
  } else {
    ++box->heldCount;
    box->heldBytes += length;
    _bySender[senderOf(letter)] += costOf(letter);
  }
  // Numbers only grow, so the end is the right place and the map's order is the order of arrival.
  // All sizes were read above, before the move.
  box->letters.emplace_hint(box->letters.end(), id, std::move(letter));
  return id;
}

// Leaves two things to the caller: lowering the stream's outBytes when the letter is out, and
// erasing the box when this was its last letter. The box stays valid, so callers can go on
// iterating.
void HeldMail::forgetLetter(Box& box, std::map<std::uint64_t, Letter>::iterator it) {
  Letter& l = it->second;
  _bytes -= costOf(l);
  const auto length = static_cast<std::int64_t>(l.size());
  if (l.forDevice) {
    auto d = box.deviceBytes.find(*l.forDevice);
    if (d != box.deviceBytes.end() && (d->second -= length) <= 0) box.deviceBytes.erase(d);
  } else {
    --box.heldCount;
    box.heldBytes -= length;
    auto s = _bySender.find(senderOf(l));
    if (s != _bySender.end() && (s->second -= costOf(l)) <= 0) _bySender.erase(s);
  }
  // A letter with seq 0 has no record on disk to drop; withdraw relies on this.
  if (l.seq != 0 && _store) _store->drop(l.seq);
  freed(l.size());
  box.letters.erase(it);
}

void HeldMail::eraseIfEmpty(const std::string& account) {
  const Box* box = _boxes.find(account);
  if (box && box->letters.empty()) _boxes.erase(account);
}

// Every bound is checked before the disk is touched, so a refusal for space leaves no trace.
// pumpAccount comes last, when the letter is in its box and can be found.
bool HeldMail::hold(const std::string& to, SharedBytes frame, std::optional<std::string> byDevice,
                    std::function<void(bool)> durable) {
  Letter letter{std::move(frame), _loop.nowMs(), 0, std::move(byDevice), std::nullopt, 0};
  const Box* existing = _boxes.find(to);
  const std::int64_t length = static_cast<std::int64_t>(letter.size());
  // Reaching the byte bound exactly is allowed: with 8,388,000 bytes held, a frame of 608 fits and
  // one of 609 does not. The count admits the 2000th letter and refuses the next.
  if (existing && (existing->heldCount >= kPerAccount || existing->heldBytes + length > kBytesPerAccount)) return false;
  if (_bytes + costOf(letter) > _cap) return false;
  // With a cap of 80,000,000, one sender's held letters stop at 10,000,000, overhead included.
  // Letters already taken by a device no longer count here.
  if (bytesFrom(senderOf(letter)) + costOf(letter) > _cap / kSenderShare) return false;
  HeldStore* disk = store();
  // While the drive is low nothing new is written: mail that a restart
  // would lose is not said to be held.
  if (disk && !mayStore()) return false;
  // The number append will hand out below, read early so that the disk's answer can name the
  // letter.
  std::uint64_t id = _nextLetter;
  if (disk) {
    std::function<void(bool)> onDisk;
    if (durable) {
      onDisk = [this, alive = _alive.watch(), to, durable, id](bool ok) {
        if (alive.gone()) return;
        // Read and acknowledged before its batch failed: it did reach its reader.
        durable(ok || !withdraw(to, id));
      };
    }
    letter.seq = disk->addMail(to, letter.at, letter.byDevice, letter.frame, std::move(onDisk));
    // Not held: a restart would lose it.
    if (letter.seq == 0) return false;
  }
  id = append(to, std::move(letter));
  if (durable && !disk) durable(true);
  // A connected device may be sent the letter, and acknowledge it, before the disk has answered;
  // that is why withdraw can find it gone.
  pumpAccount(to);
  return true;
}

bool HeldMail::give(HubEnd& end, const SharedBytes& frame, const std::optional<std::string>& byDevice) {
  // A guest's frames go back over its link, where the sending relay's
  // re-send covers them.
  if (!end.socket->member()) {
    end.socket->addBinary(forDevice(end.stamps, frame, byDevice));
    return true;
  }
  const auto length = static_cast<std::int64_t>(frame->size());
  // Counts all letters for the device, those still waiting as well as those out on a socket, so a
  // device that is slow to read is refused here before its backlog grows further.
  if (const Box* box = _boxes.find(end.account)) {
    auto d = box->deviceBytes.find(end.device);
    if (d != box->deviceBytes.end() && d->second + length > kDeviceWindow) return false;
  }
  Letter letter{frame, _loop.nowMs(), 0, byDevice, end.device, 0};
  if (_bytes + costOf(letter) > _cap && !makeRoom(costOf(letter))) return false;
  if (HeldStore* disk = store()) {
    const std::uint64_t id = _nextLetter;
    letter.seq = disk->addLetter(end.account, letter.at, letter.byDevice, end.device, letter.frame,
                                 [this, alive = _alive.watch(), to = end.account, id](bool ok) {
                                   // The caller of give is not told of a refused batch here;
                                   // whenWritten is the way to learn it.
                                   if (!alive.gone() && !ok) withdraw(to, id);
                                 });
    if (letter.seq == 0) return false;
  }
  append(end.account, std::move(letter));
  // Before open has run the stream is 0 and the letter just waits in the log; open pumps it.
  if (end.stream != 0) pump(end.stream);
  return true;
}

void HeldMail::whenWritten(std::function<void(bool)> written) {
  // Without a store made so far nothing can be waiting for the disk, so the answer is given at
  // once.
  if (_store) return _store->whenWritten(std::move(written));
  written(true);
}

bool HeldMail::makeRoom(std::int64_t need) {
  // Only a device that left has letters to forget: while none has since the
  // last search found nothing, no letter is looked at again.
  if (!_mayForget) return false;
  // Letters of devices that are not here now, oldest first; a sixteenth of
  // the cap more than asked, so that the search is not made for each letter.
  std::set<std::pair<std::string_view, std::string_view>> here;
  // These views point into _streams, which this function does not change.
  for (const auto& [id, s] : _streams) here.emplace(s.account, s.device);
  std::vector<std::pair<std::uint64_t, std::string>> absent;
  for (const auto& [account, box] : _boxes) {
    for (const auto& [id, l] : box.letters) {
      // Letters held for the account are never given up for room, nor those out on a socket. The
      // account's name is copied because erasing its box below destroys the key.
      if (l.forDevice && l.out == 0 && !here.contains({account, *l.forDevice})) absent.emplace_back(id, account);
    }
  }
  // Letter numbers run across all accounts, so sorting by number puts the oldest first whoever
  // they are for.
  std::sort(absent.begin(), absent.end());
  // With a cap of 16,000,000 and 2000 needed, letters go until 14,998,000 or less is left. Falling
  // short of this goal is still a success as long as the needed bytes fit.
  const std::int64_t goal = _cap - need - _cap / 16;
  for (const auto& [id, account] : absent) {
    if (_bytes <= goal) break;
    Box* box = _boxes.find(account);
    if (!box) continue;
    if (auto it = box->letters.find(id); it != box->letters.end()) forgetLetter(*box, it);
    eraseIfEmpty(account);
  }
  if (_bytes + need > _cap) _mayForget = false;
  return _bytes + need <= _cap;
}

bool HeldMail::withdraw(const std::string& to, std::uint64_t id) {
  Box* box = _boxes.find(to);
  if (!box) return false;
  auto it = box->letters.find(id);
  if (it == box->letters.end()) return false;
  // The store has forgotten it already.
  it->second.seq = 0;
  // The letter may already be on its way to a device; its bytes leave that stream's window too, or
  // the window would stay partly taken for good.
  if (it->second.out != 0) {
    if (auto s = _streams.find(it->second.out); s != _streams.end()) s->second.outBytes -= static_cast<std::int64_t>(it->second.size());
  }
  forgetLetter(*box, it);
  eraseIfEmpty(to);
  return true;
}

// A letter that has its device is for that one alone. One still held is for any device but the one
// that sent it: what "a" wrote to its own account can be taken by "b", not by "a".
bool HeldMail::isFor(const Letter& l, const std::string& device) const {
  if (l.forDevice) return *l.forDevice == device;
  return !l.byDevice || *l.byDevice != device;
}

std::size_t HeldMail::waitingFor(const std::string& account, const std::string& device) const {
  const Box* box = _boxes.find(account);
  if (!box) return 0;
  const std::int64_t cutoff = _loop.nowMs() - HubHeld::kLifeMs;
  std::size_t n = 0;
  for (const auto& [id, l] : box->letters) {
    // Letters already out on a socket count too.
    if (isFor(l, device) && l.at > cutoff) ++n;
  }
  return n;
}

void HeldMail::open(HubEnd& end) {
  MemberSocket* member = end.socket->member();
  if (!member) {
    // A guest takes what is held for the account at once, as it is sent.
    Box* box = _boxes.find(end.account);
    if (!box) return;
    std::vector<SharedBytes> frames;
    const std::int64_t cutoff = _loop.nowMs() - HubHeld::kLifeMs;
    for (auto it = box->letters.begin(); it != box->letters.end();) {
      Letter& l = it->second;
      // What is out on a member's socket, or meant for another device, stays in the log.
      if (l.out != 0 || !isFor(l, end.device)) {
        ++it;
        continue;
      }
      // An expired letter is forgotten without being sent. The frames gathered here share their
      // bytes, so they outlast the letters forgotten below.
      if (l.at > cutoff) frames.push_back(forDevice(end.stamps, l.frame.shared(), l.byDevice));
      auto next = std::next(it);
      forgetLetter(*box, it);
      it = next;
    }
    eraseIfEmpty(end.account);
    handOver(end.socket, std::move(frames), {}, {});
    return;
  }
  // Numbers start at 1, because 0 means no stream both in the end and in a letter.
  const std::uint64_t id = _nextStream++;
  end.stream = id;
  Stream& s = _streams[id];
  s.account = end.account;
  s.device = end.device;
  s.stamps = end.stamps;
  // Shares the end's socket's life: the stream never keeps it open.
  s.socket = std::shared_ptr<MemberSocket>(end.socket, member);
  Alive::Watch alive = _alive.watch();
  // Set before the first pump, so no letter leaves without someone to hear its end or its
  // acknowledgement. The callbacks carry the stream's number, not a reference, since the stream
  // may be gone when they run.
  member->onMail(
      [this, alive, id](std::vector<std::uint64_t> out, std::uint64_t mayTwice) {
        if (!alive.gone()) ended(id, std::move(out), mayTwice);
      },
      [this, alive, id](std::uint64_t letter) {
        if (!alive.gone()) acknowledged(id, letter);
      });
  pump(id);
}

// Sends one letter a turn and looks everything up again for the next, because giving mail can end
// the socket and with it erase the stream, or change the box. Stops when the device has nothing
// left to read, its window is full, or the socket is closed or has no room.
void HeldMail::pump(std::uint64_t streamId) {
  for (;;) {
    auto found = _streams.find(streamId);
    if (found == _streams.end()) return;
    Stream& s = found->second;
    auto socket = s.socket.lock();
    if (!socket || !socket->isOpen() || socket->settled()) return;
    Box* box = _boxes.find(s.account);
    if (!box) return;
    const std::int64_t cutoff = _loop.nowMs() - HubHeld::kLifeMs;
    // The cursor is the last letter given on this stream: after letter 7 the search starts at 8. A
    // new stream starts at 0 and so sees the whole box, including what an earlier socket left
    // unacknowledged.
    auto it = box->letters.upper_bound(s.cursor);
    // Past 30 days a letter is never handed over.
    while (it != box->letters.end() && it->second.out == 0 && it->second.at <= cutoff) {
      auto next = std::next(it);
      forgetLetter(*box, it);
      it = next;
    }
    while (it != box->letters.end() && (it->second.out != 0 || !isFor(it->second, s.device))) {
      // One of its letters still out on the device's earlier socket comes
      // first: this one waits for that socket's end.
      if (it->second.out != 0 && it->second.forDevice && *it->second.forDevice == s.device) return;
      ++it;
    }
    if (it == box->letters.end()) return;
    // Tested before the letter is added, so the last one may overrun the window: at 1,048,575
    // bytes out, one more still goes. The timer armed here comes back to pump the stream once
    // acknowledgements make space.
    if (s.outBytes >= kDeviceWindow) {
      armChecks(true);
      return;
    }
    if (!socket->hasRoom()) {
      // pump is called from many places; the flag keeps one wait for room per stream instead of
      // one for each call.
      if (!s.roomArmed) {
        s.roomArmed = true;
        socket->whenRoom([this, alive = _alive.watch(), streamId] {
          if (alive.gone()) return;
          // Cleared before pumping, so that this pump can wait for room again.
          if (auto again = _streams.find(streamId); again != _streams.end()) again->second.roomArmed = false;
          pump(streamId);
        });
      }
      return;
    }
    Letter& l = it->second;
    if (!l.forDevice) {
      // Held for the account: the first device that reads it takes it.
      const auto length = static_cast<std::int64_t>(l.size());
      // Moves the letter from the account's counts to the device's. The total in _bytes stays, as
      // the letter is still in the log, while the account and the sender get their room back at
      // once.
      --box->heldCount;
      box->heldBytes -= length;
      auto sender = _bySender.find(senderOf(l));
      if (sender != _bySender.end() && (sender->second -= costOf(l)) <= 0) _bySender.erase(sender);
      l.forDevice = s.device;
      box->deviceBytes[s.device] += length;
    }
    // All marks are set before giveMail, which may end the socket at once: ended then recognises
    // the letter by this number and frees it for the next socket.
    l.out = streamId;
    s.cursor = it->first;
    s.outBytes += static_cast<std::int64_t>(l.size());
    SharedBytes out = forDevice(s.stamps, l.frame.shared(), l.byDevice);
    // Carries the length as held, the same one added to outBytes. What is sent can be longer, by
    // the device's name and its length byte.
    MemberSocket::Mail mail{it->first, static_cast<std::uint32_t>(l.size())};
    armChecks(false);
    // May end the socket at once (over its bounds): the loop looks again.
    socket->giveMail(std::move(out), mail);
  }
}

void HeldMail::pumpAccount(const std::string& account) {
  // Copied first, since a pump can end a socket and erase its stream from the map being walked.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, s] : _streams) {
    if (s.account == account) ids.push_back(id);
  }
  for (auto id : ids) pump(id);
}

void HeldMail::acknowledged(std::uint64_t streamId, std::uint64_t letter) {
  auto found = _streams.find(streamId);
  if (found == _streams.end()) return;
  const std::string account = found->second.account;
  Box* box = _boxes.find(account);
  if (!box) return;
  auto it = box->letters.find(letter);
  // A letter that another stream holds by now is left alone: only the stream it is out on may
  // acknowledge it.
  if (it == box->letters.end() || it->second.out != streamId) return;
  found->second.outBytes -= static_cast<std::int64_t>(it->second.size());
  forgetLetter(*box, it);
  eraseIfEmpty(account);
}

void HeldMail::ended(std::uint64_t streamId, std::vector<std::uint64_t> out, std::uint64_t mayTwice) {
  auto found = _streams.find(streamId);
  if (found == _streams.end()) return;
  const std::string account = found->second.account;
  // Erased before the pump below, so that the ended stream is not chosen again. Its device may now
  // be absent, which gives makeRoom new letters to find.
  _streams.erase(found);
  _mayForget = true;
  _mayTwice += mayTwice;
  if (Box* box = _boxes.find(account)) {
    // Whatever was not acknowledged stays where it is, for the device's
    // next socket.
    for (std::uint64_t id : out) {
      auto it = box->letters.find(id);
      // The letter keeps its device, so no other device can take it.
      if (it != box->letters.end() && it->second.out == streamId) it->second.out = 0;
    }
  }
  // A newer socket of the same device may have stopped in pump to wait for these letters.
  pumpAccount(account);
}

void HeldMail::armChecks(bool windowFull) {
  // A running timer is left as it is; starting it anew on each letter would put the check off for
  // as long as mail flows.
  if (!_ackTimer.active()) _ackTimer = _loop.after(kAckCheckMs, [this] { checkAcks(false); });
  if (windowFull && !_windowTimer.active()) _windowTimer = _loop.after(kWindowCheckMs, [this] { checkAcks(true); });
}

// The slow turn reads every stream, the fast one only those whose window is full. The numbers are
// gathered first because reading a count or pumping can erase streams.
void HeldMail::checkAcks(bool windowOnly) {
  std::vector<std::uint64_t> ids;
  bool anyOut = false;
  bool anyFull = false;
  for (const auto& [id, s] : _streams) {
    if (s.outBytes > 0) anyOut = true;
    if (s.outBytes >= kDeviceWindow) anyFull = true;
    if (!windowOnly || s.outBytes >= kDeviceWindow) ids.push_back(id);
  }
  for (auto id : ids) {
    auto found = _streams.find(id);
    if (found == _streams.end()) continue;
    auto socket = found->second.socket.lock();
    // Reading the count moves the cursor: acknowledged letters are dropped.
    if (socket) socket->mailInFlight();
    pump(id);
  }
  // anyOut was taken before the counts were read, so the timer may run one turn more than needed.
  // Letters sent by the pumps above arm it themselves.
  if (!windowOnly && anyOut) _ackTimer = _loop.after(kAckCheckMs, [this] { checkAcks(false); });
  if (anyFull && !_windowTimer.active()) _windowTimer = _loop.after(kWindowCheckMs, [this] { checkAcks(true); });
}

void HeldMail::freed(std::size_t bytes) {
  _freed += bytes;
  // Counts lengths without overhead, up to 8,388,608 bytes. While a trim is pending, more freed
  // bytes only add to the sum.
  if (_freed < kTrimAfter || _trimTimer.active()) return;
  trimWhenQuiet();
}

// Once a hand-over has gone quiet for a moment, so that the memory a trim
// gives back is all it let go of: one that goes on puts the trim off.
void HeldMail::trimWhenQuiet() {
  _trimTimer = _loop.after(kTrimDelayMs, [this, seen = _freed] {
    // If 9 MiB were let go and another 1 MiB within the next second, the sums differ and a further
    // second is waited.
    if (_freed != seen) return trimWhenQuiet();
    _freed = 0;
    // The store lets go of its spare memory first, so that the trim can return that as well.
    if (_store) _store->releaseSpare();
    giveBackMemory();
  });
}

std::int64_t HeldMail::bytesFrom(const std::string& sender) const {
  auto it = _bySender.find(sender);
  return it == _bySender.end() ? 0 : it->second;
}

void HeldMail::handOver(const std::shared_ptr<HubSocket>& socket, std::vector<SharedBytes> frames,
                        std::function<void(std::size_t)> notGiven, std::function<void()> gone, std::string tag) {
  if (frames.empty()) return;
  if (auto* served = socket->served()) {
    served->handOver(ServedHubSocket::Frames(frames.begin(), frames.end()), std::move(notGiven), std::move(gone),
                     std::move(tag));
    return;
  }
  // A socket without a served side takes the frames here and now and keeps no tag, so handingOver
  // is false for it.
  for (auto& frame : frames) {
    if (socket->isOpen()) socket->addBinary(frame);
    if (gone) gone();
  }
}

bool HeldMail::handingOver(HubSocket& socket, const std::string& tag) {
  auto* served = socket.served();
  return served && served->pending(tag);
}

void HeldMail::dropAccount(const std::string& account) {
  Box* box = _boxes.find(account);
  if (!box) return;
  for (auto it = box->letters.begin(); it != box->letters.end();) {
    auto next = std::next(it);
    // The account's streams stay open, so their windows are relieved of the letters dropped. A
    // late acknowledgement finds no box and does nothing.
    if (it->second.out != 0) {
      if (auto s = _streams.find(it->second.out); s != _streams.end())
        s->second.outBytes -= static_cast<std::int64_t>(it->second.size());
    }
    forgetLetter(*box, it);
    it = next;
  }
  _boxes.erase(account);
}

void HeldMail::unstore(HubHeld& held) {
  if (held.seq != 0 && _store) _store->drop(held.seq);
  // Cleared so that a second call drops nothing.
  held.seq = 0;
}

std::int64_t HeldMail::toRead(const std::string& account) const {
  const Box* box = _boxes.find(account);
  if (!box) return 0;
  std::int64_t cutoff = _loop.nowMs() - HubHeld::kLifeMs;
  std::int64_t n = 0;
  for (const auto& [id, l] : box->letters) {
    // Leaves out what the account wrote to itself and quiet letters: of five fresh letters, one
    // its own and one of type 8, three count.
    if (l.at > cutoff && !l.byDevice && !l.quiet()) ++n;
  }
  return n;
}

std::optional<std::int64_t> HeldMail::oldest() const {
  std::optional<std::int64_t> oldest;
  for (const auto& [account, box] : _boxes) {
    // Looks at the first letter of each box only, relying on letters lying in the order they came.
    if (!box.letters.empty() && (!oldest || box.letters.begin()->second.at < *oldest))
      oldest = box.letters.begin()->second.at;
  }
  return oldest;
}

// Letters go straight to append, not hold: they are on disk already and keep their seq, so nothing
// is written twice. None is out on a stream yet.
void HeldMail::load(std::int64_t& since, std::int64_t keptLifeMs, const KeptSink& kept) {
  HeldStore* disk = store();
  if (!disk) return;
  const std::int64_t cutoff = _loop.nowMs() - HubHeld::kLifeMs;
  const std::int64_t keptCutoff = _loop.nowMs() - keptLifeMs;
  disk->load([&](const StoredHeld& item) {
    bool keep = false;
    if (item.to) {
      // Everything on disk was promised: only age drops it. Over a bound,
      // new mail is refused until it drains.
      if (item.time > cutoff) {
        append(*item.to, Letter{item.bytes, item.time, item.seq, item.byDevice, item.forDevice, 0});
        keep = true;
      }
    } else if (item.room && item.tag && item.time > keptCutoff && isLowerHex(*item.tag, 64)) {
      kept(*item.room, *item.tag, HubHeld{item.bytes, item.time, item.seq});
      keep = true;
    }
    // Whatever was not taken over is dropped from disk too, or it would be read again at each
    // start.
    if (!keep) disk->drop(item.seq);
  });
  // With since at 500 and a mark of 400, since becomes 400; with since at 300 it stays, as it
  // never moves forward here.
  if (auto mark = disk->since(); mark && since >= *mark) since = *mark;
}

void HeldMail::sweep() {
  std::int64_t cutoff = _loop.nowMs() - HubHeld::kLifeMs;
  std::vector<std::string> emptied;
  for (auto& [account, box] : _boxes) {
    for (auto it = box.letters.begin(); it != box.letters.end();) {
      auto next = std::next(it);
      // An expired letter that is out is left to its socket; if that ends without an
      // acknowledgement, the next pump or sweep can drop it.
      if (it->second.at <= cutoff && it->second.out == 0) forgetLetter(box, it);
      it = next;
    }
    // Only noted here, because erasing a box would disturb the walk over _boxes.
    if (box.letters.empty()) emptied.push_back(account);
  }
  for (const auto& account : emptied) _boxes.erase(account);
}

}  // namespace talvo_relay
