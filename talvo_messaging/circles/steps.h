#pragma once
// Asynchronous steps run one after another (each starts when the one before
// has answered), with the sum of what they answer: how many relays were
// offered, accepted or granted again.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace talvo_messaging {

using CountedStep = std::function<void(std::function<void(int made)>)>;

inline void runCounted(std::shared_ptr<std::vector<CountedStep>> steps, std::function<void(int count)> done,
                       std::size_t at = 0, int count = 0) {
  if (at >= steps->size()) return done(count);
  (*steps)[at]([steps, at, count, done = std::move(done)](int made) mutable {
    runCounted(steps, std::move(done), at + 1, count + made);
  });
}

}  // namespace talvo_messaging
