#pragma once
// Test-only: the relay lock held the way another program holds it, and the
// names the relay host's tests share.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/util/temp_dir_test_util.h"

namespace talvo_test {

// flock on an open file of its own: to this process's handover and host it
// looks like another program (the messaging app) holding the relay.
class OtherProgramLock {
 public:
  explicit OtherProgramLock(const std::filesystem::path& lock) {
    std::filesystem::create_directories(lock.parent_path());
    _fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(_fd, 0);
    EXPECT_EQ(::flock(_fd, LOCK_EX | LOCK_NB), 0);
  }
  ~OtherProgramLock() { ::close(_fd); }
  OtherProgramLock(const OtherProgramLock&) = delete;
  OtherProgramLock& operator=(const OtherProgramLock&) = delete;

 private:
  int _fd;
};

}  // namespace talvo_test

namespace talvo_messaging::relay_host_tests {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using talvo_test::readText;
using talvo_test::writeText;
}  // namespace talvo_messaging::relay_host_tests
