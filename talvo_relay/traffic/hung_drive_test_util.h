#pragma once
// A volume read that hangs until released, as statvfs on a hung network
// mount does; for tests of the drive measures.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "talvo_relay/base/manual_loop.h"
#include "talvo_relay/traffic/drive_space.h"

namespace talvo_test {

class HungDrive {
 public:
  // Releases what still hangs, so the measure thread is free for later tests.
  ~HungDrive() { release(); }

  // Reads that block until release(), then answer `answer`.
  talvo_relay::DriveMeasurer::MeasureOne one(talvo_relay::DriveSpace answer) const {
    return [s = _s, answer](const std::filesystem::path&) {
      s->hang();
      return std::optional<talvo_relay::DriveSpace>(answer);
    };
  }
  talvo_relay::DriveMeasurer::MeasureAll all(talvo_relay::DriveSpace answer) const {
    return [s = _s, answer] {
      s->hang();
      return std::vector<talvo_relay::DriveSpace>{answer};
    };
  }

  void release() {
    {
      std::lock_guard lock(_s->mutex);
      _s->released = true;
    }
    _s->wake.notify_all();
  }
  int entered() const {
    std::lock_guard lock(_s->mutex);
    return _s->entered;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    int entered = 0;
    void hang() {
      std::unique_lock lock(mutex);
      ++entered;
      wake.wait(lock, [this] { return released; });
    }
  };
  std::shared_ptr<State> _s = std::make_shared<State>();
};

// Waits until every drive measure asked before this call has ended and its
// answer, kept or dropped, has been handled on `loop`. Measures run one at a
// time on one thread and post back in order, so the answer to a fresh measure
// comes after all of theirs. False when that took longer than the ceiling.
inline bool measuresSettled(talvo_relay::ManualLoop& loop) {
  talvo_relay::DriveMeasurer probe(loop);
  probe.measureWith([](const std::filesystem::path&) { return std::optional<talvo_relay::DriveSpace>(); },
                 [] { return std::vector<talvo_relay::DriveSpace>(); });
  bool answered = false;
  loop.run([&] { probe.of("/", [&](std::optional<talvo_relay::DriveSpace>) { answered = true; }); });
  return loop.waitUntil([&] { return answered; });
}

}  // namespace talvo_test
