/*
 * Passes file calls on to another FileIo, but first lets faults armed by a test take their place.
 * `open` records the path of each descriptor, so that later calls, which carry only a number, can
 * be matched against the `onlyFor` filter. The three kinds of write share one gate, `allowance`;
 * reads and syncs have their own. One mutex guards the whole state and is never held during the
 * call to the wrapped FileIo.
 */
#include "tests/util/faulty_file_io_test_util.h"

#include <vector>

#include <fcntl.h>

#include <algorithm>

namespace talvo_test {

namespace fs = std::filesystem;

// Matches anywhere in the path. The match is made at each call, so a change also affects files
// already open.
void FaultyFileIo::onlyFor(std::string part) {
  std::lock_guard lock(_mutex);
  _only = std::move(part);
}

// Counts only writes to watched files and fires once: with n = 3 two pass, the third fails and
// later ones pass again. 0 disarms it.
void FaultyFileIo::failWrite(int n, int err) {
  std::lock_guard lock(_mutex);
  _failWriteIn = n;
  _failWriteErr = err;
}

void FaultyFileIo::capWrites(std::size_t bytes) {
  std::lock_guard lock(_mutex);
  _cap = bytes;
}

void FaultyFileIo::setBudget(std::optional<std::uint64_t> bytes, bool removalsFree) {
  std::lock_guard lock(_mutex);
  _budget = bytes;
  _removalsFree = removalsFree;
}

void FaultyFileIo::failSyncs(int err, int times) {
  std::lock_guard lock(_mutex);
  _syncErr = err;
  _syncTimes = times;
}

void FaultyFileIo::failRenames(int err, int times) {
  std::lock_guard lock(_mutex);
  _renameErr = err;
  _renameTimes = times;
}

void FaultyFileIo::failOpens(int err, int times) {
  std::lock_guard lock(_mutex);
  _openErr = err;
  _openTimes = times;
}

void FaultyFileIo::failReads(int err, int times) {
  std::lock_guard lock(_mutex);
  _readErr = err;
  _readTimes = times;
}

void FaultyFileIo::failLists(int err, int times) {
  std::lock_guard lock(_mutex);
  _listErr = err;
  _listTimes = times;
}

void FaultyFileIo::failLocks(int err, int times) {
  std::lock_guard lock(_mutex);
  _lockErr = err;
  _lockTimes = times;
}

// Keeps the filter, the recorded paths and the counters. The error codes may stay too, as they are
// unused while their times are 0.
void FaultyFileIo::heal() {
  std::lock_guard lock(_mutex);
  _failWriteIn = 0;
  _cap = 0;
  _budget.reset();
  _removalsFree = false;
  _syncTimes = 0;
  _renameTimes = 0;
  _openTimes = 0;
  _readTimes = 0;
  _listTimes = 0;
  _lockTimes = 0;
}

int FaultyFileIo::writeCalls() const {
  std::lock_guard lock(_mutex);
  return _writeCalls;
}

int FaultyFileIo::writebackCalls() const {
  std::lock_guard lock(_mutex);
  return _writebackCalls;
}

int FaultyFileIo::syncCalls() const {
  std::lock_guard lock(_mutex);
  return _syncCalls;
}

int FaultyFileIo::faults() const {
  std::lock_guard lock(_mutex);
  return _faults;
}

// Uses up one fault: 2 gives true, true, then false, while a negative count never runs out.
// Callers hold the mutex and test `watched` first, so that other files don't use up faults.
bool FaultyFileIo::take(int& times) {
  if (times == 0) return false;
  if (times > 0) --times;
  return true;
}

bool FaultyFileIo::watched(const fs::path& file) const {
  return _only.empty() || file.string().find(_only) != std::string::npos;
}

// A descriptor not opened through this object is unwatched, even with an empty filter.
bool FaultyFileIo::watched(int fd) const {
  auto it = _paths.find(fd);
  return it != _paths.end() && watched(fs::path(it->second));
}

int FaultyFileIo::open(const fs::path& file, int flags, unsigned mode) {
  {
    std::lock_guard lock(_mutex);
    // Plain read-only opens never fail here; a read-only open with O_CREAT can.
    const bool writing = (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0;
    if (writing && watched(file) && take(_openTimes)) {
      ++_faults;
      return -_openErr;
    }
  }
  const int fd = target().open(file, flags, mode);
  if (fd >= 0) {
    std::lock_guard lock(_mutex);
    // Recorded for unwatched files too, since the filter may change while they are open.
    _paths[fd] = file.string();
  }
  return fd;
}

int FaultyFileIo::close(int fd) {
  {
    std::lock_guard lock(_mutex);
    // Forgotten before the real close. Once that returns, another thread's `open` may get the same
    // number, and a late erase would drop its new entry.
    _paths.erase(fd);
  }
  return target().close(fd);
}

// Each call counts, watched or not. The nth-write fault comes first and spends no budget, then the
// cap, then the budget. With cap 10 and budget 25, writes of 20 land 10, 10 and 5 bytes, and the
// next gets ENOSPC. Shortened writes don't count as faults.
std::size_t FaultyFileIo::allowance(int fd, std::size_t size, int& err) {
  std::lock_guard lock(_mutex);
  ++_writeCalls;
  err = 0;
  if (!watched(fd)) return size;
  if (_failWriteIn > 0 && --_failWriteIn == 0) {
    ++_faults;
    err = _failWriteErr;
    return 0;
  }
  if (_cap > 0) size = std::min(size, _cap);
  if (_budget) {
    if (*_budget == 0) {
      ++_faults;
      err = ENOSPC;
      return 0;
    }
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *_budget));
    *_budget -= size;
  }
  return size;
}

std::int64_t FaultyFileIo::write(int fd, const void* data, std::size_t size) {
  int err = 0;
  const std::size_t n = allowance(fd, size, err);
  // Tests `err`, not the size, because an empty write may rightly be allowed 0 bytes.
  if (err != 0) return -err;
  return target().write(fd, data, n);
}

std::int64_t FaultyFileIo::writeV(int fd, const iovec* pieces, int count) {
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
  int err = 0;
  std::size_t n = allowance(fd, size, err);
  if (err != 0) return -err;
  if (n == size) return target().writeV(fd, pieces, count);
  // Rebuilds the list up to the allowance: pieces of 10 and 20 with 15 allowed become 10 and 5.
  // Only the descriptors are copied, not the data.
  std::vector<iovec> cut;
  for (int i = 0; i < count && n > 0; ++i) {
    const std::size_t take = std::min(n, pieces[i].iov_len);
    cut.push_back({pieces[i].iov_base, take});
    n -= take;
  }
  return target().writeV(fd, cut.data(), static_cast<int>(cut.size()));
}

std::int64_t FaultyFileIo::writeAt(int fd, const void* data, std::size_t size, std::int64_t offset) {
  int err = 0;
  const std::size_t n = allowance(fd, size, err);
  if (err != 0) return -err;
  return target().writeAt(fd, data, n, offset);
}

int FaultyFileIo::readFault(int fd) {
  std::lock_guard lock(_mutex);
  if (!watched(fd) || !take(_readTimes)) return 0;
  ++_faults;
  return _readErr;
}

std::int64_t FaultyFileIo::read(int fd, void* data, std::size_t size) {
  // The fault is a positive errno, negated here because a read's result is otherwise a byte count.
  // The sync calls return it as it is.
  if (int err = readFault(fd)) return -err;
  return target().read(fd, data, size);
}

std::int64_t FaultyFileIo::readAt(int fd, void* data, std::size_t size, std::int64_t offset) {
  if (int err = readFault(fd)) return -err;
  return target().readAt(fd, data, size, offset);
}

int FaultyFileIo::syncFault(int fd) {
  std::lock_guard lock(_mutex);
  ++_syncCalls;
  if (!watched(fd) || !take(_syncTimes)) return 0;
  ++_faults;
  return _syncErr;
}

int FaultyFileIo::sync(int fd) {
  if (int err = syncFault(fd)) return err;
  return target().sync(fd);
}

int FaultyFileIo::syncData(int fd) {
  if (int err = syncFault(fd)) return err;
  return target().syncData(fd);
}

int FaultyFileIo::startWriteback(int fd) {
  {
    std::lock_guard lock(_mutex);
    ++_writebackCalls;
  }
  return target().startWriteback(fd);
}

int FaultyFileIo::list(const fs::path& folder, std::vector<Entry>& out) {
  {
    std::lock_guard lock(_mutex);
    if (watched(folder) && take(_listTimes)) {
      ++_faults;
      return _listErr;
    }
  }
  return target().list(folder, out);
}

int FaultyFileIo::tryLock(int fd) {
  {
    std::lock_guard lock(_mutex);
    if (watched(fd) && take(_lockTimes)) {
      ++_faults;
      return _lockErr;
    }
  }
  return target().tryLock(fd);
}

int FaultyFileIo::remove(const fs::path& file) {
  // The length must be read before the file is gone. A negative result or an empty file gives
  // nothing back.
  const std::int64_t length = target().sizeOf(file);
  const int err = target().remove(file);
  std::lock_guard lock(_mutex);
  if (err == 0 && length > 0 && _budget && _removalsFree) *_budget += static_cast<std::uint64_t>(length);
  return err;
}

int FaultyFileIo::rename(const fs::path& from, const fs::path& to) {
  {
    std::lock_guard lock(_mutex);
    // Either name may match, yet one rename uses up one fault. A file open across a rename keeps
    // the path it was opened with for matching.
    if ((watched(from) || watched(to)) && take(_renameTimes)) {
      ++_faults;
      return _renameErr;
    }
  }
  return target().rename(from, to);
}

}  // namespace talvo_test
