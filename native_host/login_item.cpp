/*
 * Switches starting at login on and off by writing or deleting one desktop entry file, and answers
 * the application about it over a message channel. The file is the only record of the setting:
 * setEnabled changes it and enabled reads it afresh on each call, so an edit made by another
 * program counts too. The entry's command ends in a marker argument, and launchedAtLogin searches
 * a launch's arguments for that same marker.
 */
#include "native_host/login_item.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "orvane_relay_headless/relay_places.h"
#include "talvo_relay/store/whole_file.h"

namespace native_host {

namespace fs = std::filesystem;

Autostart::Autostart(fs::path file, fs::path program, talvo_relay::FileIo& io)
    : _file(std::move(file)), _program(std::move(program)), _io(io) {}

fs::path Autostart::defaultFile() {
  fs::path config;
  // An unset, empty or relative value falls through to the folder under home.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    config = x;
  } else {
    config = orvane_relay::homeFolder() / ".config";
  }
  return config / "autostart" / login_item::kEntryName;
}

fs::path Autostart::ownProgram() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the bare name is left for a search of PATH.
  return ec ? fs::path("orvane-relay") : p;
}

bool Autostart::enabled() const {
  std::ifstream in(_file);
  if (!in) return false;
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // A different group header ends the entry, so a Hidden key further down under it is not
      // counted.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // Spaces around '=' are dropped, so "Hidden = true" counts. For a value of spaces only the
    // search gives npos, and the erase then empties it.
    value.erase(0, value.find_first_not_of(' '));
    if (key == "Hidden" && value == "true") return false;
  }
  return true;
}

void Autostart::setEnabled(bool on) {
  if (!on) {
    // A file that is already gone is the wanted result, so turning off twice succeeds.
    if (const int err = _io.remove(_file); err != 0 && err != ENOENT) {
      throw std::system_error(err, std::generic_category(), "cannot remove " + _file.string());
    }
    return;
  }
  if (const int err = _io.makeFolders(_file.parent_path())) {
    throw std::system_error(err, std::generic_category(), "cannot make " + _file.parent_path().string());
  }
  talvo_relay::writeWholeFile(_file, entryText(), {.io = _io});
}

std::string Autostart::execLine(const fs::path& program) {
  // The argument rule: inside double quotes, `"`, '`', '$' and '\' take a
  // backslash. The string rule, applied before it when the entry is read,
  // then doubles every backslash. '%' starts a field code, so it is doubled.
  std::string quoted = "\"";
  // First pass, the argument rule: a$b becomes "a\$b", quotes included.
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // Second pass, the string rule: "a\$b" becomes "a\\$b". A backslash in the path passes through
  // both, so one ends up as four.
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + " " + login_item::kArgument;
}

std::string Autostart::entryText() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvane Relay\n"
         "Comment=Runs your circles' message relay on this computer\n"
         "Exec=" +
         execLine(_program) +
         "\n"
         "Icon=orvane-relay\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItem::launchedAtLogin(const std::vector<std::string>& args) {
  static const bool decided =
      std::find(args.begin(), args.end(), std::string(login_item::kArgument)) != args.end();
  return decided;
}

void LoginItem::registerChannel(Messenger& messenger, Autostart& autostart, bool launchedAtLogin) {
  // The flag is copied into the handler, while the entry is held by reference and asked anew on
  // each call.
  messenger.setHandler(login_item::kChannel, [&autostart, launchedAtLogin](const std::string& method,
                                                                           const ChannelValue& args) {
    if (method == login_item::kIsEnabled) return ChannelReply::success(autostart.enabled());
    if (method == login_item::kSetEnabled) {
      // Only a map whose key holds the bool true enables; anything else disables.
      bool on = false;
      if (args.is_object()) {
        auto it = args.find(login_item::kEnabledKey);
        // The type is tested before get, which would throw on a text or a number.
        on = it != args.end() && it->is_boolean() && it->get<bool>();
      }
      try {
        autostart.setEnabled(on);
      } catch (const std::exception& e) {
        return ChannelReply::error("failed", e.what());
      }
      return ChannelReply::success();
    }
    if (method == login_item::kLaunchedAtLogin) return ChannelReply::success(launchedAtLogin);
    return ChannelReply::notImplemented();
  });
}

}  // namespace native_host
