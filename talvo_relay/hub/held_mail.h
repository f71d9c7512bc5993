#pragma once
// Held mail: direct frames kept for accounts with no open end here, within a
// count and byte bound per account and the hub-wide cap, and also on disk in
// the held store while the hub stores. The held store keeps rooms' history
// too: this object owns it and lends it to them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/hub/held.h"
#include "talvo_relay/hub/hub_end.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/hub/ordered_map.h"
#include "talvo_relay/base/loop.h"

namespace talvo_relay {

class FileIo;
class HeldStore;
class ServedHubSocket;
class Traffic;
struct HubOptions;
class WireBudget;
class Worker;

class HeldMail {
 public:
  // What each held frame counts beyond its length against the cap: what it
  // costs in memory, in the held list and in the store's table, measured.
  static constexpr std::int64_t kOverhead = 768;
  // No one sender's frames may take more than this part of the cap, so one
  // member cannot fill it and leave nothing for everyone else.
  static constexpr std::int64_t kSenderShare = 8;
  static constexpr const char* kFolder = "held";
  static constexpr std::size_t kPerAccount = 2000;
  static constexpr std::int64_t kBytesPerAccount = 8'388'608;
  // Bytes of held mail let go after which the allocator is asked to give
  // free memory back, once, a moment later.
  static constexpr std::uint64_t kTrimAfter = 8ULL << 20;
  static constexpr std::int64_t kTrimDelayMs = 1000;

  // Reads nothing from disk until load.
  HeldMail(Loop& loop, WireBudget& budget, const HubOptions& options);
  ~HeldMail();
  HeldMail(const HeldMail&) = delete;
  HeldMail& operator=(const HeldMail&) = delete;

  // The held store, made at first use; none unless the hub stores and has a
  // folder for it.
  HeldStore* store();
  // False while the drive is low: new frames then stay in memory only.
  bool mayStore() const;

  // Replays the held store once, at start: mail is held again; a room's
  // kept frame younger than `keptLifeMs` (room history's life) goes to
  // `kept`. A clean mark at or before `since` moves it back.
  using KeptSink = std::function<void(const std::string& room, const std::string& tag, HubHeld held)>;
  void load(std::int64_t& since, std::int64_t keptLifeMs, const KeptSink& kept);
  // Closes the held store, with `cleanMark` when nothing was lost.
  void close(std::optional<std::int64_t> cleanMark);

  // Holds one frame for `to`; false when a bound, the cap or the sender's
  // share is reached, or the store cannot write now. When it is true and
  // `durable` is given, `durable` hears once whether the frame is held: at
  // once when it is kept in memory only, else when its batch is on disk
  // (false: the disk refused it and it is held no more).
  bool hold(const std::string& to, SharedBytes frame, std::optional<std::string> byDevice,
            std::function<void(bool held)> durable = {});
  // Owns the mail given to an end's socket: what the peer acknowledged is
  // forgotten on disk; what it is not known to have comes back at the end,
  // in front of what was held since. It was promised, so no bound refuses
  // it (it counts, and new mail is refused sooner instead).
  void watch(const HubEnd& end, ServedHubSocket& socket);
  // Recalled mail waiting to be held again, not yet counted.
  void holdRecalled(const std::string& account, const std::string& device, std::vector<ServedHubSocket::Mail> mail);
  // Takes what an admitted end of `account` with device `device` is to be
  // given: what that device sent to its own account, and what is held for
  // another device alone, stays held; frames older than 30 days are
  // forgotten.
  std::vector<HubHeld> takeFor(const std::string& account, const std::string& device);
  // Hands `frames` (from takeFor) to the end; on disk each is forgotten once
  // its socket passed it on, and those it never passed on are held again.
  void giveTo(const HubEnd& end, std::vector<HubHeld> frames);
  // Everything held for an account that moved away.
  void dropAccount(const std::string& account);
  // Drops frames older than 30 days.
  void sweep();
  // Forgets a frame on disk (held mail or room history).
  void unstore(HubHeld& held);

  // Mail handed back at the end of a socket that could not tell whether
  // the member had it: it may reach the member twice.
  std::uint64_t mayArriveTwice() const { return _mayTwice; }
  // Held frames of the account that a person would read.
  std::int64_t toRead(const std::string& account) const;
  // Frame lengths plus the overhead of each.
  std::int64_t bytes() const { return _bytes; }
  // The same, for the frames one sender (16 raw id bytes) has here.
  std::int64_t bytesFrom(const std::string& sender) const;
  std::optional<std::int64_t> oldest() const;

  // The frame as an end receives it: type 8 becomes 1, and an end that asked
  // for stamps gets the sending device's name.
  static SharedBytes forDevice(const HubEnd& end, const SharedBytes& frame, const std::optional<std::string>& device);
  // The type-7 form of a type-1 frame: the sending device's name after the
  // sender id.
  static Bytes stamped(ByteView frame, const std::string& device);
  // Sends a batch of frames to one socket; a door socket reports each frame
  // it wrote (`gone`) and, when it closes first, how many it never did. A
  // `tag` names the hand-over while it waits (see handingOver).
  static void handOver(const std::shared_ptr<HubSocket>& socket, std::vector<SharedBytes> frames,
                       std::function<void(std::size_t)> notGiven, std::function<void()> gone,
                       std::string tag = {});
  // Whether a hand-over with this tag still waits to go out on the socket.
  static bool handingOver(HubSocket& socket, const std::string& tag);

 private:
  bool holdOne(const std::string& to, SharedBytes frame, std::optional<std::string> byDevice,
               std::function<void(bool held)> durable, bool share);
  void holdAgain(const std::string& account, std::vector<HubHeld> frames);
  static std::int64_t costOf(const HubHeld& h) { return static_cast<std::int64_t>(h.size()) + kOverhead; }
  void counted(const HubHeld& h);
  void uncounted(const HubHeld& h);
  // Takes a frame whose batch the store could not write out of the held
  // list; false when it is no longer there (handed over meanwhile).
  bool withdraw(const std::string& to, std::int64_t seq);
  // Memory freed in large amounts goes back to the system: after a large
  // hand-over the allocator would otherwise keep it.
  void freed(std::size_t bytes);
  void trimWhenQuiet();

  Loop& _loop;
  FileIo& _io;
  Worker& _worker;
  Traffic* const _traffic;
  WireBudget& _budget;
  const std::int64_t _cap;
  const bool _storeOn;
  const std::optional<std::filesystem::path> _folder;
  std::unique_ptr<HeldStore> _store;
  bool _storeMade = false;
  OrderedMap<std::string, std::vector<HubHeld>> _held;
  std::int64_t _bytes = 0;
  std::unordered_map<std::string, std::int64_t> _bySender;
  // Bytes of handed-over mail let go of since the last trim.
  std::uint64_t _freed = 0;
  std::uint64_t _mayTwice = 0;
  // The sockets whose mail this owns, so that a stop settles them all.
  std::vector<std::weak_ptr<ServedHubSocket>> _watched;
  std::size_t _watchedPruneAt = 64;
  Timer _trimTimer;
  Alive _alive;
};

}  // namespace talvo_relay
