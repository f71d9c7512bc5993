#pragma once
// Test-only: runs /usr/bin/python3 with a script of this folder as an
// outside peer, reads the line it prints once it is ready, and stops it (by
// its own process id) when dropped.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/util/build_paths_test_util.h"

extern char** environ;

namespace talvo_test {

class PythonPeer {
 public:
  PythonPeer(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), talvo_test::sourceDir() + "/talvo_relay/federation/" + script);
    args.insert(args.begin(), "/usr/bin/python3");
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) _pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char c;
    while (_pid != 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') _line.push_back(c);
    ::close(fds[0]);
  }
  ~PythonPeer() {
    if (_pid == 0) return;
    ::kill(_pid, SIGTERM);
    ::waitpid(_pid, nullptr, 0);
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // The first line it printed ("" when it printed none).
  const std::string& line() const { return _line; }

 private:
  pid_t _pid = 0;
  std::string _line;
};

}  // namespace talvo_test
