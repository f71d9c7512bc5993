#pragma once
// Only one copy of the application runs: it holds an exclusive flock on
// "app.lock" in the application folder for the whole run. A second launch
// leaves a show request ("show") that the first copy watches for.

#include <filesystem>
#include <stdexcept>

#include "talvo_relay/base/file_io.h"

namespace orvane_relay {

// The lock could not be tried at all (the folder cannot be made, "app.lock"
// cannot be opened, or flock failed for another reason than a holder).
class OneCopyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OneCopy {
 public:
  static constexpr const char* kLock = "app.lock";
  static constexpr const char* kShow = "show";

  // The lock and the show request go through `io`, which must outlive it.
  OneCopy(std::filesystem::path folder, talvo_relay::FileIo& io);
  ~OneCopy();
  OneCopy(const OneCopy&) = delete;
  OneCopy& operator=(const OneCopy&) = delete;

  // True: this process now holds the lock. False: another process holds it.
  // Any other failure throws OneCopyError: only a holder means another copy.
  bool claim();
  // Writes the show request (the time in ms); errors are ignored.
  void askToShow();
  // One look: when a show request is there, deletes it and answers true.
  // Errors answer false (the next look tries again).
  bool takeShowRequest();
  // Unlocks and closes; errors are ignored.
  void release();

  bool held() const { return _fd >= 0; }
  const std::filesystem::path& folder() const { return _folder; }

 private:
  std::filesystem::path _folder;
  talvo_relay::FileIo& _io;
  int _fd = -1;
};

}  // namespace orvane_relay
