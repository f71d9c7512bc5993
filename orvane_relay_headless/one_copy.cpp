/*
 * Claims an exclusive lock on one file and passes show requests through a second file beside it.
 * The descriptor `_fd` is the only state that changes: claim() sets it once the lock is held, and
 * release(), which the destructor also calls, puts it back to -1.
 */
#include "orvane_relay_headless/one_copy.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "talvo_relay/store/whole_file.h"

namespace orvane_relay {

namespace fs = std::filesystem;

OneCopy::OneCopy(fs::path folder, talvo_relay::FileIo& io) : _folder(std::move(folder)), _io(io) {}

OneCopy::~OneCopy() { release(); }

bool OneCopy::claim() {
  if (_fd >= 0) return true;
  if (const int err = _io.makeFolders(_folder)) {
    throw OneCopyError("cannot make the folder " + _folder.string() + ": " + talvo_relay::errorText(err));
  }
  const fs::path lock = _folder / kLock;
  const int fd = _io.open(lock, O_WRONLY | O_APPEND | O_CREAT, 0600);
  // A failed open answers the negated error number, hence the sign change.
  if (fd < 0) throw OneCopyError("cannot open " + lock.string() + ": " + talvo_relay::errorText(-fd));
  if (const int err = _io.tryLock(fd)) {
    _io.close(fd);
    if (err == EWOULDBLOCK) return false;
    throw OneCopyError("cannot lock " + lock.string() + ": " + talvo_relay::errorText(err));
  }
  _fd = fd;
  return true;
}

void OneCopy::askToShow() {
  try {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    talvo_relay::writeWholeFile(_folder / kShow, std::to_string(ms), {.io = _io});
  } catch (...) {
    // The second copy still exits 0; the user can open the window from the tray.
  }
}

// Deleting is itself the check, so finding and taking a request are one step and each request is
// taken once.
bool OneCopy::takeShowRequest() { return _io.remove(_folder / kShow) == 0; }

void OneCopy::release() {
  if (_fd < 0) return;
  _io.unlock(_fd);
  _io.close(_fd);
  _fd = -1;
}

}  // namespace orvane_relay
