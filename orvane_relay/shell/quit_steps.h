#pragma once
// The quit path as a list of steps: each runs after the one before has
// finished (a step may finish later, by calling `next`). A step that throws
// is logged as one "relay: " line and the next still runs, so a broken tray
// or relay never keeps the lock held or the process from exiting.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane_relay {

struct QuitStep {
  std::string name;
  // Must call `next` once when done, unless it throws.
  std::function<void(std::function<void()> next)> run;
};

// Runs the steps in order, then `last`.
void runQuitSteps(std::vector<QuitStep> steps, std::function<void()> last);

}  // namespace orvane_relay
