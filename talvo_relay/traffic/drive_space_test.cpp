#include "talvo_relay/traffic/drive_space.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "talvo_relay/traffic/traffic_test_util.h"
#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/traffic/hung_drive_test_util.h"
#include "tests/util/temp_dir_test_util.h"

namespace talvo_relay {
namespace TALVO_UNIT {

using drive_detail::Mount;

// Shaped like /proc/self/mountinfo, with the kernel's escapes and optional
// fields, a bind mount over an earlier one, and lines that do not parse.
const char* const kMountInfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "40 27 8:17 / /media/usb\\040stick rw,nosuid shared:7 master:2 - vfat /dev/sdb1 rw\n"
    "41 27 8:18 / /mnt/data rw - ext4 /dev/sdc1 rw\n"
    "42 27 0:40 / /mnt/data rw - tmpfs tmpfs rw\n"
    "43 27 8:19 / /mnt/data2 rw - xfs /dev/sdd1 rw\n"
    "44 27 8:20 / /mnt/tab\\011and\\134slash rw - ext4 /dev/sde1 rw\n"
    "45 27 8:21 / /run/media/me/Disk rw - btrfs /dev/sdf1 rw\n"
    "46 27 8:22 / /srv rw - ext4 /dev/sdg1 rw\n"
    "47 27 8:23 / /media rw - ext4 /dev/sdh1 rw\n"
    "broken line\n"
    "48 27 8:24 / /mnt/nodash rw ext4 /dev/sdi1 rw x y\n"
    "49 27 8:25 / relative rw - ext4 /dev/sdj1 rw\n"
    "50 27 0:41 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw";

TEST(DriveSpace, ParsesMountInfo) {
  const std::vector<Mount> want = {
      {"/proc", "proc"},           {"/", "ext4"},           {"/dev/shm", "tmpfs"},
      {"/media/usb stick", "vfat"}, {"/mnt/data", "ext4"},   {"/mnt/data", "tmpfs"},
      {"/mnt/data2", "xfs"},       {"/mnt/tab\tand\\slash", "ext4"},
      {"/run/media/me/Disk", "btrfs"}, {"/srv", "ext4"},    {"/media", "ext4"},
      {"/sys/fs/cgroup", "cgroup2"},
  };
  auto got = drive_detail::parseMountInfo(kMountInfo);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].point, want[i].point) << i;
    EXPECT_EQ(got[i].type, want[i].type) << i;
  }
}

TEST(DriveSpace, TheMountThatHoldsAPath) {
  auto mounts = drive_detail::parseMountInfo(kMountInfo);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"/home/me", "/"},
      {"/mnt/data", "/mnt/data"},
      {"/mnt/data/x/y", "/mnt/data"},
      {"/mnt/data2/x", "/mnt/data2"},  // not /mnt/data: a mount holds whole names only
      {"/mnt/datax", "/"},
      {"/media/usb stick/photos", "/media/usb stick"},
      {"/media/other", "/media"},
  };
  for (const auto& [path, mount] : cases) EXPECT_EQ(drive_detail::mountOf(mounts, path), mount) << path;
  EXPECT_FALSE(drive_detail::mountOf({}, "/x"));
}

TEST(DriveSpace, OnlyRealVolumesInTheUsualPlacesAreOffered) {
  // /mnt/data ends as tmpfs (the later mount covers the earlier); /srv and
  // /media itself are not where removable or extra drives live.
  EXPECT_EQ(drive_detail::offered(drive_detail::parseMountInfo(kMountInfo)),
            (std::vector<std::string>{"/", "/media/usb stick", "/mnt/data2", "/mnt/tab\tand\\slash",
                                      "/run/media/me/Disk"}));
  for (const char* pseudo : {"proc", "sysfs", "tmpfs", "devtmpfs", "cgroup2", "devpts"}) {
    EXPECT_TRUE(drive_detail::isPseudo(pseudo)) << pseudo;
  }
  for (const char* real : {"ext4", "xfs", "btrfs", "vfat", "overlay", "nfs4"}) {
    EXPECT_FALSE(drive_detail::isPseudo(real)) << real;
  }
}

TEST(DriveSpace, Text) {
  EXPECT_EQ((DriveSpace{"/media/usb stick", 10'000, 2'500}.text()), "/media/usb stick: 2500 of 10000 free");
}

// Python's os.statvfs for each path given: total and available bytes.
const char* const kStatvfsScript = R"PY(
import os, sys
for p in sys.argv[1:]:
    s = os.statvfs(p)
    print(s.f_blocks * s.f_frsize, s.f_bavail * s.f_frsize)
)PY";

// Free space moves while other programs write; a few megabytes of slack.
constexpr std::int64_t kFreeSlack = 64LL << 20;

TEST(DriveSpace, FiguresMatchPythonsStatvfs) {
  talvo_test::TempDir dir;
  auto here = DriveSpace::measure(dir.path(), talvo_relay::realFileIo());
  ASSERT_TRUE(here);
  // A path that does not exist yet reports its nearest existing parent's
  // volume; so does a file.
  talvo_test::writeText(dir / "file", "x");
  for (auto p : {dir / "not" / "yet" / "there", dir / "file", dir / "file" / "below", dir / "a" / ".." / "b"}) {
    auto d = DriveSpace::measure(p, talvo_relay::realFileIo());
    ASSERT_TRUE(d) << p;
    EXPECT_EQ(d->mount, here->mount) << p;
    EXPECT_EQ(d->total, here->total) << p;
  }
  const std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(real.rfind(here->mount == "/" ? "/" : here->mount + "/", 0), 0u) << here->mount;

  // Other programs (and other tests) write while this runs, so free space is
  // read before and after Python's measure, and Python's figure must fall
  // between the two, give or take the slack.
  auto before = DriveSpace::measureAll(talvo_relay::realFileIo());
  auto hereBefore = DriveSpace::measure(dir.path(), talvo_relay::realFileIo());
  std::vector<std::string> paths = {dir.str()};
  for (const auto& d : before) paths.push_back(d.mount);
  auto out = talvo_test::runPython(kStatvfsScript, paths);
  ASSERT_TRUE(out) << "python3 failed";
  auto after = DriveSpace::measureAll(talvo_relay::realFileIo());
  auto hereAfter = DriveSpace::measure(dir.path(), talvo_relay::realFileIo());
  ASSERT_TRUE(hereBefore && hereAfter);
  std::istringstream in(*out);
  std::vector<DriveSpace> want(paths.size());
  for (auto& w : want) in >> w.total >> w.free;
  ASSERT_TRUE(in) << *out;

  auto expectBetween = [](std::int64_t a, std::int64_t b, std::int64_t python) {
    const double lo = static_cast<double>(std::min(a, b)) - kFreeSlack;
    const double hi = static_cast<double>(std::max(a, b)) + kFreeSlack;
    EXPECT_GE(static_cast<double>(python), lo);
    EXPECT_LE(static_cast<double>(python), hi);
  };
  EXPECT_EQ(here->total, want[0].total);
  expectBetween(hereBefore->free, hereAfter->free, want[0].free);
  EXPECT_LE(here->free, here->total);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].mount);
    EXPECT_EQ(before[i].total, want[i + 1].total);
    expectBetween(before[i].free, after[i].free, want[i + 1].free);
  }
}

// Turns the loop (real time, for the measure thread's answers) until `ready`.
template <typename F>
bool turnUntil(ManualLoop& loop, F ready) {
  return loop.waitUntil(ready);
}

TEST(DriveMeasurer, FinishOffTheLoopOnALaterTurn) {
  talvo_test::TempDir dir;
  ManualLoop loop;
  DriveMeasurer measures(loop);
  std::optional<std::optional<DriveSpace>> one;
  std::optional<std::vector<DriveSpace>> many;
  loop.run([&] {
    measures.of(dir.path(), [&](std::optional<DriveSpace> d) { one = std::move(d); });
    measures.all([&](std::vector<DriveSpace> v) { many = std::move(v); });
  });
  EXPECT_FALSE(one);
  EXPECT_FALSE(many);
  ASSERT_TRUE(turnUntil(loop, [&] { return one && many; }));
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->mount, DriveSpace::measure(dir.path(), talvo_relay::realFileIo())->mount);
  EXPECT_EQ(many->size(), DriveSpace::measureAll(talvo_relay::realFileIo()).size());
  // The time limit was let go with the answer.
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(DriveMeasurer, AHungVolumeRunsOutOfTimeAndItsLateAnswerIsDropped) {
  ManualLoop loop;
  talvo_test::HungDrive hung;
  DriveMeasurer measures(loop);
  measures.measureWith(hung.one({"/mnt/net", 100, 50}), hung.all({"/mnt/net", 100, 50}));
  int calls = 0;
  std::optional<std::optional<DriveSpace>> one;
  std::optional<std::vector<DriveSpace>> many;
  loop.run([&] {
    measures.of("/mnt/net/relay", [&](std::optional<DriveSpace> d) { ++calls, one = std::move(d); });
    measures.all([&](std::vector<DriveSpace> v) { ++calls, many = std::move(v); });
  });
  ASSERT_TRUE(turnUntil(loop, [&] { return hung.entered() == 1; }));
  // The loop is free while the read hangs: it turns, and time passes.
  loop.advance(DriveMeasurer::kTimeLimitMs - 1);
  EXPECT_EQ(calls, 0);
  loop.advance(1);
  ASSERT_EQ(calls, 2);
  EXPECT_EQ(*one, std::nullopt);
  EXPECT_TRUE(many->empty());
  // The mount comes back: the answers arrive too late and change nothing.
  hung.release();
  ASSERT_TRUE(turnUntil(loop, [&] { return hung.entered() == 2; }));
  ASSERT_TRUE(talvo_test::measuresSettled(loop));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*one, std::nullopt);
}

TEST(DriveMeasurer, GoingNeverWaitsForAHungMeasure) {
  ManualLoop loop;
  talvo_test::HungDrive hung;
  bool called = false;
  {
    DriveMeasurer measures(loop);
    measures.measureWith(hung.one({"/mnt/net", 100, 50}), hung.all({}));
    loop.run([&] { measures.of("/mnt/net", [&](auto) { called = true; }); });
    ASSERT_TRUE(turnUntil(loop, [&] { return hung.entered() == 1; }));
  }
  hung.release();
  ASSERT_TRUE(talvo_test::measuresSettled(loop));
  loop.advance(DriveMeasurer::kTimeLimitMs);
  EXPECT_FALSE(called);
}

TEST(DriveMeasurer, MeasuresQueuedBehindAHungOneAreBoundedAndFailAtOnce) {
  ManualLoop loop;
  talvo_test::HungDrive hung;
  DriveMeasurer measures(loop);
  measures.measureWith(hung.one({"/mnt/net", 100, 50}), hung.all({}));
  int answered = 0;
  int empty = 0;
  loop.run([&] {
    for (int i = 0; i < DriveMeasurer::kMaxWaiting + 3; ++i) {
      measures.of("/mnt/net", [&](std::optional<DriveSpace> d) { ++answered, empty += d ? 0 : 1; });
    }
  });
  // The three over the bound fail on the next turn, before any time limit.
  ASSERT_TRUE(turnUntil(loop, [&] { return answered == 3; }));
  EXPECT_EQ(empty, 3);
  hung.release();
  ASSERT_TRUE(turnUntil(loop, [&] { return answered == DriveMeasurer::kMaxWaiting + 3; }));
  EXPECT_EQ(empty, 3);
}

}  // namespace
}  // namespace talvo_relay
