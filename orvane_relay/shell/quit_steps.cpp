/*
 * Walks a list of steps by index, each step's callback starting the following one and keeping the
 * shared run alive while a step is pending.
 */
#include "orvane_relay/shell/quit_steps.h"

#include <exception>

#include "talvo_relay/base/log.h"
#include "talvo_relay/base/text.h"

namespace orvane_relay {

namespace {

struct Run : std::enable_shared_from_this<Run> {
  std::vector<QuitStep> steps;
  std::function<void()> last;
  std::size_t at = 0;

  void step() {
    if (at >= steps.size()) {
      if (last) last();
      return;
    }
    const QuitStep& s = steps[at];
    auto self = shared_from_this();
    // Made anew for each step, so a repeated call from step 0 cannot skip step 1.
    auto done = std::make_shared<bool>(false);
    // Whichever comes first, the step's `next` or its failure, moves on.
    auto next = [self, done] {
      if (*done) return;
      *done = true;
      ++self->at;
      // Called directly by a step, this nests the later steps inside it, before its own return or
      // throw.
      self->step();
    };
    try {
      s.run(next);
    } catch (const std::exception& e) {
      talvo_relay::logLine("relay: " + s.name + " failed: " + talvo_relay::firstLine(e.what()));
      next();
    } catch (...) {
      talvo_relay::logLine("relay: " + s.name + " failed");
      next();
    }
  }
};

}  // namespace

void runQuitSteps(std::vector<QuitStep> steps, std::function<void()> last) {
  auto run = std::make_shared<Run>();
  run->steps = std::move(steps);
  run->last = std::move(last);
  run->step();
}

}  // namespace orvane_relay
