#pragma once
// What the hub holds for later, on disk: mail for members who are away, and
// also rooms' kept history (the frames a room keeps to hand to members who
// join it). Both live in one append-only log cut into numbered segment
// files, a CRC-32 on every frame; a dropped item gets a small drop frame, and
// old segments are compacted one at a time by copying their live frames into
// the newest segment. The bytes of a segment are
// held_segment.h's; this store owns which segment a frame goes to, the items
// in memory, the writes and the compaction.
//
// Writes are group commits: an item someone waits for starts a write at once
// when none is in flight, and everything queued while one is in flight goes
// with the next, written on the loop and flushed to disk on the worker. Frames
// no one waits for (drops, mail no one waits for) ride along, or go after
// kBatchMs when nothing else comes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/worker.h"
#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/base/loop.h"
#include "talvo_relay/store/chunk_table.h"
#include "talvo_relay/store/held_segment.h"
#include "talvo_relay/store/held_store_bytes.h"

namespace talvo_relay {

// The empty payload every item starts with: one buffer for all of them, so
// making an item allocates nothing until it is given its own.
const std::shared_ptr<const Bytes>& emptyHeldBytes();

// One held or kept item. Immutable; the payload is one shared buffer, or
// a view into a segment read at load.
struct StoredHeld {
  std::int64_t seq = 0;   // 0 before it is stored
  std::int64_t time = 0;  // ms since the Unix epoch
  std::optional<std::string> to;        // mail: recipient account id
  std::optional<std::string> byDevice;  // mail: sending device
  std::optional<std::string> forDevice; // mail: the one device it is for (a letter)
  std::optional<std::string> room;      // kept: "ro:" + 32 hex, or 32 hex
  std::optional<std::string> tag;       // kept: 64 hex
  HeldBytes bytes = emptyHeldBytes();

  StoredHeld withSeq(std::int64_t s) const {
    StoredHeld copy = *this;
    copy.seq = s;
    return copy;
  }
};

class HeldStore {
 public:
  static constexpr std::uint64_t kSegmentBytes = 8'388'608;
  // Frames no one waits for are written at the latest this long after queued.
  static constexpr std::int64_t kBatchMs = 200;
  static constexpr std::uint64_t kCompactSlack = 16'777'216;
  static constexpr std::size_t kMaxPayload = 65'600;
  static constexpr std::uint32_t kMaxBody = held_segment::kMaxBody;
  // A segment passes kSegmentBytes by at most one frame; a file longer than
  // this was not written by the store and is not read.
  static constexpr std::uint64_t kMostSegmentBytes = kSegmentBytes + 8 + kMaxBody;
  static constexpr std::uint64_t kWriteChunk = 1'048'576;
  // After a failed write, the next try: kRetryFirstMs, doubling with each
  // failure up to kRetryMs, while anything is due.
  static constexpr std::int64_t kRetryFirstMs = 100;
  static constexpr std::int64_t kRetryMs = 1'000;
  static constexpr const char (&kMagic)[9] = held_segment::kMagic;

  // Touches nothing on disk. `loop`, `io` and `worker` must outlive the store.
  HeldStore(Loop& loop, std::filesystem::path dir, FileIo& io, Worker& worker);
  ~HeldStore();
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;

  // Every live item, in ascending sequence order. Called once, first.
  std::vector<StoredHeld> load();
  // The same, shown one at a time without a copy. `each` may drop items it
  // was shown (the one it is shown only as the last thing it does with it).
  void load(const std::function<void(const StoredHeld&)>& each);
  // The clean mark read by load, or nothing.
  std::optional<std::int64_t> since() const { return _since; }

  // Told once whether a mail item is on disk (true: its batch was written
  // and flushed) or not held after all (false: the write failed; the store
  // has forgotten the item). Runs on the loop.
  using Durable = std::function<void(bool held)>;

  // The new sequence number, or 0 when the item was not stored. While the
  // disk refuses writes (`writable` is false) mail without `durable` gets 0,
  // so that no one is told that mail is held which a restart would lose;
  // mail with `durable` is written at once all the same, and hears whether
  // the disk took it.
  std::int64_t addMail(const std::string& to, std::int64_t time, const std::optional<std::string>& byDevice,
                       HeldBytes bytes, Durable durable = {});
  // Mail for one device of the account, given to it live: `written` hears
  // once its batch is written to the segment file (true), which a killed
  // relay keeps, or could not be (false: the store has forgotten it). Not
  // flushed to disk for it: most are acknowledged and dropped long before.
  // 0 while the disk refuses writes.
  std::int64_t addLetter(const std::string& to, std::int64_t time, const std::optional<std::string>& byDevice,
                         const std::string& forDevice, HeldBytes bytes, Durable written);
  // A kept item's `durable` hears the same once its batch is on disk or
  // could not be written; unlike mail, a kept item is not withdrawn then but
  // stays due for the next batch.
  // `written` hears once everything added so far is written to its
  // segment file (at once when nothing waits), or could not be.
  void whenWritten(Durable written);
  std::int64_t addKept(const std::string& room, const std::string& tag, std::int64_t time, HeldBytes bytes,
                       Durable durable = {});
  void drop(std::int64_t seq);

  // Writes what is queued, closes the open segment and, with `since`,
  // leaves the clean mark.
  void close(std::optional<std::int64_t> since);
  void flushNow();
  // Lets go of the write buffers kept for the next batch, while none is
  // queued: a large hand-over is over.
  void releaseSpare();

  std::uint64_t diskBytes() const;
  std::uint64_t liveBytes() const { return _liveBytes; }
  bool compacting() const { return _compacting; }
  bool failed() const { return _failed; }
  // Segment buffers read at load still in memory.
  std::size_t loadedBuffers() const;
  // False from a failed batch write until a retry succeeds.
  bool writable() const { return !_failed && !_write.unwritable; }

  static std::uint32_t crc32(ByteView bytes);

  // One good frame of a segment: its sequence number, its item (nothing for
  // a drop) and its length, header included.
  // The sink may take the item (move from it).
  using FrameSink = std::function<void(std::int64_t seq, StoredHeld* item, std::uint64_t length)>;

  // What replay could not take from a segment.
  using Replayed = held_segment::Replayed;
  static Replayed replay(ByteView segment, const FrameSink& sink);

  // A frame for `item` (with its sequence number), or nothing when the item
  // cannot be written in a form that replay reads back.
  static std::optional<Bytes> encode(const StoredHeld& item);
  static Bytes encodeDrop(std::int64_t seq);
  // The same frames appended to `out`; encodeInto leaves `out` as it was
  // and returns false where encode gives nothing.
  static bool encodeInto(const StoredHeld& item, Bytes& out);
  static void encodeDropInto(std::int64_t seq, Bytes& out);

 private:
  // Recipients, rooms and device names, each held once with the number of
  // live items that name it: a load of many items for few people copies
  // no name per item.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Names = std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>>;
  using Name = Names::value_type;
  // A live item as the store keeps it; shown to others as a StoredHeld.
  struct Live {
    std::int64_t seq = 0;
    std::int64_t time = 0;
    Name* to = nullptr;
    Name* byDevice = nullptr;
    Name* forDevice = nullptr;
    Name* room = nullptr;
    std::array<std::uint8_t, 32> tag{};  // kept items
    HeldBytes bytes;
    std::uint64_t seg = 0;
    std::uint64_t size = 0;
    // The segment whose buffer read at load its payload lies in, or 0.
    std::uint64_t pinned = 0;
    // Forgotten: a gap in `_live` until the next sweep.
    bool dead = false;
  };
  // A segment's buffer read at load, and what of it is still in use, by the
  // store's items or by copies others hold.
  struct Pin {
    std::uint64_t size = 0;
    std::weak_ptr<const HeldBytes::Tally> tally;
    // The store's items were copied out; the buffer goes with the last view
    // someone else holds.
    bool copied = false;
  };
  // What a payload copied out of its buffer costs beside its bytes: its
  // shared buffer's block and the heap's headers.
  static constexpr std::uint64_t kCopyCost = 80;
  // A buffer goes once its payloads in use, copied out, would take less than
  // (kKeepShare - 1) / kKeepShare of it. Copies handed over later leave
  // holes in the heap as mail given live does; a buffer kept leaves its
  // dead items' bytes.
  static constexpr std::uint64_t kKeepShare = 8;
  // A frame waiting for the next batch: its bytes lie in `_write.bytes`.
  struct Queued {
    std::size_t at = 0;
    std::size_t length = 0;
    std::uint64_t seg = 0;
    std::int64_t seq = 0;  // a mail item's, when someone waits for it
  };
  struct Waiter {
    std::int64_t seq;
    Durable durable;
    // Mail: forgotten when its batch fails.
    bool withdraws = true;
    // Hears once its batch is written, not once it is flushed.
    bool written = false;
  };

  // Items whose number lies below one seen already and that are not live
  // yet: copies a compaction made before its old segment went. Merged in
  // once every segment is read.
  using LateItems = std::map<std::int64_t, Live>;
  // The last recipient met at load, held once more while it lasts.
  struct LastRecipient {
    std::array<std::uint8_t, 16> raw{};
    Name* name = nullptr;
  };
  // The steps of load: the clean mark, the segments on disk in order, each
  // one's frames, the late copies merged, each segment's live items counted,
  // and every live item shown.
  void readCleanMark();
  std::vector<std::uint64_t> listSegments();
  void replaySegment(std::uint64_t seg, LateItems& late, LastRecipient& recipient);
  Name* recipientOf(ByteView raw, LastRecipient& last);
  void mergeLate(LateItems& late);
  void countLive();
  void showAll(const std::function<void(const StoredHeld&)>& each);
  std::int64_t add(StoredHeld item, Durable durable = {}, bool withdraws = true, bool written = false);
  // Queues the frame that ends `_write.bytes` and begins at `at`; the
  // segment it goes to.
  std::uint64_t enqueueLast(std::size_t at, std::int64_t waitedSeq = 0);
  // A batch that could not be written: the segments go back to what they
  // held before it, waited-for mail is withdrawn, the rest stays due.
  void unwrite(std::vector<Queued> batch, const Bytes& bytes, const std::set<std::uint64_t>& touched, std::uint64_t batchId,
               const std::string& text);
  void told(std::uint64_t batchId, bool held);
  void startSegment(std::uint64_t seg);
  void stand(const StoredHeld& item, std::uint64_t seg, std::uint64_t size);
  Name* nameOf(std::string_view text);
  void release(Name* name);
  // Lets go of what a live entry holds and leaves it a gap.
  void bury(Live& live);
  void show(const Live& live, StoredHeld& out) const;
  // The position of `seq` in `_live`, or of the first entry after it.
  std::size_t positionOf(std::int64_t seq) const;
  // The live entry for `seq`, or null.
  Live* find(std::int64_t seq);
  // Closes the gaps once they are as many as the live entries.
  void sweep();
  // Live items copy their payloads out of the buffer, which goes then.
  void unpin(std::uint64_t pinned);
  void maybeUnpin(std::uint64_t pinned);
  // Every buffer is looked at again, and again each kBatchMs while any is
  // left: holders copy views out as they hand them on, and let go of items
  // the store has dropped, and the store hears nothing of it.
  void checkPins();
  void forget(std::int64_t seq);
  void tick();
  // Something waits for the disk: a write starts at the end of this loop
  // turn unless one is in flight (its completion starts the next).
  void wantWrite();
  // A group's flush is done (or failed): its waiters hear, and the next
  // group takes what queued meanwhile.
  void flushed(std::uint64_t batchId, int err, const std::filesystem::path& file);
  void maybeCompact();
  void retire(std::uint64_t seg, bool moved);
  void retired(std::uint64_t seg);
  void fail(const std::string& text);
  void reportSetAside(std::uint64_t seg, std::uint64_t bytes);
  // Moves a segment too long to be one out of the way at load; false when
  // it cannot be moved (it is then kept as an unreadable one).
  bool setAsideTooLong(std::uint64_t seg);
  // 0 or the errno of the failed sync.
  int closeOpenFile(bool sync);
  int syncFile(const std::filesystem::path& file);
  std::filesystem::path segFile(std::uint64_t seg) const;
  std::filesystem::path cleanFile() const;

  Loop& _loop;
  const std::filesystem::path _dir;
  FileIo& _io;
  // Ascending sequence numbers in one table: new items go in at the end,
  // forgotten ones leave gaps that a sweep closes, and load and compaction
  // walk them in order.
  ChunkTable<Live> _live;
  std::size_t _gaps = 0;
  // While someone walks `_live` by position, gaps stay where they are.
  int _walking = 0;
  Names _names;
  // Loaded segment buffers that payloads still point into.
  struct Pinning {
    // A buffer goes once its payloads in use, copied out, would take less
    // than it (by kKeepShare), so that dead items never keep much of a
    // segment in memory; small items copied one by one cost more than their
    // bytes, and are counted so.
    std::map<std::uint64_t, Pin> buffers;
    Timer timer;
    // Load has read every segment: buffers may go from now.
    bool checked = false;
  };
  Pinning _pinning;
  std::map<std::uint64_t, std::uint64_t> _segments;
  // Live items whose newest frame lies in each segment. A count, not a set:
  // compaction finds the items themselves in `_live`, once per segment.
  std::map<std::uint64_t, std::uint64_t> _segmentLive;
  std::uint64_t _liveBytes = 0;
  std::int64_t _nextSeq = 1;
  std::uint64_t _currentSeg = 0;
  // The writer: frames queued, batches written and flushed, the open
  // segment file.
  struct Writes {
    // Queued frames are encoded one after another into one buffer, which
    // the batch writes as it lies and then hands back for the next batch.
    std::vector<Queued> queue;
    Bytes bytes;
    // Bytes of each segment file written so far: a failed batch is cut
    // back to it.
    std::map<std::uint64_t, std::uint64_t> onDisk;
    // Waiters of the queued frames, and of each batch written and not yet
    // flushed to disk.
    std::vector<Waiter> waiters;
    std::map<std::uint64_t, std::vector<Waiter>> flushing;
    std::uint64_t nextBatch = 1;
    // Flushes running on the worker.
    int inFlight = 0;
    // A write is deferred to the end of the current loop turn, so that what
    // one turn queues goes as one group.
    bool deferred = false;
    bool unwritable = false;
    std::int64_t retryMs = kRetryFirstMs;
    int openFile = -1;
    std::uint64_t openSeg = 0;
    // Segments closed since their last flush to disk; close syncs them, so
    // the clean mark never stands for frames still in the page cache.
    std::set<std::uint64_t> unsynced;
    // A segment file was made by a batch that was not flushed: the next
    // flush syncs the folder too.
    bool folderUnsynced = false;
  };
  Writes _write;
  // Segments damaged before their end, or unreadable: kept aside as
  // "NAME.bad" when compaction retires them, never deleted.
  std::set<std::uint64_t> _damaged;
  Timer _timer;
  bool _loaded = false;
  bool _closed = false;
  bool _failed = false;
  bool _compacting = false;
  std::optional<std::int64_t> _since;
  Alive _alive;
  // Last: it waits for the store's background work before the rest goes.
  WorkerJobs _jobs;
};

}  // namespace talvo_relay
