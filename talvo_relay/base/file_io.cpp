/*
 * Carries out the relay's file access in two layers. PosixFileIo makes the system calls and turns
 * errno into return values; the FileIo methods after it build whole writes, whole reads, appends
 * and folder syncs from the virtual primitives, so overriding one primitive also changes what
 * rests on it. Calls that return a count, descriptor, size or mode give failures as negative errno
 * values, the others as positive ones, which is why signs are flipped between the layers.
 * removeTree goes straight to std::filesystem instead.
 */
#include "talvo_relay/base/file_io.h"

#include <climits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace talvo_relay {

namespace fs = std::filesystem;

namespace {

// The one EINTR loop: repeats a call that was interrupted before it did
// anything. Returns the call's result, or -errno.
template <typename F>
auto retried(F&& call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (r >= 0) return r;
    // The cast comes before the minus so that the result keeps the call's own type, int or 64-bit:
    // ENOENT, which is 2, comes back as -2.
    if (errno != EINTR) return -static_cast<decltype(r)>(errno);
  }
}

// Turns what retried gives into the errno form of the int calls: -2 becomes 2, and a success
// becomes 0.
int status(int r) { return r < 0 ? -r : 0; }

class PosixFileIo final : public FileIo {
 public:
  int open(const fs::path& file, int flags, unsigned mode) override {
    return retried([&] { return ::open(file.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  }

  int close(int fd) override {
    // close(2) must not be repeated after EINTR: the descriptor is gone.
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
  }

  std::int64_t write(int fd, const void* data, std::size_t size) override {
    return retried([&] { return static_cast<std::int64_t>(::write(fd, data, size)); });
  }

  std::int64_t writeAt(int fd, const void* data, std::size_t size, std::int64_t offset) override {
    // On Linux a descriptor opened with O_APPEND ignores this offset and writes at the end, so
    // open without that flag for positioned writes.
    return retried([&] { return static_cast<std::int64_t>(::pwrite(fd, data, size, static_cast<off_t>(offset))); });
  }

  std::int64_t writeV(int fd, const iovec* pieces, int count) override {
    return retried([&] { return static_cast<std::int64_t>(::writev(fd, pieces, count)); });
  }

  std::int64_t read(int fd, void* data, std::size_t size) override {
    return retried([&] { return static_cast<std::int64_t>(::read(fd, data, size)); });
  }

  std::int64_t readAt(int fd, void* data, std::size_t size, std::int64_t offset) override {
    return retried([&] { return static_cast<std::int64_t>(::pread(fd, data, size, static_cast<off_t>(offset))); });
  }

  int sync(int fd) override { return status(retried([&] { return ::fsync(fd); })); }
  int syncData(int fd) override { return status(retried([&] { return ::fdatasync(fd); })); }
  int startWriteback(int fd) override {
    // Offset 0 with length 0 covers the file from its start to its end. This flag alone neither
    // waits for the writing nor flushes metadata, so it cannot replace sync.
    return status(retried([&] { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }));
  }

  int truncate(int fd, std::int64_t length) override {
    return status(retried([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }));
  }

  int rename(const fs::path& from, const fs::path& to) override {
    return status(retried([&] { return ::rename(from.c_str(), to.c_str()); }));
  }

  int remove(const fs::path& file) override { return status(retried([&] { return ::unlink(file.c_str()); })); }

  int makeFolders(const fs::path& folder) override {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A set error whose value is 0 would read as success to the caller, so EIO stands in for it.
    return ec ? (ec.value() != 0 ? ec.value() : EIO) : 0;
  }

  int list(const fs::path& folder, std::vector<Entry>& out) override {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return errno;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        // Saved before closedir, which may change errno.
        const int err = errno;
        ::closedir(dir);
        return err;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      Entry entry;
      entry.name = std::string(name);
      struct stat st {};
      // When this fails, for example because the file was removed meanwhile, the entry is still
      // listed with both flags false. A symbolic link also has both false, since it is not
      // followed.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.file = S_ISREG(st.st_mode);
        entry.folder = S_ISDIR(st.st_mode);
      }
      out.push_back(std::move(entry));
    }
  }

  int setMode(const fs::path& path, unsigned mode) override {
    return status(retried([&] { return ::chmod(path.c_str(), static_cast<mode_t>(mode)); }));
  }

  int modeOf(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -errno;
    return static_cast<int>(st.st_mode & 07777);
  }

  std::int64_t sizeOf(const fs::path& file) override {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return -static_cast<std::int64_t>(errno);
    return static_cast<std::int64_t>(st.st_size);
  }

  int stat(const fs::path& path, Stat& out) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    out = statOf(st);
    return 0;
  }

  int fstat(int fd, Stat& out) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    out = statOf(st);
    return 0;
  }

  int tryLock(int fd) override { return status(retried([&] { return ::flock(fd, LOCK_EX | LOCK_NB); })); }

  int unlock(int fd) override { return status(retried([&] { return ::flock(fd, LOCK_UN); })); }

 private:
  // Seconds are widened to 64 bits before multiplying; 5 s and 7 ns give 5'000'000'007. The mask
  // leaves the permission bits without the file type.
  static Stat statOf(const struct stat& st) {
    return Stat{.file = S_ISREG(st.st_mode),
                .folder = S_ISDIR(st.st_mode),
                .mode = static_cast<unsigned>(st.st_mode & 07777),
                .owner = static_cast<unsigned>(st.st_uid),
                .size = static_cast<std::int64_t>(st.st_size),
                .modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
};

std::span<const std::uint8_t> spanOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

int FileIo::writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::int64_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) return static_cast<int>(-n);
    // A write that takes nothing would spin for ever.
    if (n == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int FileIo::writeAll(int fd, std::string_view bytes) { return writeAll(fd, spanOf(bytes)); }

int FileIo::writeAllV(int fd, std::span<const iovec> pieces) {
  // A short write leaves the first unwritten piece in part: that one is
  // copied and trimmed, the rest are passed on as they are.
  constexpr std::size_t kMaxPieces = IOV_MAX;
  iovec head{};
  std::vector<iovec> call;
  while (!pieces.empty()) {
    // Empty pieces are skipped at the front, because a call made only of them would return 0 and
    // be taken for EIO below.
    if (pieces.front().iov_len == 0) {
      pieces = pieces.subspan(1);
      continue;
    }
    // writev refuses more than IOV_MAX pieces, so a longer list takes several calls: with a limit
    // of 1024, 2500 pieces need at least three.
    const std::size_t count = std::min(pieces.size(), kMaxPieces);
    const iovec* from = pieces.data();
    if (head.iov_base != nullptr) {
      call.assign(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(count));
      call.front() = head;
      from = call.data();
    }
    std::int64_t n = writeV(fd, from, static_cast<int>(count));
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return EIO;
    // Past the pieces written whole.
    std::size_t firstLen = head.iov_base != nullptr ? head.iov_len : pieces.front().iov_len;
    // With pieces of 3, 5 and 4 bytes and 6 written, the first is passed and 3 bytes remain, fewer
    // than 5. The head then becomes the last 2 bytes of the second piece, and the next call sends
    // 2 and 4.
    while (n > 0 && static_cast<std::size_t>(n) >= firstLen) {
      n -= static_cast<std::int64_t>(firstLen);
      pieces = pieces.subspan(1);
      head = {};
      if (pieces.empty()) break;
      firstLen = pieces.front().iov_len;
    }
    if (n > 0) {
      // A piece may be cut more than once, so the trim starts from the head when there is one, not
      // from the whole piece.
      const iovec& first = head.iov_base != nullptr ? head : pieces.front();
      head = {static_cast<std::uint8_t*>(first.iov_base) + n, first.iov_len - static_cast<std::size_t>(n)};
    }
  }
  return 0;
}

int FileIo::writeAllAt(int fd, std::span<const std::uint8_t> bytes, std::int64_t offset) {
  while (!bytes.empty()) {
    const std::int64_t n = writeAt(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

int FileIo::writeAllAt(int fd, std::string_view bytes, std::int64_t offset) {
  return writeAllAt(fd, spanOf(bytes), offset);
}

// A return of 0 with `got` below `size` means the file ended early, so callers that need every
// byte must check both. After an error `got` still counts the bytes read before it.
int FileIo::readAllAt(int fd, void* data, std::size_t size, std::int64_t offset, std::size_t& got) {
  got = 0;
  auto* p = static_cast<std::uint8_t*>(data);
  while (got < size) {
    const std::int64_t n = readAt(fd, p + got, size - got, offset + static_cast<std::int64_t>(got));
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int FileIo::append(const fs::path& file, std::string_view bytes, bool syncIt) {
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return -fd;
  int err = writeAll(fd, bytes);
  if (err == 0 && syncIt) err = sync(fd);
  // Closed after a failure too, so the descriptor is not leaked. The first error wins; a close
  // error is returned only when the write and sync succeeded.
  const int closed = close(fd);
  return err != 0 ? err : closed;
}

std::optional<std::string> FileIo::readFile(const fs::path& file, int* error) {
  auto failed = [&](int err) -> std::optional<std::string> {
    if (error) *error = err;
    return std::nullopt;
  };
  const int fd = open(file, O_RDONLY);
  if (fd < 0) return failed(-fd);
  std::string out;
  // Only a hint for the reservation: the loop reads until the end, so a file that grew or whose
  // size could not be read is still taken whole.
  const std::int64_t size = sizeOf(file);
  if (size > 0) out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    const std::int64_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return failed(static_cast<int>(-n));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (error) *error = 0;
  return out;
}

int FileIo::syncFolder(const fs::path& folder) {
  const int fd = open(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -fd;
  const int err = sync(fd);
  close(fd);
  return err;
}

int FileIo::removeTree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  return ec ? ec.value() : 0;
}

// Only ENOENT and ENOTDIR mean absent; EACCES, for example, counts as present. With the real file
// system links are followed, so a link whose target is missing reads as absent.
bool FileIo::exists(const fs::path& path) {
  const std::int64_t size = sizeOf(path);
  return size != -ENOENT && size != -ENOTDIR;
}

// The result of setMode is dropped because the mode read back decides. A failed modeOf is negative
// and cannot equal a permission value, so it gives false.
bool FileIo::makePrivate(const fs::path& path, unsigned mode) {
  setMode(path, mode);
  return modeOf(path) == static_cast<int>(mode);
}

// The folder must open for reading, so one without read permission gives false as well.
bool FileIo::isFolder(const fs::path& path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

FileIo& realFileIo() {
  // Never destroyed: a drive measure may still run on its thread while the
  // process exits, and it reads through this disk.
  static PosixFileIo* io = new PosixFileIo;
  return *io;
}

std::unique_ptr<FileIo> newRealFileIo() { return std::make_unique<PosixFileIo>(); }

std::string errorText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace talvo_relay
