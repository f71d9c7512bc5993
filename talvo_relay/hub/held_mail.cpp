// Held mail: holding, the hand-over at admission and putting back what never
// went out, replay at start and the 30-day sweep.

#include "talvo_relay/hub/held_mail.h"

#include <algorithm>
#include <unordered_map>

#include "talvo_relay/base/memory_trim.h"
#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_frames.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/store/held_store.h"
#include "talvo_relay/traffic/traffic.h"
#include "talvo_relay/wire/ws_protocol.h"
#include "talvo_relay/wire/wire_budget.h"

namespace talvo_relay {

namespace {

std::int64_t lengthsOf(const std::vector<HubHeld>& list) {
  std::int64_t n = 0;
  for (const auto& h : list) n += static_cast<std::int64_t>(h.size());
  return n;
}

// The sender's 16 raw id bytes of a direct frame (type, sender, payload).
std::string senderOf(const HubHeld& h) {
  const ByteView frame = h.frame.view();
  if (frame.size() < 17) return {};
  return std::string(frame.begin() + 1, frame.begin() + 17);
}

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
  // Sockets on their way out (cut, replaced) still owe their recall: it is
  // settled now, while the store can take it.
  auto watched = std::move(_watched);
  _watched.clear();
  for (auto& weak : watched) {
    if (auto socket = weak.lock(); socket && !socket->settled()) socket->endNow(ws_close::kGoingAway);
  }
  if (_store) _store->close(cleanMark);
}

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

SharedBytes HeldMail::forDevice(const HubEnd& end, const SharedBytes& frame, const std::optional<std::string>& device) {
  SharedBytes out = frame;
  if (!out->empty() && (*out)[0] == 8) {
    auto copy = std::make_shared<Bytes>(*out);
    (*copy)[0] = 1;
    out = std::move(copy);
  }
  if (end.stamps && device && !device->empty()) return std::make_shared<const Bytes>(stamped(*out, *device));
  return out;
}

bool HeldMail::hold(const std::string& to, SharedBytes frame, std::optional<std::string> byDevice,
                    std::function<void(bool)> durable) {
  return holdOne(to, std::move(frame), std::move(byDevice), std::move(durable), true);
}

void HeldMail::watch(const HubEnd& end, ServedHubSocket& socket) {
  if (socket.hasMailOwner()) return;
  // Sockets gone are let go of as the list doubles.
  if (_watched.size() >= _watchedPruneAt) {
    std::erase_if(_watched, [](const auto& w) { return w.expired(); });
    _watchedPruneAt = std::max<std::size_t>(64, _watched.size() * 2);
  }
  _watched.push_back(socket.weak_from_this());
  Alive::Watch alive = _alive.watch();
  socket.onMail(
      [this, alive, account = end.account, device = end.device](std::vector<ServedHubSocket::Mail> back,
                                                                  std::uint64_t mayTwice) {
        if (alive.gone()) return;
        _mayTwice += mayTwice;
        holdRecalled(account, device, std::move(back));
      },
      [this, alive](ServedHubSocket::Mail& mail) {
        if (alive.gone()) return;
        if (mail.seq != 0 && _store) _store->drop(mail.seq);
        mail.seq = 0;
        // Held mail handed over: what a large hand-over lets go of.
        if (mail.at != 0) freed(mail.frame.size());
      });
}

void HeldMail::holdRecalled(const std::string& account, const std::string& device,
                            std::vector<ServedHubSocket::Mail> mail) {
  if (mail.empty()) return;
  std::vector<HubHeld> back;
  back.reserve(mail.size());
  const std::int64_t now = _loop.nowMs();
  HeldStore* disk = store();
  for (auto& m : mail) {
    HubHeld h{std::move(m.frame), m.at != 0 ? m.at : now, m.seq, std::move(m.byDevice), std::move(m.onlyDevice)};
    if (m.quiet && h.frame) {
      Bytes copy(h.frame.view().begin(), h.frame.view().end());
      copy[0] = hub_frames::kQuietDirect;
      h.frame = std::make_shared<const Bytes>(std::move(copy));
    }
    // Given to several devices live: only this one is owed it again.
    if (m.shared && !device.empty()) h.onlyDevice = device;
    // Written now even while the disk refuses new mail: it was promised.
    if (h.seq == 0 && disk) h.seq = disk->addMail(account, h.at, h.byDevice, h.frame, [](bool) {});
    counted(h);
    back.push_back(std::move(h));
  }
  if (auto taken = _held.take(account)) {
    back.insert(back.end(), std::make_move_iterator(taken->begin()), std::make_move_iterator(taken->end()));
  }
  _held.put(account, std::move(back));
}

void HeldMail::freed(std::size_t bytes) {
  _freed += bytes;
  if (_freed < kTrimAfter || _trimTimer.active()) return;
  trimWhenQuiet();
}

// Once a hand-over has gone quiet for a moment, so that the memory a trim
// gives back is all it let go of: one that goes on puts the trim off.
void HeldMail::trimWhenQuiet() {
  _trimTimer = _loop.after(kTrimDelayMs, [this, seen = _freed] {
    if (_freed != seen) return trimWhenQuiet();
    _freed = 0;
    if (_store) _store->releaseSpare();
    giveBackMemory();
  });
}

bool HeldMail::holdOne(const std::string& to, SharedBytes frame, std::optional<std::string> byDevice,
                       std::function<void(bool)> durable, bool share) {
  HubHeld held{std::move(frame), _loop.nowMs(), 0, std::move(byDevice), std::nullopt};
  const auto* existing = _held.find(to);
  const std::int64_t length = static_cast<std::int64_t>(held.size());
  if (existing && (existing->size() >= kPerAccount || lengthsOf(*existing) + length > kBytesPerAccount)) return false;
  if (_bytes + costOf(held) > _cap) return false;
  if (share && bytesFrom(senderOf(held)) + costOf(held) > _cap / kSenderShare) return false;
  bool waits = false;
  HeldStore* disk = store();
  // While the drive is low nothing new is written: mail that a restart
  // would lose is not said to be held.
  if (disk && !mayStore()) return false;
  if (disk) {
    std::function<void(bool)> onDisk;
    auto seq = std::make_shared<std::int64_t>(0);
    if (durable) {
      onDisk = [this, alive = _alive.watch(), to, durable, seq](bool ok) {
        if (alive.gone()) return;
        // Handed over before its batch failed: it did reach its reader.
        durable(ok || !withdraw(to, *seq));
      };
    }
    held.seq = disk->addMail(to, held.at, held.byDevice, held.frame, std::move(onDisk));
    *seq = held.seq;
    // Not held: a restart would lose it.
    if (held.seq == 0) return false;
    waits = static_cast<bool>(durable);
  }
  counted(held);
  auto* list = _held.find(to);
  if (!list) list = &_held.put(to, {});
  list->push_back(std::move(held));
  if (durable && !waits) durable(true);
  return true;
}

std::int64_t HeldMail::bytesFrom(const std::string& sender) const {
  auto it = _bySender.find(sender);
  return it == _bySender.end() ? 0 : it->second;
}

void HeldMail::counted(const HubHeld& h) {
  _bytes += costOf(h);
  _bySender[senderOf(h)] += costOf(h);
}

void HeldMail::uncounted(const HubHeld& h) {
  _bytes -= costOf(h);
  auto it = _bySender.find(senderOf(h));
  if (it != _bySender.end() && (it->second -= costOf(h)) <= 0) _bySender.erase(it);
}

bool HeldMail::withdraw(const std::string& to, std::int64_t seq) {
  auto* list = _held.find(to);
  if (!list) return false;
  auto it = std::find_if(list->begin(), list->end(), [&](const HubHeld& h) { return h.seq == seq; });
  if (it == list->end()) return false;
  uncounted(*it);
  list->erase(it);
  if (list->empty()) _held.erase(to);
  return true;
}

std::vector<HubHeld> HeldMail::takeFor(const std::string& account, const std::string& device) {
  std::vector<HubHeld> stay;
  std::vector<HubHeld> fresh;
  auto taken = _held.take(account);
  if (!taken) return fresh;
  std::int64_t cutoff = _loop.nowMs() - HubHeld::kLifeMs;
  for (auto& h : *taken) {
    if ((h.byDevice && *h.byDevice == device) || (h.onlyDevice && *h.onlyDevice != device)) {
      stay.push_back(std::move(h));
      continue;
    }
    uncounted(h);
    if (h.at > cutoff) {
      fresh.push_back(std::move(h));
    } else {
      unstore(h);
    }
  }
  if (!stay.empty()) _held.put(account, std::move(stay));
  return fresh;
}

void HeldMail::giveTo(const HubEnd& end, std::vector<HubHeld> fresh) {
  if (fresh.empty()) return;
  // Over a member's own socket, held mail is recorded as given until the
  // peer has it, and stays on disk until then.
  if (auto* served = end.socket->served()) {
    watch(end, *served);
    std::vector<std::pair<SharedBytes, ServedHubSocket::Mail>> mail;
    mail.reserve(fresh.size());
    for (auto& h : fresh) {
      SharedBytes out = forDevice(end, h.frame.shared(), h.byDevice);
      mail.emplace_back(std::move(out), ServedHubSocket::Mail{std::move(h.frame), std::move(h.byDevice), false, false,
                                                              h.at, h.seq, std::move(h.onlyDevice)});
    }
    served->handOverMail(std::move(mail));
    return;
  }
  std::vector<SharedBytes> frames;
  frames.reserve(fresh.size());
  for (const auto& h : fresh) frames.push_back(forDevice(end, h.frame.shared(), h.byDevice));
  auto given = std::make_shared<std::vector<HubHeld>>(std::move(fresh));
  auto next = std::make_shared<std::size_t>(0);
  Alive::Watch alive = _alive.watch();
  handOver(
      end.socket, std::move(frames),
      [this, alive, id = end.account, given](std::size_t n) {
        if (alive.gone() || n == 0) return;
        std::size_t from = given->size() >= n ? given->size() - n : 0;
        std::vector<HubHeld> back(given->begin() + static_cast<std::ptrdiff_t>(from), given->end());
        holdAgain(id, std::move(back));
      },
      [this, alive, given, next] {
        if (alive.gone() || *next >= given->size()) return;
        unstore((*given)[(*next)++]);
      });
}

void HeldMail::holdAgain(const std::string& account, std::vector<HubHeld> frames) {
  std::vector<HubHeld> list;
  if (auto taken = _held.take(account)) list = std::move(*taken);
  std::int64_t b = lengthsOf(list);
  std::size_t first = frames.size();  // frames[first..] are taken
  while (first > 0) {
    const HubHeld& h = frames[first - 1];
    if (list.size() + (frames.size() - first) >= kPerAccount) break;
    auto length = static_cast<std::int64_t>(h.size());
    b += length;
    if (b > kBytesPerAccount || _bytes + length + kOverhead > _cap) break;
    counted(h);
    --first;
  }
  for (std::size_t i = 0; i < first; ++i) unstore(frames[i]);
  std::vector<HubHeld> merged(std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(first)),
                              std::make_move_iterator(frames.end()));
  merged.insert(merged.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  if (!merged.empty()) _held.put(account, std::move(merged));
}

void HeldMail::handOver(const std::shared_ptr<HubSocket>& socket, std::vector<SharedBytes> frames,
                        std::function<void(std::size_t)> notGiven, std::function<void()> gone, std::string tag) {
  if (frames.empty()) return;
  if (auto* served = socket->served()) {
    served->handOver(ServedHubSocket::Frames(frames.begin(), frames.end()), std::move(notGiven), std::move(gone),
                     std::move(tag));
    return;
  }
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
  auto held = _held.take(account);
  if (!held) return;
  for (auto& h : *held) {
    uncounted(h);
    unstore(h);
  }
}

void HeldMail::unstore(HubHeld& held) {
  if (held.seq != 0 && _store) _store->drop(held.seq);
  held.seq = 0;
}

std::int64_t HeldMail::toRead(const std::string& account) const {
  const auto* list = _held.find(account);
  if (!list) return 0;
  std::int64_t cutoff = _loop.nowMs() - HubHeld::kLifeMs;
  std::int64_t n = 0;
  for (const auto& h : *list) {
    if (h.at > cutoff && !h.byDevice && !h.quiet()) ++n;
  }
  return n;
}

std::optional<std::int64_t> HeldMail::oldest() const {
  std::optional<std::int64_t> oldest;
  for (const auto& [account, list] : _held) {
    if (!list.empty() && (!oldest || list.front().at < *oldest)) oldest = list.front().at;
  }
  return oldest;
}

void HeldMail::load(std::int64_t& since, std::int64_t keptLifeMs, const KeptSink& kept) {
  HeldStore* disk = store();
  if (!disk) return;
  const std::int64_t cutoff = _loop.nowMs() - HubHeld::kLifeMs;
  const std::int64_t keptCutoff = _loop.nowMs() - keptLifeMs;
  disk->load([&](const StoredHeld& item) {
    HubHeld held{item.bytes, item.time, item.seq, item.byDevice, std::nullopt};
    bool keep = false;
    if (item.to) {
      // Everything on disk was promised (answered as held, or handed back
      // at a cut past the bounds): only age drops it. Over a bound, new
      // mail is refused until it drains.
      if (held.at > cutoff) {
        auto* list = _held.find(*item.to);
        if (!list) list = &_held.put(*item.to, {});
        counted(held);
        list->push_back(std::move(held));
        keep = true;
      }
    } else if (item.room && item.tag && held.at > keptCutoff && isLowerHex(*item.tag, 64)) {
      kept(*item.room, *item.tag, std::move(held));
      keep = true;
    }
    if (!keep) disk->drop(item.seq);
  });
  if (auto mark = disk->since(); mark && since >= *mark) since = *mark;
}

void HeldMail::sweep() {
  std::int64_t cutoff = _loop.nowMs() - HubHeld::kLifeMs;
  std::vector<std::string> emptied;
  for (auto& [account, list] : _held) {
    std::vector<HubHeld> keep;
    for (auto& h : list) {
      if (h.at > cutoff) {
        keep.push_back(std::move(h));
      } else {
        uncounted(h);
        unstore(h);
      }
    }
    list = std::move(keep);
    if (list.empty()) emptied.push_back(account);
  }
  for (const auto& account : emptied) _held.erase(account);
}

}  // namespace talvo_relay
