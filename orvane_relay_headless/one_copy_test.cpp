/*
 * Tries the lock and the show request with two OneCopy objects in one process, a forked child that
 * ends while holding the lock, folders that cannot be used, and a file layer told to refuse locks.
 * Each test works in a temporary folder of its own.
 */
#include "orvane_relay_headless/one_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace orvane_relay {
namespace {

namespace fs = std::filesystem;

talvo_relay::FileIo& io() { return talvo_relay::realFileIo(); }

TEST(OneCopyTest, SecondClaimSeesTheFirstAndAReleaseFreesIt) {
  talvo_test::TempDir tmp;
  OneCopy first(tmp / "app", io());
  // An flock belongs to the open file, not to the process, so two objects that each open
  // "app.lock" exclude each other even here.
  OneCopy second(tmp / "app", io());
  EXPECT_TRUE(first.claim());
  EXPECT_TRUE(first.claim());  // already held
  EXPECT_FALSE(second.claim());
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_TRUE(fs::exists(tmp / "app" / "app.lock"));  // the file stays; the lock is the claim
  EXPECT_TRUE(second.claim());
}

TEST(OneCopyTest, ALockOfAProcessThatEndedDoesNotCount) {
  talvo_test::TempDir tmp;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit() skips the destructor of `c`, so it is the kernel closing the descriptor that drops
    // the lock.
    OneCopy c(tmp / "app", io());
    ::_exit(c.claim() ? 0 : 1);  // ends holding the lock, as a killed copy does
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Any other status would mean that the child never held the lock, and the last claim would prove
  // nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  OneCopy again(tmp / "app", io());
  EXPECT_TRUE(again.claim());
}

TEST(OneCopyTest, FailuresOtherThanAHolderThrow) {
  talvo_test::TempDir tmp;
  struct Case {
    const char* what;
    std::function<fs::path()> make;
  };
  // The order matters: the second case's path leads through the file that the first case's make()
  // writes.
  const Case cases[] = {
      {"the folder is a file",
       [&] {
         talvo_test::writeText(tmp / "file", "x");
         return tmp / "file";
       }},
      {"a parent is a file", [&] { return tmp / "file" / "app"; }},
      {"app.lock is a folder",
       [&] {
         fs::create_directories(tmp / "app2" / "app.lock");
         return tmp / "app2";
       }},
  };
  for (const auto& c : cases) {
    OneCopy copy(c.make(), io());
    EXPECT_THROW(copy.claim(), OneCopyError) << c.what;
    EXPECT_FALSE(copy.held()) << c.what;
  }
}

// The lock goes through the file seam: a lock the system refuses is no
// holder, and a held one is.
TEST(OneCopyTest, TheLockGoesThroughTheFileSeam) {
  talvo_test::TempDir tmp;
  talvo_test::FaultyFileIo faulty;
  faulty.failLocks(ENOLCK);
  OneCopy refused(tmp / "app", faulty);
  EXPECT_THROW(refused.claim(), OneCopyError);
  faulty.failLocks(EWOULDBLOCK);
  OneCopy held(tmp / "app", faulty);
  EXPECT_FALSE(held.claim());
  faulty.heal();
  // The refused claim closed its descriptor and left the object unheld, so the same object can try
  // again.
  EXPECT_TRUE(held.claim());
}

TEST(OneCopyTest, ShowRequestIsTakenOnce) {
  talvo_test::TempDir tmp;
  OneCopy first(tmp / "app", io());
  ASSERT_TRUE(first.claim());
  // No request has been written yet, and removing a missing file fails, which answers false.
  EXPECT_FALSE(first.takeShowRequest());
  OneCopy second(tmp / "app", io());
  ASSERT_FALSE(second.claim());
  // Asking needs no lock: it is the copy that lost the claim that writes the request.
  second.askToShow();
  const std::string text = talvo_test::readText(tmp / "app" / "show");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
  EXPECT_TRUE(first.takeShowRequest());
  EXPECT_FALSE(first.takeShowRequest());
}

}  // namespace
}  // namespace orvane_relay
