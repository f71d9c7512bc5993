#pragma once
// What the hub holds for later, on disk: mail for members who are away and
// rooms' kept history. An append-only log cut into numbered segment files,
// written in 200 ms batches, a CRC-32 on every frame; a dropped item gets a
// small drop frame, and old segments are compacted one at a time by copying
// their live frames into the newest segment.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "talvo_relay/crypto/bytes.h"
#include "talvo_relay/base/loop.h"

namespace boost::asio {
class thread_pool;
}

namespace talvo_relay {

// One held or kept item. Immutable; the payload is one shared buffer.
struct StoredHeld {
  std::int64_t seq = 0;   // 0 before it is stored
  std::int64_t time = 0;  // ms since the Unix epoch
  std::optional<std::string> to;        // mail: recipient account id
  std::optional<std::string> byDevice;  // mail: sending device
  std::optional<std::string> room;      // kept: "ro:" + 32 hex, or 32 hex
  std::optional<std::string> tag;       // kept: 64 hex
  std::shared_ptr<const Bytes> bytes = std::make_shared<const Bytes>();

  StoredHeld withSeq(std::int64_t s) const {
    StoredHeld copy = *this;
    copy.seq = s;
    return copy;
  }
};

class HeldStore {
 public:
  static constexpr std::uint64_t kSegmentBytes = 8'388'608;
  static constexpr std::int64_t kBatchMs = 200;
  static constexpr std::uint64_t kCompactSlack = 16'777'216;
  static constexpr std::size_t kMaxPayload = 65'600;
  static constexpr std::uint32_t kMaxBody = 66'112;
  static constexpr std::uint64_t kWriteChunk = 1'048'576;
  static constexpr char kMagic[9] = "QZHELD01";

  // Touches nothing on disk. `loop` must outlive the store.
  HeldStore(Loop& loop, std::filesystem::path dir);
  ~HeldStore();
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;

  // Every live item, in ascending sequence order. Called once, first.
  std::vector<StoredHeld> load();
  // The clean mark read by load, or nothing.
  std::optional<std::int64_t> since() const { return _since; }

  // The new sequence number, or 0 when the item was not stored.
  std::int64_t addMail(const std::string& to, std::int64_t time, const std::optional<std::string>& byDevice,
                       std::shared_ptr<const Bytes> bytes);
  std::int64_t addKept(const std::string& room, const std::string& tag, std::int64_t time,
                       std::shared_ptr<const Bytes> bytes);
  void drop(std::int64_t seq);

  // Writes what is queued, closes the open segment and, with `since`,
  // leaves the clean mark.
  void close(std::optional<std::int64_t> since);
  void flushNow();

  std::uint64_t diskBytes() const;
  std::uint64_t liveBytes() const { return _liveBytes; }
  bool compacting() const { return _compacting; }
  bool failed() const { return _failed; }

  static std::uint32_t crc32(ByteView bytes);

  // One good frame of a segment: its sequence number, its item (nothing for
  // a drop) and its length, header included.
  // The sink may take the item (move from it).
  using FrameSink = std::function<void(std::int64_t seq, StoredHeld* item, std::uint64_t length)>;
  static void replay(ByteView segment, const FrameSink& sink);

  // A frame for `item` (with its sequence number), or nothing when the item
  // cannot be written in a form that replay reads back.
  static std::optional<Bytes> encode(const StoredHeld& item);
  static Bytes encodeDrop(std::int64_t seq);

 private:
  struct Live {
    StoredHeld item;
    std::uint64_t seg = 0;
    std::uint64_t size = 0;
  };
  struct Queued {
    Bytes bytes;
    std::uint64_t seg = 0;
  };

  std::int64_t add(StoredHeld item);
  std::uint64_t enqueue(Bytes frame);
  void startSegment(std::uint64_t seg);
  void stand(StoredHeld item, std::uint64_t seg, std::uint64_t size);
  void forget(std::int64_t seq);
  void tick();
  void maybeCompact();
  void retire(std::uint64_t seg);
  void retired(std::uint64_t seg);
  void fail(const std::string& text);
  void closeOpenFile(bool sync);
  std::filesystem::path segFile(std::uint64_t seg) const;
  std::filesystem::path cleanFile() const;

  Loop& _loop;
  const std::filesystem::path _dir;
  std::unordered_map<std::int64_t, Live> _live;
  std::map<std::uint64_t, std::uint64_t> _segments;
  // Live items whose newest frame lies in each segment. A count, not a set:
  // compaction finds the items themselves in `_live`, once per segment.
  std::map<std::uint64_t, std::uint64_t> _segmentLive;
  std::uint64_t _liveBytes = 0;
  std::int64_t _nextSeq = 1;
  std::uint64_t _currentSeg = 0;
  std::vector<Queued> _queue;
  int _openFile = -1;
  std::uint64_t _openSeg = 0;
  // Segments closed since their last flush to disk; close syncs them, so the
  // clean mark never stands for frames still in the page cache.
  std::set<std::uint64_t> _unsynced;
  Timer _timer;
  bool _loaded = false;
  bool _closed = false;
  bool _failed = false;
  bool _compacting = false;
  std::optional<std::int64_t> _since;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  std::unique_ptr<boost::asio::thread_pool> _worker;  // made at first use
};

}  // namespace talvo_relay
