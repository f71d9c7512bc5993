#pragma once
// The one way the relay writes a file: whole, to a temporary file beside the
// target, fsynced, then renamed into place, so a crash leaves either the old
// text or the new one.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "talvo_relay/base/file_io.h"
#include "talvo_relay/crypto/bytes.h"

namespace talvo_relay {

// The file system a write goes through. It has no default, so a write that
// names none does not compile: no file reaches the disk past a test's FileIo.
class WriteThrough {
 public:
  WriteThrough(FileIo& io) : _io(&io) {}
  WriteThrough(FileIo* io) : _io(io) {}
  WriteThrough(std::nullptr_t) = delete;
  FileIo& operator*() const { return *_io; }

 private:
  FileIo* _io;
};

struct WriteOptions {
  // Owner-only (0600) from creation; otherwise 0644 less the umask.
  bool secret = false;
  WriteThrough io;
  // A fixed temporary name (e.g. NAME.part) that the caller's next load
  // knows to clear away after a crash; nothing is a fresh name per write.
  std::optional<std::filesystem::path> temp = std::nullopt;
};

// Throws std::system_error naming the step that failed; the target is then
// untouched and no temporary file is left behind.
void writeWholeFile(const std::filesystem::path& target, ByteView bytes, WriteOptions options);
void writeWholeFile(const std::filesystem::path& target, std::string_view text, WriteOptions options);

// The whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& file, FileIo& io);

// Moves a file that failed to load out of the way ("NAME.bad"), so a later
// save cannot destroy it. Returns the new path, or nothing when there was no
// such file or the rename failed.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file, FileIo& io);
// Keeps a copy of a file's bytes as "NAME.bad", or "NAME.bad2" and on when
// that is taken, leaving the file itself in place. Returns the copy's path,
// or nothing.
std::optional<std::filesystem::path> copyAside(const std::filesystem::path& file, std::string_view bytes,
                                               FileIo& io);

// The folder and its parents; throws std::system_error naming the folder
// when they cannot be made.
void makeFolders(FileIo& io, const std::filesystem::path& folder);

// fsync of a folder, so that a rename in it survives a crash. Best effort:
// some file systems refuse fsync on folders.
void syncFolder(const std::filesystem::path& folder, FileIo& io);

// A temporary name beside `target`, unique within this process and machine.
std::filesystem::path tempPathFor(const std::filesystem::path& target);

}  // namespace talvo_relay
