#include "orvane_relay_headless/one_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "talvo_relay/store/whole_file.h"

namespace orvane_relay {

namespace fs = std::filesystem;

OneCopy::OneCopy(fs::path folder) : _folder(std::move(folder)) {}

OneCopy::~OneCopy() { release(); }

bool OneCopy::claim() {
  if (_fd >= 0) return true;
  std::error_code ec;
  fs::create_directories(_folder, ec);
  if (ec) throw OneCopyError("cannot make the folder " + _folder.string() + ": " + ec.message());
  const fs::path lock = _folder / kLock;
  const int fd = ::open(lock.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw OneCopyError("cannot open " + lock.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    throw OneCopyError("cannot lock " + lock.string() + ": " + std::strerror(err));
  }
  _fd = fd;
  return true;
}

void OneCopy::askToShow() {
  try {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    talvo_relay::writeWholeFile(_folder / kShow, std::to_string(ms), {.io = talvo_relay::realFileIo()});
  } catch (...) {
    // The second copy still exits 0; the user can open the window from the tray.
  }
}

bool OneCopy::takeShowRequest() {
  std::error_code ec;
  return fs::remove(_folder / kShow, ec) && !ec;
}

void OneCopy::release() {
  if (_fd < 0) return;
  ::flock(_fd, LOCK_UN);
  ::close(_fd);
  _fd = -1;
}

}  // namespace orvane_relay
