/*
 * Checks the file layer first on a real temporary folder and then through a double that makes
 * chosen calls fail. Calls that act return 0 or a positive errno value, so the tests compare
 * results directly with ENOENT, ENOSPC or EIO. The fault tests arm the double, write, close and
 * then read the file back, because what stayed on disk after an error matters as much as the error
 * itself.
 */
#include "talvo_relay/base/file_io.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/util/faulty_file_io_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

TEST(FileIo, WritesAppendsListsAndRenames) {
  talvo_test::TempDir dir;
  FileIo& io = realFileIo();
  ASSERT_EQ(io.makeFolders(dir / "a" / "b"), 0);
  const auto file = dir / "a" / "b" / "f";
  ASSERT_EQ(io.append(file, "one\n", true), 0);
  ASSERT_EQ(io.append(file, "two\n", false), 0);
  EXPECT_EQ(io.readFile(file), "one\ntwo\n");
  EXPECT_EQ(io.sizeOf(file), 8);

  const int fd = io.open(file, O_WRONLY);
  ASSERT_GE(fd, 0);
  // Offset 4 is just past "one\n", so "TWO" overwrites bytes 4 to 6 and leaves the newline at byte
  // 7. Truncating to 7 bytes then drops that newline.
  EXPECT_EQ(io.writeAllAt(fd, std::string_view("TWO"), 4), 0);
  EXPECT_EQ(io.truncate(fd, 7), 0);
  EXPECT_EQ(io.startWriteback(fd), 0);
  EXPECT_EQ(io.syncData(fd), 0);
  EXPECT_EQ(io.close(fd), 0);
  EXPECT_EQ(io.readFile(file), "one\nTWO");

  EXPECT_EQ(io.rename(file, dir / "a" / "g"), 0);
  std::vector<FileIo::Entry> entries;
  ASSERT_EQ(io.list(dir / "a", entries), 0);
  // Sorted by name so the checks below don't depend on the order in which the folder is read.
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "b");
  EXPECT_TRUE(entries[0].folder);
  EXPECT_EQ(entries[1].name, "g");
  EXPECT_TRUE(entries[1].file);
  EXPECT_EQ(io.remove(dir / "a" / "g"), 0);
  EXPECT_EQ(io.remove(dir / "a" / "g"), ENOENT);
  // A size and an error share one return value here, so the errno comes back negated; remove()
  // above has no size to return and gives it positive.
  EXPECT_EQ(io.sizeOf(dir / "a" / "g"), -ENOENT);
  int err = 0;
  EXPECT_FALSE(io.readFile(dir / "a" / "g", &err).has_value());
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(io.syncFolder(dir / "a"), 0);
}

// The double's faults, each as a disk would give it.
TEST(FaultyFileIo, GivesEachFaultAsADiskWould) {
  talvo_test::TempDir dir;
  const auto file = dir / "f";
  struct Case {
    const char* what;
    void (*arm)(talvo_test::FaultyFileIo&);
    int err;             // what the write of ten bytes gives
    const char* landed;  // what is on the file afterwards
  };
  // In the last case writes are capped at 4 bytes and the third call fails: "0123" and "4567"
  // land, then EIO ends the write with eight bytes kept.
  const Case cases[] = {
      {"the first write fails", [](auto& io) { io.failWrite(1); }, ENOSPC, ""},
      {"short writes are carried on", [](auto& io) { io.capWrites(3); }, 0, "0123456789"},
      {"a full disk takes part of the write", [](auto& io) { io.setBudget(4); }, ENOSPC, "0123"},
      {"a disk already full takes nothing", [](auto& io) { io.setBudget(0); }, ENOSPC, ""},
      {"a write of the third call fails", [](auto& io) { io.capWrites(4), io.failWrite(3, EIO); }, EIO, "01234567"},
  };
  // The same bytes as one buffer, and as pieces written in place (an empty
  // one among them).
  std::string parts[] = {"0", "", "12", "3456", "789"};
  std::vector<iovec> pieces;
  // The pieces only point into `parts`, which has to outlive each write made from them.
  for (auto& p : parts) pieces.push_back({p.data(), p.size()});
  for (bool inPieces : {false, true}) {
    for (const auto& c : cases) {
      // A fresh double for each case, so no cap, budget or call count carries over.
      talvo_test::FaultyFileIo io;
      c.arm(io);
      // The open below doesn't truncate, so without this a longer result of an earlier case would
      // show behind a shorter one.
      std::filesystem::remove(file);
      const int fd = io.open(file, O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      const int err = inPieces ? io.writeAllV(fd, pieces) : io.writeAll(fd, std::string_view("0123456789"));
      EXPECT_EQ(err, c.err) << c.what << (inPieces ? " (pieces)" : "");
      io.close(fd);
      EXPECT_EQ(talvo_test::readText(file), c.landed) << c.what << (inPieces ? " (pieces)" : "");
    }
  }

  talvo_test::FaultyFileIo io;
  io.failSyncs(EIO, 1);
  EXPECT_EQ(io.append(file, "x", true), EIO);
  EXPECT_EQ(io.append(file, "y", true), 0);  // once only
  // Rename faults last until heal(). The same source is renamed again afterwards, so the refused
  // rename must have left it in place.
  io.failRenames(EXDEV);
  EXPECT_EQ(io.rename(file, dir / "g"), EXDEV);
  io.heal();
  EXPECT_EQ(io.rename(file, dir / "g"), 0);
  io.onlyFor("other");
  io.setBudget(0);
  EXPECT_EQ(io.append(dir / "g", "z", true), 0);  // not a watched file
  EXPECT_EQ(io.append(dir / "other", "z", true), ENOSPC);
  // The failed sync, the refused rename and the append on the full disk; heal() doesn't reset the
  // count.
  EXPECT_EQ(io.faults(), 3);
}

TEST(FileIo, ManyPiecesWithShortWritesLandWholeAndInOrder) {
  talvo_test::TempDir dir;
  // More pieces than one writev takes, cut mid-piece by every capped write.
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 3'000; ++i) {
    // Lengths cycle through 0 to 4, so one piece in five is empty and all 3,000 hold 6,000 bytes.
    // The changing letter makes lost or swapped bytes show in the comparison.
    parts.push_back(std::string(static_cast<std::size_t>(i % 5), static_cast<char>('a' + i % 26)));
    want += parts.back();
  }
  std::vector<iovec> pieces;
  // Taken only once `parts` is full: growing that vector moves its strings, and pointers into
  // short ones would dangle.
  for (auto& p : parts) pieces.push_back({p.data(), p.size()});
  // The whole text is expected for cap 0 too, which therefore sets no limit. Cap 1 needs a write
  // for each of the 6,000 bytes.
  for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1'000}}) {
    talvo_test::FaultyFileIo io;
    io.capWrites(cap);
    const auto file = dir / ("f" + std::to_string(cap));
    const int fd = io.open(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(io.writeAllV(fd, pieces), 0) << cap;
    io.close(fd);
    EXPECT_EQ(talvo_test::readText(file), want) << cap;
  }
}

}  // namespace
}  // namespace talvo_relay
