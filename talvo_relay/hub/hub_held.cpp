// Held mail: what the federation delivers, holding, the hand-over at
// admission and putting back what never went out, replay at start and the
// 30-day sweep.

#include <algorithm>

#include "talvo_relay/crypto/hex.h"
#include "talvo_relay/hub/hub.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/store/held_store.h"

namespace talvo_relay {

namespace {

// Lays out one byte 1, the sender's 16 id bytes, then the payload, which therefore starts at
// offset 17. An id that does not parse becomes 16 zero bytes, so that offset holds either way.
Bytes directFrame(const std::string& from, ByteView payload) {
  Bytes frame;
  frame.reserve(17 + payload.size());
  frame.push_back(1);
  Bytes id = bytesOfHex(from).value_or(Bytes(16, 0));
  frame.insert(frame.end(), id.begin(), id.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::int64_t lengthsOf(const std::vector<HubHeld>& list) {
  std::int64_t n = 0;
  for (const auto& h : list) n += static_cast<std::int64_t>(h.size());
  return n;
}

}  // namespace

// Puts the device name between the sender id and the payload: byte 7, the id, one length byte, the
// name, the rest. A 117-byte frame stamped with a 5-byte name becomes 1 + 16 + 1 + 5 + 100 = 123
// bytes.
Bytes Hub::stamped(ByteView frame, const std::string& device) {
  Bytes out;
  out.reserve(frame.size() + 1 + device.size());
  out.push_back(7);
  ByteView id = frame.subspan(1, std::min<std::size_t>(16, frame.size() - 1));
  out.insert(out.end(), id.begin(), id.end());
  // The length has a single byte to fit in, so a longer name is cut to its first 255 bytes.
  std::size_t n = std::min<std::size_t>(device.size(), 255);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), device.begin(), device.begin() + static_cast<std::ptrdiff_t>(n));
  if (frame.size() > 17) out.insert(out.end(), frame.begin() + 17, frame.end());
  return out;
}

SharedBytes Hub::forDevice(const HubEnd& end, const SharedBytes& frame,
                           const std::optional<std::string>& device) const {
  SharedBytes out = frame;
  if (!out->empty() && (*out)[0] == 8) {
    // The frame is shared with other holders, so the first byte is changed on a copy.
    auto copy = std::make_shared<Bytes>(*out);
    (*copy)[0] = 1;
    out = std::move(copy);
  }
  if (end.stamps && device && !device->empty()) return std::make_shared<const Bytes>(stamped(*out, *device));
  return out;
}

// Gives true when at least one open connection took the frame, false when it was held instead, and
// nothing when the input was refused or there was no room to hold it. A frame given live is not
// held as well.
std::optional<bool> Hub::deliver(const std::string& to, const std::string& from, ByteView payload) {
  if (!isLowerHex(to, 32) || !isLowerHex(from, 32) || payload.empty() || payload.size() > kMaxBinary ||
      _moves.retired(to) || _moves.retired(from)) {
    return std::nullopt;
  }
  auto frame = std::make_shared<const Bytes>(directFrame(from, payload));
  bool given = false;
  if (auto* ends = _ends.find(to)) {
    for (const auto& end : *ends) {
      if (end->socket->isOpen()) {
        end->socket->addBinary(frame);
        given = true;
      }
    }
  }
  if (given) return true;
  if (hold(to, frame, std::nullopt)) return false;
  return std::nullopt;
}

// Takes the frame only if three limits allow it: the account's count, the account's bytes without
// overhead, and the hub's total with kHeldOverhead added per frame. A refusal changes none of the
// totals.
bool Hub::hold(const std::string& to, SharedBytes frame, std::optional<std::string> byDevice) {
  auto* list = _held.find(to);
  if (!list) list = &_held.put(to, {});
  auto length = static_cast<std::int64_t>(frame->size());
  if (list->size() < kHeldPerAccount && lengthsOf(*list) + length <= kHeldBytesPerAccount &&
      _heldBytes + length + kHeldOverhead <= _heldCap) {
    HubHeld held{frame, _loop.nowMs(), 0, std::move(byDevice)};
    // Without a store the number stays 0, which unstore() reads as having no record on disk.
    if (HeldStore* store = heldStore(); store && mayStore()) {
      held.seq = store->addMail(to, held.at, held.byDevice, frame);
    }
    list->push_back(std::move(held));
    _heldBytes += length + kHeldOverhead;
    return true;
  }
  // The list may have been created just above for this frame; a refused frame must not leave an
  // empty one behind.
  if (list->empty()) _held.erase(to);
  return false;
}

// Puts returned frames ahead of whatever was held meanwhile, as they are older. The caller must
// already have taken them off _heldBytes, since they are counted again here; the list taken out of
// _held stays counted throughout.
void Hub::holdAgain(const std::string& account, std::vector<HubHeld> frames) {
  std::vector<HubHeld> list;
  if (auto taken = _held.take(account)) list = std::move(*taken);
  std::int64_t b = lengthsOf(list);
  std::size_t first = frames.size();  // frames[first..] are taken
  // Walks from the newest frame back, so the oldest are lost when room runs out. With five frames
  // and room for two, first ends at 3: frames 3 and 4 are kept, 0 to 2 are dropped.
  while (first > 0) {
    const HubHeld& h = frames[first - 1];
    if (list.size() + (frames.size() - first) >= kHeldPerAccount) break;
    auto length = static_cast<std::int64_t>(h.size());
    b += length;
    if (b > kHeldBytesPerAccount || _heldBytes + length + kHeldOverhead > _heldCap) break;
    _heldBytes += length + kHeldOverhead;
    --first;
  }
  // Dropped frames must leave the disk too, or the next loadHeld() would bring them back.
  for (std::size_t i = 0; i < first; ++i) unstore(frames[i]);
  std::vector<HubHeld> merged(std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(first)),
                              std::make_move_iterator(frames.end()));
  merged.insert(merged.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  if (!merged.empty()) _held.put(account, std::move(merged));
}

void Hub::unstore(HubHeld& held) {
  if (held.seq != 0 && _heldStore) _heldStore->drop(held.seq);
  // Clearing the number makes a second call for the same frame do nothing.
  held.seq = 0;
}

std::int64_t Hub::toRead(const std::string& account) const {
  const auto* list = _held.find(account);
  if (!list) return 0;
  std::int64_t cutoff = _loop.nowMs() - kHeldLifeMs;
  std::int64_t n = 0;
  for (const auto& h : *list) {
    // Expired frames may still be in the list until sweep() runs, so age is checked here as well.
    if (h.at > cutoff && !h.byDevice && !h.quiet()) ++n;
  }
  return n;
}

void Hub::handOver(const std::shared_ptr<HubSocket>& socket, std::vector<SharedBytes> frames,
                   std::function<void(std::size_t)> notGiven, std::function<void()> gone) {
  if (frames.empty()) return;
  if (auto* served = dynamic_cast<ServedHubSocket*>(socket.get())) {
    served->handOver(ServedHubSocket::Frames(frames.begin(), frames.end()), std::move(notGiven), std::move(gone));
    return;
  }
  // Other kinds of socket get the frames one by one; gone runs once per frame and notGiven is not
  // used.
  for (auto& frame : frames) {
    if (socket->isOpen()) socket->addBinary(frame);
    if (gone) gone();
  }
}

void Hub::loadHeld() {
  HeldStore* store = heldStore();
  if (!store) return;
  std::vector<StoredHeld> items = store->load();
  // Only ever moves _since back, to the store's mark when that is earlier.
  if (auto mark = store->since(); mark && _since >= *mark) _since = *mark;
  std::int64_t cutoff = _loop.nowMs() - kHeldLifeMs;
  // Running byte totals per account, which spare summing the list for every item. They start at
  // zero, so this expects no mail to be held yet.
  std::unordered_map<std::string, std::int64_t> loadedBytes;
  for (auto& item : items) {
    HubHeld held{item.bytes, item.time, item.seq, item.byDevice};
    auto length = static_cast<std::int64_t>(held.size());
    bool kept = false;
    if (item.to) {
      auto* list = _held.find(*item.to);
      std::size_t count = list ? list->size() : 0;
      std::int64_t& bytes = loadedBytes[*item.to];
      // The same limits as in hold(), applied in the order the store gives the items, so later
      // ones are the ones turned away.
      if (held.at > cutoff && count < kHeldPerAccount && bytes + length <= kHeldBytesPerAccount &&
          _heldBytes + length + kHeldOverhead <= _heldCap) {
        if (!list) list = &_held.put(*item.to, {});
        list->push_back(std::move(held));
        bytes += length;
        _heldBytes += length + kHeldOverhead;
        kept = true;
      }
    } else if (item.room && item.tag && held.at > cutoff && isLowerHex(*item.tag, 64)) {
      keepLoaded(*item.room, *item.tag, std::move(held));
      kept = true;
    }
    // Whatever was expired, over a limit or malformed is removed from disk, so it is not met again
    // at the next start.
    if (!kept) store->drop(item.seq);
  }
}

// Room history proper (and its limits) belongs to rooms; until then loaded
// frames are kept as they are, so nothing on disk is lost.
void Hub::keepLoaded(const std::string& room, const std::string& tag, HubHeld held) {
  auto* history = _history.find(room);
  // The room keeps the tag of its first loaded frame; tags of later frames are not compared with
  // it.
  if (!history) history = &_history.put(room, History{{}, tag});
  _historyBytes += static_cast<std::int64_t>(held.size());
  history->frames.push_back(std::move(held));
}

void Hub::sweep() {
  std::int64_t cutoff = _loop.nowMs() - kHeldLifeMs;
  std::vector<std::string> emptied;
  for (auto& [room, history] : _history) {
    auto& frames = history.frames;
    std::size_t n = 0;
    // Stops at the first frame young enough, which relies on a room's frames being in order of
    // age. A frame exactly at the cutoff goes.
    while (n < frames.size() && frames[n].at <= cutoff) {
      _historyBytes -= static_cast<std::int64_t>(frames[n].size());
      unstore(frames[n]);
      ++n;
    }
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(n));
    if (frames.empty()) emptied.push_back(room);
  }
  // Erased after the loop, since removing entries while walking the map could invalidate the
  // iteration.
  for (const auto& room : emptied) _history.erase(room);
  emptied.clear();
  cutoff = _loop.nowMs() - kHeldLifeMs;
  for (auto& [account, list] : _held) {
    std::vector<HubHeld> keep;
    for (auto& h : list) {
      // Every frame is looked at here, so held lists need not be in order of age.
      if (h.at > cutoff) {
        keep.push_back(std::move(h));
      } else {
        // Takes off the same sum that was added when the frame was held, overhead included;
        // history bytes above carry no overhead.
        _heldBytes -= static_cast<std::int64_t>(h.size()) + kHeldOverhead;
        unstore(h);
      }
    }
    list = std::move(keep);
    if (list.empty()) emptied.push_back(account);
  }
  for (const auto& account : emptied) _held.erase(account);
}

}  // namespace talvo_relay
