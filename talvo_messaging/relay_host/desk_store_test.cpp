/*
 * Checks on a real temporary folder that the first makePrivate call sets mode 700 and a second one
 * leaves a changed mode alone.
 */
#include "talvo_messaging/relay_host/desk_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/util/temp_dir_test_util.h"

namespace talvo_messaging {
namespace TALVO_UNIT {

TEST(DeskStore, OwnerOnlyOnce) {
  talvo_test::TempDir dir;
  // Neither "a" nor "desk" exists yet.
  DeskStore desk(dir / "a" / "desk", talvo_relay::realFileIo());
  desk.makePrivate();
  struct stat st {};
  ASSERT_EQ(::stat(desk.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(desk.dir().c_str(), 0755);
  desk.makePrivate();  // once only
  ASSERT_EQ(::stat(desk.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace talvo_messaging
