/*
 * Runs the whole-file write and the move aside on a real disk, each test in a temporary folder of
 * its own. The tests look at what is left afterwards: the target's contents and mode, and whether
 * a temporary or set-aside file exists.
 */
#include "talvo_relay/store/whole_file.h"

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

namespace fs = std::filesystem;

TEST(WholeFile, WritesReplacesAndLeavesNoTemporary) {
  talvo_test::TempDir dir;
  auto target = dir / "a.json";
  writeWholeFile(target, std::string_view("one"), {.io = realFileIo()});
  writeWholeFile(target, std::string_view("two, longer"), {.io = realFileIo()});
  EXPECT_EQ(readWholeFile(target, realFileIo()), "two, longer");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  // One entry means that both temporary files were renamed away and that the second write replaced
  // the first.
  EXPECT_EQ(entries, 1);
}

// A fixed temporary name: what a killed writer left there is started
// afresh, and nothing is left behind.
TEST(WholeFile, AFixedTemporaryNameIsWrittenOver) {
  talvo_test::TempDir dir;
  auto target = dir / "chunk";
  auto part = dir / "chunk.part";
  // Much longer than the new text, so if the old contents were not cut off, "whole" would be
  // followed by leftover x's.
  talvo_test::writeText(part, std::string(5000, 'x'));
  writeWholeFile(target, std::string_view("whole"), {.io = realFileIo(), .temp = part});
  EXPECT_EQ(readWholeFile(target, realFileIo()), "whole");
  EXPECT_FALSE(fs::exists(part));
}

TEST(WholeFile, SecretFilesAreOwnerOnlyFromCreation) {
  talvo_test::TempDir dir;
  auto target = dir / "key.json";
  writeWholeFile(target, std::string_view("{}"), {.secret = true, .io = realFileIo()});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WholeFile, FailureLeavesTheTargetAlone) {
  talvo_test::TempDir dir;
  // With no "sub" folder the temporary file cannot be created, so the write fails at its first
  // step, before any rename.
  auto target = dir / "sub" / "x";  // folder missing
  EXPECT_THROW(writeWholeFile(target, std::string_view("x"), {.io = realFileIo()}), std::system_error);
  EXPECT_FALSE(readWholeFile(target, realFileIo()).has_value());
}

TEST(WholeFile, MoveAsideKeepsTheBadFile) {
  talvo_test::TempDir dir;
  auto target = dir / "moves.json";
  talvo_test::writeText(target, "{broken");
  auto bad = moveAside(target, realFileIo());
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->filename(), "moves.json.bad");
  EXPECT_EQ(talvo_test::readText(*bad), "{broken");
  EXPECT_FALSE(fs::exists(target));
  // The first move took the file away, so a second one finds nothing to move and returns nothing.
  EXPECT_FALSE(moveAside(target, realFileIo()).has_value());
}

}  // namespace
}  // namespace talvo_relay
