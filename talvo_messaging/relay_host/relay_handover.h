#pragma once
// This program's side of the relay handover with the messaging app. The two
// programs share the relay folder and agree through four files there:
// "home.json" (where the relay should run), "run.lock" (flock held by whoever
// runs it), "runner.json" (who runs it now) and "handover.json" (settings and
// pass phrase handed from one to the other).
//
// All on the relay loop; file work is synchronous and short, only
// `takeWithin` waits (on timers).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvo_messaging/relay_host/relay_side.h"
#include "talvo_relay/base/alive.h"
#include "talvo_relay/base/file_io.h"
#include "talvo_relay/base/loop.h"

namespace talvo_messaging {

// Settings as handed over: key and text, in order.
using HandedSettings = std::vector<std::pair<std::string, std::string>>;

struct Handed {
  HandedSettings settings;
  std::optional<std::string> pass;
};

// Asks for the relay folder; nothing while it is not known. May throw.
using RelayFolderFn = std::function<std::optional<std::filesystem::path>()>;

class RelayHandover {
 public:
  static constexpr const char* kHome = "home.json";
  static constexpr const char* kRunner = "runner.json";
  static constexpr const char* kHandover = "handover.json";
  static constexpr const char* kLock = "run.lock";
  static constexpr const char* kLockUnopenable = "the run lock can't be opened";
  static constexpr std::int64_t kTakeWithinMs = 15'000;
  static constexpr std::int64_t kRetryMs = 250;

  // The four files are read and written through `io`, which must outlive
  // the handover.
  RelayHandover(talvo_relay::Loop& loop, RelayFolderFn folder, talvo_relay::FileIo& io);
  ~RelayHandover();
  RelayHandover(const RelayHandover&) = delete;
  RelayHandover& operator=(const RelayHandover&) = delete;

  // "home" of "home.json"; app when absent or anything else.
  RelaySide home();
  // "at" of "home.json"; 0 when absent.
  std::int64_t homeAt();
  // Throws the write error.
  void setHome(RelaySide side);

  // Takes "run.lock" without waiting. A lock that is not a plain file (or
  // cannot be opened) throws; a failed write of "runner.json" throws, with
  // the lock kept (release drops it).
  bool take();
  // Tries at once and then every 250 ms for up to 15 s. `done` gets whether
  // the lock was taken, or the error a try threw. Dropping the timer cancels
  // the wait (done is then not called).
  using TakeDone = std::function<void(bool taken, std::exception_ptr error)>;
  [[nodiscard]] talvo_relay::Timer takeWithin(TakeDone done);
  void release();
  // Whether nobody holds the lock; false when it cannot be opened.
  bool free();
  // Who runs the relay: nothing when nobody does.
  std::optional<RelaySide> runner();

  // Writes "handover.json" from window to app. It carries the pass phrase in
  // the form the messaging app reads, so the file is owner-only from its
  // creation. Throws the write error.
  void give(const HandedSettings& settings, const std::optional<std::string>& pass);
  // Reads and deletes a "handover.json" addressed here.
  std::optional<Handed> receive();

  bool held() const { return _held; }

 private:
  std::optional<std::filesystem::path> folder();
  std::filesystem::path file(const char* name);

  talvo_relay::Loop& _loop;
  talvo_relay::FileIo& _io;
  RelayFolderFn _folderFn;
  std::optional<std::filesystem::path> _folder;
  bool _held = false;
  talvo_relay::Alive _alive;
};

}  // namespace talvo_messaging
