#pragma once
// The two folders the application works in: the desk folder it shares with
// the messaging app, and its own folder (settings and the single-instance
// files).

#include <filesystem>
#include <string>
#include <vector>

#include "talvo_relay/base/file_io.h"

namespace orvane_relay {

struct RelayPlaces {
  std::filesystem::path desk;
  std::filesystem::path app;

  // $TALVO_DESK_DIR when set and not empty, else the messaging app's default
  // desk folder; $ORVANE_RELAY_DIR when set and not empty, else "Orvane
  // Relay" beside the desk folder. Nothing is made or checked here. Throws
  // when there is no home folder to default to.
  static RelayPlaces here();

  // The relay folder: "relay" in the desk folder.
  std::filesystem::path relay() const { return desk / "relay"; }

  // Makes the desk folder and then the application folder (with their
  // parents) and sets them to mode 700. Answers one problem line for each
  // folder that could not be made, is not a folder owned by this user, or
  // did not end up owner-only; empty when all is well. Through `io`.
  std::vector<std::string> close(talvo_relay::FileIo& io) const;
};

// The user's home folder: $HOME when set and not empty, else the password
// database's entry. Throws when neither names one.
std::filesystem::path homeFolder();

// Makes `dir` (with its parents), sets mode 700 and checks that it is a
// folder of this user with exactly that mode. Answers the problem, or ""
// when all is well.
std::string makeOwnerOnly(const std::filesystem::path& dir, talvo_relay::FileIo& io);

}  // namespace orvane_relay
