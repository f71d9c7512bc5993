/*
 * Exercises the login entry through its channel, as the application would, against real files in a
 * temporary folder. Each test builds a Channel, which ties an Autostart to its own Messenger,
 * sends calls and then compares the replies with what is on disk. Failures come from folder
 * permissions or from a file layer told to refuse opens. The last tests leave the channel aside
 * and check the command's escaping, first as text and then by having the desktop's own tools
 * launch it.
 */
#include "native_host/login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace native_host {
namespace {

namespace fs = std::filesystem;
using namespace login_item;

// The program path has a space in it, so the entries written here need the quoting.
struct Channel {
  explicit Channel(const fs::path& file, bool atLogin = false, talvo_relay::FileIo& io = talvo_relay::realFileIo())
      : autostart(file, "/opt/orvane relay/orvane-relay", io) {
    LoginItem::registerChannel(messenger, autostart, atLogin);
  }
  ChannelReply call(const std::string& method, const ChannelValue& args = nullptr) {
    return messenger.invoke(kChannel, method, args);
  }
  // Declared before the messenger, so it is destroyed after it: the handler stored there holds a
  // reference to this object.
  Autostart autostart;
  Messenger messenger;
};

TEST(LoginItemTest, SetEnabledTable) {
  talvo_test::TempDir tmp;
  Channel ch(tmp / "config/autostart" / kEntryName);
  struct Case {
    const char* what;
    ChannelValue args;
    bool want;
  };
  // The cases run in order on one file. Each "off" case follows an "on" case, so it has to remove
  // an existing entry and cannot pass merely because nothing was there.
  const Case cases[] = {
      {"true", {{kEnabledKey, true}}, true},
      {"false", {{kEnabledKey, false}}, false},
      {"true again", {{kEnabledKey, true}}, true},
      {"a text", {{kEnabledKey, "true"}}, false},
      {"true before a number", {{kEnabledKey, true}}, true},
      {"a number", {{kEnabledKey, 1}}, false},
      {"on again", {{kEnabledKey, true}}, true},
      {"no argument", nullptr, false},
      {"on once more", {{kEnabledKey, true}}, true},
      {"an empty map", ChannelValue::object(), false},
      {"back on", {{kEnabledKey, true}}, true},
      {"another key", {{"on", true}}, false},
      {"on for the list", {{kEnabledKey, true}}, true},
      {"a list", ChannelValue::array({true}), false},
  };
  for (const auto& c : cases) {
    const ChannelReply r = ch.call(kSetEnabled, c.args);
    EXPECT_EQ(r.kind, ChannelReply::Kind::success) << c.what << ": " << r.message;
    EXPECT_TRUE(r.value.is_null()) << c.what;  // an empty answer
    const ChannelReply asked = ch.call(kIsEnabled);
    ASSERT_EQ(asked.kind, ChannelReply::Kind::success) << c.what;
    EXPECT_EQ(asked.value, ChannelValue(c.want)) << c.what;
    // The disk is checked as well as the reply: off must mean that the file is gone, not that it
    // is marked Hidden.
    EXPECT_EQ(fs::exists(ch.autostart.file()), c.want) << c.what;
  }
}

TEST(LoginItemTest, HiddenEntryCountsAsOff) {
  talvo_test::TempDir tmp;
  const fs::path file = tmp / "autostart" / kEntryName;
  fs::create_directories(file.parent_path());
  talvo_test::writeText(file, "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
  Channel ch(file);
  EXPECT_EQ(ch.call(kIsEnabled).value, ChannelValue(false));
  // The same key under another group says nothing about this entry, so it stays on.
  talvo_test::writeText(file, "[Desktop Entry]\nType=Application\nExec=x\n[Other]\nHidden=true\n");
  EXPECT_EQ(ch.call(kIsEnabled).value, ChannelValue(true));
}

TEST(LoginItemTest, AFolderThatCannotBeWrittenGivesFailed) {
  talvo_test::TempDir tmp;
  const fs::path folder = tmp / "autostart";
  fs::create_directories(folder);
  if (::geteuid() == 0) {
    // Permissions do not stop root: a file in the folder's place does.
    fs::remove(folder);
    talvo_test::writeText(folder, "not a folder");
  } else {
    ::chmod(folder.c_str(), 0500);
  }
  Channel ch(folder / kEntryName);
  const ChannelReply r = ch.call(kSetEnabled, {{kEnabledKey, true}});
  EXPECT_EQ(r.kind, ChannelReply::Kind::error);
  EXPECT_EQ(r.code, "failed");
  EXPECT_FALSE(r.message.empty());
  // Nothing was written, so there is no file to open and the entry reads as off.
  EXPECT_EQ(ch.call(kIsEnabled).value, ChannelValue(false));
  ::chmod(folder.c_str(), 0700);
}

// The entry is written through the file seam it was given.
TEST(LoginItemTest, ADiskThatRefusesTheEntryGivesFailed) {
  talvo_test::TempDir tmp;
  talvo_test::FaultyFileIo faulty;
  // Opens through this layer fail with "no space left" until heal is called.
  faulty.failOpens(ENOSPC);
  Channel ch(tmp / "autostart" / kEntryName, false, faulty);
  const ChannelReply r = ch.call(kSetEnabled, {{kEnabledKey, true}});
  EXPECT_EQ(r.kind, ChannelReply::Kind::error);
  EXPECT_EQ(r.code, "failed");
  // enabled reads the disk with its own stream and not through the faulty layer, so this shows
  // what is really there.
  EXPECT_EQ(ch.call(kIsEnabled).value, ChannelValue(false));
  faulty.heal();
  // The same objects succeed once the disk recovers: a failed attempt leaves no state behind that
  // blocks the next.
  EXPECT_EQ(ch.call(kSetEnabled, {{kEnabledKey, true}}).kind, ChannelReply::Kind::success);
  EXPECT_EQ(ch.call(kIsEnabled).value, ChannelValue(true));
}

TEST(LoginItemTest, LaunchedAtLoginAndOtherMethods) {
  talvo_test::TempDir tmp;
  // Both share one path that is never written; only the flag given at registration differs.
  Channel atLogin(tmp / kEntryName, true);
  Channel plain(tmp / kEntryName, false);
  EXPECT_EQ(atLogin.call(kLaunchedAtLogin).value, ChannelValue(true));
  EXPECT_EQ(plain.call(kLaunchedAtLogin).value, ChannelValue(false));
  EXPECT_EQ(plain.call("openSettings").kind, ChannelReply::Kind::notImplemented);
  // The unknown method above is turned down by the handler, this unknown channel by the messenger
  // itself.
  EXPECT_EQ(plain.messenger.invoke("another/channel", kIsEnabled).kind, ChannelReply::Kind::notImplemented);
  // Decided once: later arguments change nothing.
  EXPECT_TRUE(LoginItem::launchedAtLogin({"orvane-relay", "--login-item"}));
  // A fresh search of these arguments would give false; the result kept from the first call gives
  // true. For the same reason, an earlier call in this process without the marker would make this
  // test fail.
  EXPECT_TRUE(LoginItem::launchedAtLogin({"orvane-relay"}));
}

TEST(LoginItemTest, ExecLineEscapes) {
  struct Case {
    std::string program, want;
  };
  // The expected texts are raw strings, so they show the bytes of the file. The path /o/a\b has
  // one backslash and is expected with four: two from the argument rule, each doubled by the
  // string rule.
  const Case cases[] = {
      {"/usr/bin/orvane-relay", R"("/usr/bin/orvane-relay" --login-item)"},
      {"/opt/my apps/relay", R"("/opt/my apps/relay" --login-item)"},
      {"/o/a\"b", R"("/o/a\\"b" --login-item)"},
      {"/o/a`b", R"("/o/a\\`b" --login-item)"},
      {"/o/a$HOME", R"("/o/a\\$HOME" --login-item)"},
      {"/o/a\\b", R"("/o/a\\\\b" --login-item)"},
      {"/o/100%/x", R"("/o/100%%/x" --login-item)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Autostart::execLine(c.program), c.want) << c.program;
}

// The entry as a desktop reads it: desktop-file-validate accepts it and
// GLib's launcher (gio launch) starts the program at an awkward path with
// exactly the one argument. (GLib looks for the program before it expands
// "%%", so a path with '%' is left to the table above.)
TEST(LoginItemTest, DesktopToolsReadTheEntry) {
  if (::access("/usr/bin/gio", X_OK) != 0 || ::access("/usr/bin/desktop-file-validate", X_OK) != 0) {
    GTEST_SKIP() << "gio or desktop-file-validate missing (scripts/setup installs them)";
  }
  talvo_test::TempDir tmp;
  // The folder name holds every character the argument rule escapes, and spaces, which would split
  // the path if the quotes were lost.
  const fs::path dir = tmp / "we\"i $rd `b` \\ d";
  fs::create_directories(dir);
  const fs::path program = dir / "prog";
  const fs::path out = tmp / "argv.txt";
  // The script prints its own path and then each argument, one to a line. It writes to a side file
  // and renames it when done, so the polling below cannot find a half-written answer.
  talvo_test::writeText(program, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                     out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  Autostart autostart(tmp / "autostart" / kEntryName, program, talvo_relay::realFileIo());
  autostart.setEnabled(true);
  EXPECT_TRUE(autostart.enabled());

  const std::string file = autostart.file().string();
  // On failure the whole entry is printed, to show which line the validator refused.
  EXPECT_EQ(std::system(("desktop-file-validate '" + file + "'").c_str()), 0) << talvo_test::readText(file);
  ASSERT_EQ(std::system(("cd '" + tmp.str() + "' && gio launch '" + file + "' >/dev/null 2>&1").c_str()), 0);
  // gio starts the program in the background: poll for its answer; the
  // ceiling only ends a run that never answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(out));
  // Two lines exactly: the path came back unescaped and in one piece, followed by the marker as
  // the single argument.
  EXPECT_EQ(talvo_test::readText(out), program.string() + "\n--login-item\n");
}

}  // namespace
}  // namespace native_host
