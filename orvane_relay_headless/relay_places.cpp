/*
 * Works out the desk and application folders from the environment or from defaults, and can then
 * make them private to the user. here() only chooses paths; close() puts both through
 * makeOwnerOnly(), which answers a problem as text.
 */
#include "orvane_relay_headless/relay_places.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "talvo_messaging/relay_host/desk_store.h"

namespace orvane_relay {

namespace fs = std::filesystem;

namespace {

// Folds an empty variable into null, so callers need one test for both unset and empty.
const char* nonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

RelayPlaces RelayPlaces::here() {
  RelayPlaces p;
  if (const char* d = nonEmpty("TALVO_DESK_DIR")) {
    p.desk = d;
  } else {
    p.desk = talvo_messaging::DeskStore::defaultDir();
  }
  if (const char* a = nonEmpty("ORVANE_RELAY_DIR")) {
    p.app = a;
  } else {
    // Follows the desk folder even when that came from the environment: "/d/desk" gives "/d/Orvane
    // Relay".
    p.app = p.desk.parent_path() / "Orvane Relay";
  }
  return p;
}

fs::path homeFolder() {
  if (const char* h = nonEmpty("HOME")) return h;
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  throw std::runtime_error("no home folder: HOME is not set and the password database has none");
}

std::string makeOwnerOnly(const fs::path& dir, talvo_relay::FileIo& io) {
  using talvo_relay::errorText;
  if (const int err = io.makeFolders(dir)) return "cannot make the folder " + dir.string() + ": " + errorText(err);
  if (const int err = io.setMode(dir, 0700)) {
    return "cannot make the folder " + dir.string() + " owner-only: " + errorText(err);
  }
  // The result is read back, because a file system without Unix modes can accept the change and
  // keep its own mode.
  talvo_relay::FileIo::Stat st;
  if (const int err = io.stat(dir, st)) return "cannot look at the folder " + dir.string() + ": " + errorText(err);
  if (!st.folder) return dir.string() + " is not a folder";
  if (st.owner != ::geteuid()) return "the folder " + dir.string() + " belongs to another user";
  if (st.mode != 0700) return "the folder " + dir.string() + " is not owner-only";
  return "";
}

std::vector<std::string> RelayPlaces::close(talvo_relay::FileIo& io) const {
  std::vector<std::string> problems;
  // A problem with the desk folder does not stop the application folder from being tried, so there
  // can be two lines, the desk's first.
  for (const fs::path* dir : {&desk, &app}) {
    std::string p = makeOwnerOnly(*dir, io);
    if (!p.empty()) problems.push_back(std::move(p));
  }
  return problems;
}

}  // namespace orvane_relay
