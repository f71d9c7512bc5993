#include "orvane_relay_headless/relay_places.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "talvo_messaging/relay_host/relay_handover.h"

namespace orvane_relay {

namespace fs = std::filesystem;

namespace {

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

std::string makeOwnerOnly(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "cannot make the folder " + dir.string() + ": " + ec.message();
  if (::chmod(dir.c_str(), 0700) != 0) {
    return "cannot make the folder " + dir.string() + " owner-only: " + std::strerror(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "cannot look at the folder " + dir.string() + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) return "the folder " + dir.string() + " belongs to another user";
  if ((st.st_mode & 07777) != 0700) return "the folder " + dir.string() + " is not owner-only";
  return "";
}

std::vector<std::string> RelayPlaces::close() const {
  std::vector<std::string> problems;
  for (const fs::path* dir : {&desk, &app}) {
    std::string p = makeOwnerOnly(*dir);
    if (!p.empty()) problems.push_back(std::move(p));
  }
  return problems;
}

}  // namespace orvane_relay
