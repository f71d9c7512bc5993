#include "talvo_messaging/relay_host/desk_store.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace talvo_messaging {

namespace fs = std::filesystem;

void DeskStore::makePrivate() {
  if (_done) return;
  _done = true;
  _io.makeFolders(_dir);
  _io.setMode(_dir, 0700);
}

fs::path DeskStore::defaultDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "Talvo Messaging";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local/share/Talvo Messaging";
  // Without HOME the password database names the home folder; never the
  // shared temporary folder, where anyone could make the folder first.
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir) / ".local/share/Talvo Messaging";
  throw std::runtime_error("no home folder: HOME is not set and the password database has none");
}

}  // namespace talvo_messaging
