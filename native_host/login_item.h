#pragma once
// Starting with the computer, the Linux way: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/orvane-relay.desktop. It is enabled when the
// file is there and not marked Hidden=true. Its Exec line adds
// "--login-item", which is how a launch knows it came from the login item.
// The application reaches it over the start-at-login channel.

#include <filesystem>
#include <string>
#include <vector>

#include "native_host/method_channel.h"
#include "talvo_relay/base/file_io.h"

namespace native_host {

namespace login_item {
inline constexpr const char* kChannel = "orvane_relay/login_item";
inline constexpr const char* kIsEnabled = "isEnabled";
inline constexpr const char* kSetEnabled = "setEnabled";
inline constexpr const char* kEnabledKey = "enabled";
inline constexpr const char* kLaunchedAtLogin = "launchedAtLogin";
inline constexpr const char* kArgument = "--login-item";
inline constexpr const char* kEntryName = "orvane-relay.desktop";
}  // namespace login_item

class Autostart {
 public:
  // The entry is written and removed through `io`, which must outlive it.
  Autostart(std::filesystem::path file, std::filesystem::path program, talvo_relay::FileIo& io);

  // "autostart/orvane-relay.desktop" in $XDG_CONFIG_HOME (when absolute),
  // else in ~/.config.
  static std::filesystem::path defaultFile();
  // This program's own path (/proc/self/exe).
  static std::filesystem::path ownProgram();

  bool enabled() const;
  // Writes or removes the entry; throws what the file system reports.
  void setEnabled(bool on);

  // The entry's Exec value: the program quoted and escaped as a desktop
  // entry's string and argument rules ask, then "--login-item".
  static std::string execLine(const std::filesystem::path& program);
  std::string entryText() const;
  const std::filesystem::path& file() const { return _file; }

 private:
  std::filesystem::path _file;
  std::filesystem::path _program;
  talvo_relay::FileIo& _io;
};

class LoginItem {
 public:
  // Whether this launch came from the login item: decided on the first call
  // (from the arguments given then) and kept for the whole run.
  static bool launchedAtLogin(const std::vector<std::string>& args);

  // Installs the start-at-login channel over `autostart`, which must outlive
  // the messenger's use of it.
  static void registerChannel(Messenger& messenger, Autostart& autostart, bool launchedAtLogin);
};

}  // namespace native_host
