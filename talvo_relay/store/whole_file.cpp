#include "talvo_relay/store/whole_file.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvo_relay {

namespace {

std::system_error failure(const char* step, const std::filesystem::path& p, int err) {
  return std::system_error(err, std::generic_category(), std::string(step) + " " + p.string());
}

// Compaction writes from a worker thread, so the counter is shared.
std::atomic<unsigned long> tempCounter{0};

class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }
  int release() {
    int fd = _fd;
    _fd = -1;
    return fd;
  }

 private:
  int _fd;
};

}  // namespace

std::filesystem::path tempPathFor(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(tempCounter.fetch_add(1));
  return tmp;
}

void writeWholeFile(const std::filesystem::path& target, ByteView bytes, WriteOptions options) {
  const std::filesystem::path tmp = tempPathFor(target);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.secret ? 0600 : 0644));
  if (fd.get() < 0) throw failure("cannot create", tmp, errno);
  auto discard = [&](const char* step) {
    int err = errno;
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return failure(step, tmp, err);
  };
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw discard("cannot write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throw discard("cannot sync");
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw failure("cannot close", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw failure("cannot rename to", target, err);
  }
  std::filesystem::path folder = target.parent_path();
  syncFolder(folder.empty() ? std::filesystem::path(".") : folder);
}

void writeWholeFile(const std::filesystem::path& target, std::string_view text, WriteOptions options) {
  writeWholeFile(target, viewOf(text), options);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  std::filesystem::path bad = file;
  bad += ".bad";
  if (::rename(file.c_str(), bad.c_str()) != 0) return std::nullopt;
  return bad;
}

void syncFolder(const std::filesystem::path& folder) {
  // Best effort: some file systems refuse fsync on folders.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace talvo_relay
