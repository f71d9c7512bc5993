#pragma once
// The folder this program shares with the messaging app, and where it lies
// by default; apart from the handover so that finding the folder needs
// neither the loop nor the handover's files.

#include <filesystem>
#include <utility>

#include "talvo_relay/base/file_io.h"

namespace talvo_messaging {

// A folder shared with the messaging app, made owner-only (mode 700) once.
class DeskStore {
 public:
  DeskStore(std::filesystem::path dir, talvo_relay::FileIo& io) : _dir(std::move(dir)), _io(io) {}

  // The first call creates the folder with its parents and sets mode 700;
  // errors are ignored. Later calls do nothing.
  void makePrivate();
  const std::filesystem::path& dir() const { return _dir; }

  // $TALVO_DESK_DIR's default: "Talvo Messaging" in $XDG_DATA_HOME, else in
  // ~/.local/share (HOME, else the password database); throws when there is
  // no home folder at all.
  static std::filesystem::path defaultDir();

 private:
  std::filesystem::path _dir;
  talvo_relay::FileIo& _io;
  bool _done = false;
};

}  // namespace talvo_messaging
