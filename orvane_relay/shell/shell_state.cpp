/*
 * Derives the one state the shell shows and gives each state an identifier and display words.
 * shellStateOf() tests its conditions in order of rank, so moving a line changes which state wins.
 */
#include "orvane_relay/shell/shell_state.h"

namespace orvane_relay {

using talvo_messaging::HostState;
using talvo_messaging::RelaySide;

const char* nameOf(ShellState state) {
  switch (state) {
    case ShellState::running:
      return "running";
    case ShellState::starting:
      return "starting";
    case ShellState::paused:
      return "paused";
    case ShellState::inOrvane:
      return "inOrvane";
    case ShellState::nowhere:
      return "nowhere";
    case ShellState::failed:
      return "failed";
    case ShellState::locked:
      return "locked";
    case ShellState::unreachable:
      return "unreachable";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new state is left out.
  return "nowhere";
}

const char* stateWords(ShellState state) {
  switch (state) {
    case ShellState::running:
      return "Running";
    case ShellState::starting:
      return "Starting\u2026";
    case ShellState::paused:
      return "Paused";
    case ShellState::inOrvane:
      return "Running in the Orvane app";
    case ShellState::nowhere:
      return "Not running";
    case ShellState::failed:
      return "Couldn't start";
    case ShellState::locked:
      return "Letting nobody in";
    case ShellState::unreachable:
      return "Nobody can reach it";
  }
  return "Not running";
}

ShellState shellStateOf(HostState host, bool busy, RelaySide home, std::optional<RelaySide> runner, bool setUp,
                        bool admits, bool reachable) {
  if (host == HostState::up) {
    // Admission is tested before reach, so a relay that fails both shows as locked.
    return !admits ? ShellState::locked : reachable ? ShellState::running : ShellState::unreachable;
  }
  if (host == HostState::starting || busy) return ShellState::starting;
  if (host == HostState::failed) return ShellState::failed;
  // This outranks the runner: home window, set up and runner app gives paused, and the same with
  // setUp false gives inOrvane.
  if (home == RelaySide::window && setUp) return ShellState::paused;
  if (runner == RelaySide::app) return ShellState::inOrvane;
  return ShellState::nowhere;
}

}  // namespace orvane_relay
