/*
 * Checks the choice of folders against a table of environments, and the making of private folders
 * against real temporary ones. The variables belong to the whole process, so each table row has
 * its own Env, whose destructor restores them before the next row starts.
 */
#include "orvane_relay_headless/relay_places.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/util/temp_dir_test_util.h"

namespace orvane_relay {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nothing, unsets) variables for one test and puts them back.
class Env {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change, because setenv() can make the pointer from
    // getenv() stale. Nothing saved means the variable was absent, which is not the same as empty.
    _saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    // Undone newest first, so a variable set twice ends with the value it had before the first
    // set.
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  // The names are kept as bare pointers and must outlive this object; the tests pass literals.
  std::vector<std::pair<const char*, std::optional<std::string>>> _saved;
};

TEST(RelayPlacesTest, EnvironmentTable) {
  const std::string home = ::getpwuid(::geteuid())->pw_dir;
  struct Case {
    const char* what;
    // Nothing unsets the variable, while "" sets it to an empty text; rows cover both.
    std::optional<std::string> home, xdg, desk, app;
    std::string wantDesk, wantApp;
  };
  const Case cases[] = {
      {"both set", "/h", std::nullopt, "/d/desk", "/a/app", "/d/desk", "/a/app"},
      {"desk set, app unset", "/h", std::nullopt, "/d/desk", std::nullopt, "/d/desk", "/d/Orvane Relay"},
      {"empty desk is the default", "/h", std::nullopt, "", std::nullopt, "/h/.local/share/Talvo Messaging",
       "/h/.local/share/Orvane Relay"},
      {"empty app is the sibling", "/h", std::nullopt, "/d/desk", "", "/d/desk", "/d/Orvane Relay"},
      {"XDG data home", "/h", "/x", std::nullopt, std::nullopt, "/x/Talvo Messaging", "/x/Orvane Relay"},
      {"relative XDG data home is ignored", "/h", "rel", std::nullopt, std::nullopt,
       "/h/.local/share/Talvo Messaging", "/h/.local/share/Orvane Relay"},
      {"no HOME: the password database", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       home + "/.local/share/Talvo Messaging", home + "/.local/share/Orvane Relay"},
      {"empty HOME: the password database", "", std::nullopt, std::nullopt, std::nullopt,
       home + "/.local/share/Talvo Messaging", home + "/.local/share/Orvane Relay"},
  };
  for (const auto& c : cases) {
    Env env;
    env.set("HOME", c.home);
    // Set or unset in every row, so a value from the machine running the test cannot change the
    // expected defaults.
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("TALVO_DESK_DIR", c.desk);
    env.set("ORVANE_RELAY_DIR", c.app);
    const RelayPlaces p = RelayPlaces::here();
    EXPECT_EQ(p.desk, fs::path(c.wantDesk)) << c.what;
    EXPECT_EQ(p.app, fs::path(c.wantApp)) << c.what;
    EXPECT_EQ(p.relay(), fs::path(c.wantDesk) / "relay") << c.what;
    EXPECT_EQ(p.desk.string().find(fs::temp_directory_path().string()), std::string::npos) << c.what;
  }
}

TEST(RelayPlacesTest, CloseMakesBothFoldersOwnerOnly) {
  talvo_test::TempDir tmp;
  const RelayPlaces p{tmp / "a/desk", tmp / "b/app"};
  // The application folder exists beforehand with mode 0755 and the desk folder does not, so one
  // call covers both tightening and making.
  fs::create_directories(p.app);
  ::chmod(p.app.c_str(), 0755);
  EXPECT_TRUE(p.close(talvo_relay::realFileIo()).empty());
  for (const auto& dir : {p.desk, p.app}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so an extra one of those
    // fails too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

TEST(RelayPlacesTest, CloseReportsWhatIsNotAFolder) {
  talvo_test::TempDir tmp;
  talvo_test::writeText(tmp / "desk", "a file");
  const RelayPlaces p{tmp / "desk", tmp / "app"};
  const auto problems = p.close(talvo_relay::realFileIo());
  // The file in the desk's place gives one line; the application folder, handled after it, adds
  // none.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("desk"), std::string::npos) << problems[0];
  // Running again on a folder that close() has already made is no problem.
  EXPECT_EQ(makeOwnerOnly(p.app, talvo_relay::realFileIo()), "");
}

}  // namespace
}  // namespace orvane_relay
