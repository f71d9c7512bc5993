#pragma once
// A disk that fails on purpose, for tests of what the stores do when writes
// go wrong: ENOSPC on the nth write, short writes, EIO on sync, renames that
// fail, and a byte budget that behaves like a full disk (the write that
// crosses it lands in part, then ENOSPC). Everything else goes to the FileIo
// it is given, the real file system by default. Thread-safe: the stores write
// from the worker too.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "talvo_relay/base/file_io.h"

namespace talvo_test {

class FaultyFileIo final : public talvo_relay::FileIoWrapper {
 public:
  explicit FaultyFileIo(talvo_relay::FileIo& real = talvo_relay::realFileIo()) : FileIoWrapper(real) {}

  // Only files whose path contains `part` see the faults ("" is every file).
  void onlyFor(std::string part);
  // The nth write from now (1 is the next) fails with `err`, writing nothing.
  void failWrite(int n, int err = ENOSPC);
  // Each write call takes at most `bytes` (0: no cap).
  void capWrites(std::size_t bytes);
  // A full disk after `bytes` more bytes; nothing is no budget. With
  // `removalsFree`, removing a file gives its length back, as on a real disk.
  void setBudget(std::optional<std::uint64_t> bytes, bool removalsFree = false);
  // fsync and fdatasync fail with `err`, `times` times (-1: until healed).
  void failSyncs(int err = EIO, int times = -1);
  void failRenames(int err = EIO, int times = -1);
  // Opens that create or write fail with `err`.
  void failOpens(int err = ENOSPC, int times = -1);
  // Reads fail with `err`.
  void failReads(int err = EIO, int times = -1);
  // Listings of folders fail with `err`.
  void failLists(int err = EIO, int times = -1);
  // Locks fail with `err` (EWOULDBLOCK: as if another held them).
  void failLocks(int err = ENOLCK, int times = -1);
  // Back to a healthy disk.
  void heal();

  int writeCalls() const;
  int syncCalls() const;
  int writebackCalls() const;
  // Faults given so far.
  int faults() const;

  int open(const std::filesystem::path& file, int flags, unsigned mode) override;
  int close(int fd) override;
  std::int64_t write(int fd, const void* data, std::size_t size) override;
  std::int64_t writeAt(int fd, const void* data, std::size_t size, std::int64_t offset) override;
  // Counted as one write: a cap or a budget cuts it within its pieces.
  std::int64_t writeV(int fd, const iovec* pieces, int count) override;
  std::int64_t read(int fd, void* data, std::size_t size) override;
  std::int64_t readAt(int fd, void* data, std::size_t size, std::int64_t offset) override;
  int sync(int fd) override;
  int syncData(int fd) override;
  // Counted, never failed: it is only advice to the system.
  int startWriteback(int fd) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int remove(const std::filesystem::path& file) override;
  int list(const std::filesystem::path& folder, std::vector<Entry>& out) override;
  int tryLock(int fd) override;

 private:
  bool watched(int fd) const;
  bool watched(const std::filesystem::path& file) const;
  // How much of a write of `size` bytes may land (0 and `err` set: none).
  std::size_t allowance(int fd, std::size_t size, int& err);
  int syncFault(int fd);
  int readFault(int fd);
  static bool take(int& times);

  mutable std::mutex _mutex;
  std::map<int, std::string> _paths;
  std::string _only;
  int _failWriteIn = 0;
  int _failWriteErr = ENOSPC;
  std::size_t _cap = 0;
  std::optional<std::uint64_t> _budget;
  bool _removalsFree = false;
  int _syncErr = 0, _syncTimes = 0;
  int _renameErr = 0, _renameTimes = 0;
  int _openErr = 0, _openTimes = 0;
  int _readErr = 0, _readTimes = 0;
  int _listErr = 0, _listTimes = 0;
  int _lockErr = 0, _lockTimes = 0;
  int _writeCalls = 0, _syncCalls = 0, _writebackCalls = 0, _faults = 0;
};

}  // namespace talvo_test
