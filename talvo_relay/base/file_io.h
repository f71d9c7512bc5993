#pragma once
// The relay's one door to the files it keeps: every open, write, sync,
// rename, removal, folder listing, stat and lock of the stores goes through a
// FileIo, so
// a test can put a disk that fails under them (tests/util/faulty_file_io_test_util.h)
// and the EINTR and short-write loops are written once, here.
//
// Errors are errno values: 0 is success. Calls may come from the relay loop
// and from the background worker at once; implementations are thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/uio.h>

namespace talvo_relay {

// A kept file that was found damaged and whose bad part was set aside.
struct Damage {
  std::string what;                // "held mail segment 3", or the file's name
  std::filesystem::path file;
  std::uint64_t bytes = 0;         // bytes that are not loaded
  std::optional<std::filesystem::path> keptAs;  // where the bad bytes are kept
};

// Hears of damaged files, so the person running the relay learns of them and
// not only the log. Stores tell it on the relay loop only, never the worker.
class DamageReporter {
 public:
  virtual ~DamageReporter() = default;
  virtual void damaged(const Damage& damage) = 0;
};

class FileIo {
 public:
  virtual ~FileIo() = default;

  // ---- primitives: one system call's worth each, EINTR already retried ----

  // A file descriptor, or -errno. `flags` are open(2)'s (O_CLOEXEC is added).
  virtual int open(const std::filesystem::path& file, int flags, unsigned mode = 0600) = 0;
  virtual int close(int fd) = 0;
  // Bytes written (possibly fewer than asked), or -errno.
  virtual std::int64_t write(int fd, const void* data, std::size_t size) = 0;
  virtual std::int64_t writeAt(int fd, const void* data, std::size_t size, std::int64_t offset) = 0;
  // writev(2): the pieces in order, possibly fewer bytes than they hold;
  // at most IOV_MAX pieces. Bytes written, or -errno.
  virtual std::int64_t writeV(int fd, const iovec* pieces, int count) = 0;
  // Bytes read (0 at the end), or -errno.
  virtual std::int64_t read(int fd, void* data, std::size_t size) = 0;
  virtual std::int64_t readAt(int fd, void* data, std::size_t size, std::int64_t offset) = 0;
  // fsync(2) and fdatasync(2).
  virtual int sync(int fd) = 0;
  virtual int syncData(int fd) = 0;
  // Starts writing the file's changed pages to disk without waiting for them
  // (sync_file_range(2)), so that a later sync has less left to wait for.
  // Advisory: 0 or errno, and nothing is lost when it fails.
  virtual int startWriteback(int fd) = 0;
  virtual int truncate(int fd, std::int64_t length) = 0;
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // unlink(2): a file, never a folder.
  virtual int remove(const std::filesystem::path& file) = 0;
  // The folder and its parents; 0 when it is there already.
  virtual int makeFolders(const std::filesystem::path& folder) = 0;
  // A folder and everything in it (links are removed, not followed); 0 when
  // it is gone, also when it was not there.
  virtual int removeTree(const std::filesystem::path& folder);

  struct Entry {
    std::string name;
    bool file = false;    // a regular file (links are not followed)
    bool folder = false;  // a folder (links are not followed)
  };
  // The entries of a folder (not "." or ".."), in no particular order.
  virtual int list(const std::filesystem::path& folder, std::vector<Entry>& out) = 0;
  // The length of a file, or -errno.
  virtual std::int64_t sizeOf(const std::filesystem::path& file) = 0;
  // chmod(2) (links followed): 0 or errno.
  virtual int setMode(const std::filesystem::path& path, unsigned mode) = 0;
  // The permission bits (07777) of what is at the path, links followed, or
  // -errno.
  virtual int modeOf(const std::filesystem::path& path) = 0;

  // What stat(2) tells of a file, in the parts read here.
  struct Stat {
    bool file = false;    // a regular file
    bool folder = false;
    unsigned mode = 0;    // the permission bits (07777)
    unsigned owner = 0;   // the owning user's id
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;  // since the epoch
  };
  // stat(2) of a path (links followed) and fstat(2) of an open file: 0 or
  // errno.
  virtual int stat(const std::filesystem::path& path, Stat& out) = 0;
  virtual int fstat(int fd, Stat& out) = 0;
  // flock(2), exclusive and without waiting: 0, EWOULDBLOCK while another
  // open file holds the lock, or another errno.
  virtual int tryLock(int fd) = 0;
  // Lets go of that lock: 0 or errno.
  virtual int unlock(int fd) = 0;

  // ---- built on the primitives, the same for every FileIo ----

  // All of `bytes`, however many calls it takes: 0 or the errno of the call
  // that failed (the bytes before it may be on the file).
  int writeAll(int fd, std::span<const std::uint8_t> bytes);
  int writeAll(int fd, std::string_view bytes);
  // All of the pieces, in order, without joining them first: 0 or errno.
  int writeAllV(int fd, std::span<const iovec> pieces);
  int writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset);
  int writeAllAt(int fd, std::string_view bytes, std::int64_t offset);
  // Up to `size` bytes from `offset`, stopping early only at the end of the
  // file; `got` says how many. 0 or errno.
  int readAllAt(int fd, void* data, std::size_t size, std::int64_t offset, std::size_t& got);
  // Appends `bytes` to a file (made 0600 when missing) and, with `sync`,
  // flushes it to disk before closing. 0 or errno.
  int append(const std::filesystem::path& file, std::string_view bytes, bool sync);
  // The whole file; nothing when it cannot be opened or read (`error` then
  // holds the errno when given).
  std::optional<std::string> readFile(const std::filesystem::path& file, int* error = nullptr);
  // fsync of a folder, so that a rename or a new file in it survives a crash.
  int syncFolder(const std::filesystem::path& folder);
  // Whether something is at the path; an error other than "not there"
  // counts as there, so nothing is written over what could not be looked at.
  bool exists(const std::filesystem::path& path);
  // Whether the path is a folder (links followed).
  bool isFolder(const std::filesystem::path& path);
  // Sets the mode and reads it back: true when the permission bits now read
  // exactly `mode` (some file systems take a chmod and keep their own).
  bool makePrivate(const std::filesystem::path& path, unsigned mode);

  // Stores tell damage to the FileIo they read through, which passes it to
  // its reporter, if any. Set the reporter before the stores run.
  void setDamageReporter(DamageReporter* reporter) { _reporter = reporter; }
  void reportDamage(const Damage& damage) {
    if (_reporter) _reporter->damaged(damage);
  }

 private:
  DamageReporter* _reporter = nullptr;
};

// A FileIo that hands every primitive to another: a FileIo that changes a
// few calls derives from it and overrides only those. A primitive added to
// FileIo gets its forwarder here, once.
class FileIoWrapper : public FileIo {
 public:
  explicit FileIoWrapper(FileIo& target) : _target(target) {}

  FileIo& target() const { return _target; }

  int open(const std::filesystem::path& file, int flags, unsigned mode) override {
    return _target.open(file, flags, mode);
  }
  int close(int fd) override { return _target.close(fd); }
  std::int64_t write(int fd, const void* data, std::size_t size) override { return _target.write(fd, data, size); }
  std::int64_t writeAt(int fd, const void* data, std::size_t size, std::int64_t offset) override {
    return _target.writeAt(fd, data, size, offset);
  }
  std::int64_t writeV(int fd, const iovec* pieces, int count) override { return _target.writeV(fd, pieces, count); }
  std::int64_t read(int fd, void* data, std::size_t size) override { return _target.read(fd, data, size); }
  std::int64_t readAt(int fd, void* data, std::size_t size, std::int64_t offset) override {
    return _target.readAt(fd, data, size, offset);
  }
  int sync(int fd) override { return _target.sync(fd); }
  int syncData(int fd) override { return _target.syncData(fd); }
  int startWriteback(int fd) override { return _target.startWriteback(fd); }
  int truncate(int fd, std::int64_t length) override { return _target.truncate(fd, length); }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return _target.rename(from, to);
  }
  int remove(const std::filesystem::path& file) override { return _target.remove(file); }
  int makeFolders(const std::filesystem::path& folder) override { return _target.makeFolders(folder); }
  int removeTree(const std::filesystem::path& folder) override { return _target.removeTree(folder); }
  int list(const std::filesystem::path& folder, std::vector<Entry>& out) override { return _target.list(folder, out); }
  std::int64_t sizeOf(const std::filesystem::path& file) override { return _target.sizeOf(file); }
  int setMode(const std::filesystem::path& path, unsigned mode) override { return _target.setMode(path, mode); }
  int modeOf(const std::filesystem::path& path) override { return _target.modeOf(path); }
  int stat(const std::filesystem::path& path, Stat& out) override { return _target.stat(path, out); }
  int fstat(int fd, Stat& out) override { return _target.fstat(fd, out); }
  int tryLock(int fd) override { return _target.tryLock(fd); }
  int unlock(int fd) override { return _target.unlock(fd); }

 private:
  FileIo& _target;
};

// The real file system (POSIX calls), shared by the whole process; it has no
// damage reporter.
FileIo& realFileIo();
// A real file system of its own, for an owner that sets a damage reporter.
std::unique_ptr<FileIo> newRealFileIo();

// The text of an errno value.
std::string errorText(int err);

}  // namespace talvo_relay
