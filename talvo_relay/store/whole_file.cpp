/*
 * Replaces files by writing a temporary one beside the target, syncing it, renaming it over the
 * target and then syncing the folder. The order matters: a rename before the file's sync could
 * leave the target's name on incomplete contents after a crash. Damaged files are set aside by a
 * rename or by a copy, and the copy goes through the same whole-file write. Disk calls go through
 * the caller's FileIo.
 */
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

// Compaction writes from the worker thread, so the counter is shared.
std::atomic<unsigned long> tempCounter{0};

}  // namespace

std::filesystem::path tempPathFor(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  // The process id keeps processes apart and the counter keeps calls within one apart: in process
  // 41 the first name for a.json is a.json.tmp.41.0.
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(tempCounter.fetch_add(1));
  return tmp;
}

void writeWholeFile(const std::filesystem::path& target, ByteView bytes, WriteOptions options) {
  FileIo& io = *options.io;
  const std::filesystem::path tmp = options.temp ? *options.temp : tempPathFor(target);
  // A fixed name may hold what a killed writer left: start it afresh.
  const int flags = options.temp ? O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW : O_WRONLY | O_CREAT | O_EXCL;
  const int fd = io.open(tmp, flags, options.secret ? 0600 : 0644);
  // A failed open comes back as a negated errno, so it is negated again for the exception.
  if (fd < 0) throw failure("cannot create", tmp, -fd);
  auto discard = [&](const char* step, int err) {
    io.close(fd);
    io.remove(tmp);
    return failure(step, tmp, err);
  };
  if (int err = io.writeAll(fd, bytes)) throw discard("cannot write", err);
  if (int err = io.sync(fd)) throw discard("cannot sync", err);
  // The descriptor is not closed a second time after a failed close, which is why this path does
  // not use discard.
  if (int err = io.close(fd)) {
    io.remove(tmp);
    throw failure("cannot close", tmp, err);
  }
  if (int err = io.rename(tmp, target)) {
    io.remove(tmp);
    throw failure("cannot rename to", target, err);
  }
  std::filesystem::path folder = target.parent_path();
  // A bare file name such as "a.json" has an empty parent path, so the current folder is synced
  // instead.
  syncFolder(folder.empty() ? std::filesystem::path(".") : folder, io);
}

void writeWholeFile(const std::filesystem::path& target, std::string_view text, WriteOptions options) {
  writeWholeFile(target, viewOf(text), options);
}

void makeFolders(FileIo& io, const std::filesystem::path& folder) {
  if (int err = io.makeFolders(folder)) throw failure("cannot make", folder, err);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file, FileIo& io) { return io.readFile(file); }

namespace {

}  // namespace

std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file, FileIo& io) {
  if (!io.exists(file)) return std::nullopt;
  std::filesystem::path bad = file;
  bad += ".bad";
  if (io.rename(file, bad) != 0) return std::nullopt;
  return bad;
}

std::optional<std::filesystem::path> copyAside(const std::filesystem::path& file, std::string_view bytes,
                                               FileIo& io) {
  // An older copy is never written over; a copy of the same bytes (the same
  // damage seen at an earlier start) is not made twice.
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path bad = file;
    bad += ".bad";
    if (n > 1) bad += std::to_string(n);
    const std::int64_t size = io.sizeOf(bad);
    // Sizes are compared first, so a copy of another length is never read.
    if (size == static_cast<std::int64_t>(bytes.size()) && io.readFile(bad) == bytes) return bad;
    // Anything but a missing file counts as a taken name, even one whose size cannot be read. With
    // other bytes in x.bad and no x.bad2, the copy lands in x.bad2.
    if (size != -ENOENT) continue;
    try {
      writeWholeFile(bad, bytes, {.secret = true, .io = &io});
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return bad;
  }
  return std::nullopt;
}

void syncFolder(const std::filesystem::path& folder, FileIo& io) { io.syncFolder(folder); }

}  // namespace talvo_relay
