#pragma once
// The mail log: every direct frame the hub answered for, as a letter, on disk
// in the held store before its answer, until the device it is for has
// acknowledged it. Each admitted device's socket reads its letters as a
// stream from its cursor: frames given live and held mail are one path.
// What the device's kernel acknowledged is dropped; whatever ends a socket,
// the rest stays where it is and the device's next socket goes on from there.
// Nothing is copied back or recalled, and reading again never appends.
//
// The held store keeps rooms' history too: this object owns it and lends it
// to them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/hub/held.h"
#include "talvo_relay/hub/hub_end.h"
#include "talvo_relay/hub/hub_socket.h"
#include "talvo_relay/hub/ordered_map.h"

namespace talvo_relay {

class FileIo;
class HeldStore;
class Traffic;
struct HubOptions;
class WireBudget;
class Worker;

class HeldMail {
 public:
  // What each letter counts beyond its length against the cap: what it
  // costs in memory, in the log and in the store's table, measured.
  static constexpr std::int64_t kOverhead = 768;
  // No one sender's held letters may take more than this part of the cap,
  // so one member cannot fill it and leave nothing for everyone else.
  static constexpr std::int64_t kSenderShare = 8;
  static constexpr const char* kFolder = "held";
  // Letters held for an account, that no device has taken.
  static constexpr std::size_t kPerAccount = 2000;
  static constexpr std::int64_t kBytesPerAccount = 8'388'608;
  // Bytes of letters one device may have that it has not acknowledged:
  // past it, nothing more is given to it live (a slow reader pays for
  // itself), and its socket is given no more until it acknowledges.
  static constexpr std::int64_t kDeviceWindow = 1'048'576;
  // While a device's window is full, its kernel's count is read this often.
  static constexpr std::int64_t kWindowCheckMs = 5;
  // While letters are out, the kernel's counts are read at least this often,
  // so that a killed relay gives again only what was acknowledged since.
  static constexpr std::int64_t kAckCheckMs = 1000;
  // Bytes of letters let go after which the allocator is asked to give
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
  // False while the drive is low: nothing new is held then.
  bool mayStore() const;

  // Replays the held store once, at start: letters come back for whom they
  // were for; a room's kept frame younger than `keptLifeMs` (room history's
  // life) goes to `kept`. A clean mark at or before `since` moves it back.
  using KeptSink = std::function<void(const std::string& room, const std::string& tag, HubHeld held)>;
  void load(std::int64_t& since, std::int64_t keptLifeMs, const KeptSink& kept);
  // Settles every stream, then closes the held store, with `cleanMark` when
  // nothing was lost.
  void close(std::optional<std::int64_t> cleanMark);

  // Holds one frame for the account `to`; false when a bound, the cap or the
  // sender's share is reached, or the store cannot write now. When it is
  // true and `durable` is given, `durable` hears once whether the frame is
  // held: at once when it is kept in memory only, else when its batch is on
  // disk (false: the disk refused it and it is held no more).
  bool hold(const std::string& to, SharedBytes frame, std::optional<std::string> byDevice,
            std::function<void(bool held)> durable = {});
  // Gives one frame live to an admitted end: a letter for its device, sent
  // behind the device's earlier letters. False when the device has its
  // window full, or the store cannot write now.
  bool give(HubEnd& end, const SharedBytes& frame, const std::optional<std::string>& byDevice);
  // `written` hears once every letter given so far is in the log's file (at
  // once without a store): true, or false when the disk refused them.
  void whenWritten(std::function<void(bool)> written);

  // Letters an admitted device would be handed now: its own, and those held
  // for the account that it did not send.
  std::size_t waitingFor(const std::string& account, const std::string& device) const;
  // Starts the end's stream: its letters go out from its device's cursor.
  void open(HubEnd& end);

  // Everything for an account that moved away.
  void dropAccount(const std::string& account);
  // Forgets letters older than 30 days, except those out on a socket.
  void sweep();
  // Forgets a kept frame on disk.
  void unstore(HubHeld& held);

  // Letters that left whole and were never acknowledged before their
  // socket ended: they are given again, so they may arrive twice.
  std::uint64_t mayArriveTwice() const { return _mayTwice; }
  // Letters for the account that a person would read.
  std::int64_t toRead(const std::string& account) const;
  // Letter lengths plus the overhead of each.
  std::int64_t bytes() const { return _bytes; }
  // The same, for the letters held for accounts from one sender (16 raw id
  // bytes).
  std::int64_t bytesFrom(const std::string& sender) const;
  std::optional<std::int64_t> oldest() const;

  // The frame as an end receives it: type 8 becomes 1, and an end that asked
  // for stamps gets the sending device's name.
  static SharedBytes forDevice(bool stamps, const SharedBytes& frame, const std::optional<std::string>& device);
  // The type-7 form of a type-1 frame: the sending device's name after the
  // sender id.
  static Bytes stamped(ByteView frame, const std::string& device);
  // Sends a batch of frames to one socket (room history); a door socket
  // reports each frame it wrote (`gone`) and, when it closes first, how many
  // it never did. A `tag` names the hand-over while it waits.
  static void handOver(const std::shared_ptr<HubSocket>& socket, std::vector<SharedBytes> frames,
                       std::function<void(std::size_t)> notGiven, std::function<void()> gone,
                       std::string tag = {});
  // Whether a hand-over with this tag still waits to go out on the socket.
  static bool handingOver(HubSocket& socket, const std::string& tag);

 private:
  // An account's letters in the order they came, by number.
  struct Box {
    std::map<std::uint64_t, Letter> letters;
    // Held for the account, taken by no device yet: the caps count these.
    std::size_t heldCount = 0;
    std::int64_t heldBytes = 0;
    // Lengths of the letters for each device.
    std::unordered_map<std::string, std::int64_t> deviceBytes;
  };
  // One admitted socket reading its device's letters.
  struct Stream {
    std::string account;
    std::string device;
    bool stamps = false;
    std::weak_ptr<MemberSocket> socket;
    // The last letter given on it.
    std::uint64_t cursor = 0;
    // Lengths of the letters given and not yet acknowledged.
    std::int64_t outBytes = 0;
    bool roomArmed = false;
  };

  static std::int64_t costOf(const Letter& l) { return static_cast<std::int64_t>(l.size()) + kOverhead; }
  std::uint64_t append(const std::string& account, Letter letter);
  void forgetLetter(Box& box, std::map<std::uint64_t, Letter>::iterator it);
  void eraseIfEmpty(const std::string& account);
  // Forgets letters of devices not here, oldest first, until `need` more
  // bytes fit the cap; false when they still do not.
  bool makeRoom(std::int64_t need);
  bool isFor(const Letter& l, const std::string& device) const;
  void pump(std::uint64_t streamId);
  void pumpAccount(const std::string& account);
  void acknowledged(std::uint64_t streamId, std::uint64_t letter);
  void ended(std::uint64_t streamId, std::vector<std::uint64_t> out, std::uint64_t mayTwice);
  // Takes a letter whose batch the store could not write out of the log;
  // false when it is gone already (acknowledged meanwhile).
  bool withdraw(const std::string& to, std::uint64_t id);
  // The kernels' counts are read each kAckCheckMs while letters are out,
  // and each kWindowCheckMs while a window is full.
  void armChecks(bool windowFull);
  void checkAcks(bool windowOnly);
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
  OrderedMap<std::string, Box> _boxes;
  std::uint64_t _nextLetter = 1;
  // Whether makeRoom may find letters of absent devices: false once a search
  // found too few, until a stream ends.
  bool _mayForget = true;
  std::int64_t _bytes = 0;
  std::unordered_map<std::string, std::int64_t> _bySender;
  std::unordered_map<std::uint64_t, Stream> _streams;
  std::uint64_t _nextStream = 1;
  Timer _ackTimer;
  Timer _windowTimer;
  // Bytes of letters let go of since the last trim.
  std::uint64_t _freed = 0;
  std::uint64_t _mayTwice = 0;
  Timer _trimTimer;
  Alive _alive;
};

}  // namespace talvo_relay
