#pragma once
// The chat list's scroll pieces as rules: where an animated run is at each
// controller value, how it follows content that changes size above it, the
// batching of those corrections, and the remembered spots of chats.

#include <cstdint>
#include <optional>
#include <string>

#include "orvane_relay/window_model/lru_cache.h"

namespace orvane_relay {

enum class RunTo { newest, oldest, place };

struct ScrollExtents {
  double min = 0;
  double max = 0;
};

struct AnimatePlan {
  bool jump = false;  // close enough: jump to the target and finish at once
  RunTo kind = RunTo::newest;
};
// How an animation to `target` from `pixels` runs.
AnimatePlan planAnimate(double target, double pixels, double tolerance, std::optional<ScrollExtents> extents);

// One animated scroll toward a target; the controller runs 0 → 1.
class ChatRun {
 public:
  ChatRun(RunTo kind, double start, double target) : _kind(kind), _start(start), _target(target) {}

  // The current maximum extent for a run to the oldest end (which moves),
  // else the target.
  double goal(double maxExtent) const;
  double positionAt(double v, double maxExtent) const;
  double velocityAt(double controllerVelocity, double maxExtent) const;
  // Each tick: remember v and answer where to move.
  double tick(double v, double maxExtent);
  // The content before the viewport changed by c while at `pixels`.
  void correct(double c, double pixels);

  RunTo kind() const { return _kind; }
  double start() const { return _start; }
  double target() const { return _target; }
  double u() const { return _u; }
  double last() const { return _last; }

 private:
  RunTo _kind;
  double _start;
  double _target;
  double _u = 0;
  double _last = 0;
};

// Corrections within one frame, summed; one after-frame step reports them.
class CorrectionSum {
 public:
  // True when the caller must schedule the after-frame step.
  bool add(double c);
  // The step: the sum so far, cleared, and the schedule flag down.
  double take();
  bool scheduled() const { return _scheduled; }

 private:
  double _sum = 0;
  bool _scheduled = false;
};

struct ScrollSpot {
  std::optional<std::string> fit;
  std::optional<std::int64_t> held;
  double offset = 0;
  std::optional<std::string> seen;
  friend bool operator==(const ScrollSpot&, const ScrollSpot&) = default;
};

// The remembered spots of chats, process-wide; the least recently used
// drop out past the bound.
class ScrollMemory {
 public:
  static constexpr std::size_t kMost = 1000;

  static ScrollMemory& instance();
  static const ScrollSpot* of(const std::string& key) { return instance()._spots.get(key); }
  static void keep(const std::string& key, ScrollSpot spot) { instance()._spots.put(key, std::move(spot)); }
  // Where a chat's list starts: its remembered offset, or 0.
  static double initialOffset(const std::string& key);
  std::size_t size() const { return _spots.size(); }
  void clear() { _spots.clear(); }

 private:
  ScrollMemory() : _spots(kMost) {}
  LruCache<std::string, ScrollSpot> _spots;
};

}  // namespace orvane_relay
