#pragma once
// Where the kit's motion takes its time from. Animated values, frame loops
// and the kit's delays (long press, notices, tips) read motionNow() and wake
// through a MotionTimer, which is a plain QTimer on the real clock. A test
// that installs a TestClock owns time instead: nothing moves until it calls
// advance(), which runs every wake-up that falls due, in order.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <vector>

namespace brimsel {

class TestClock;

// Monotonic time: the real clock's, or the installed test clock's.
std::chrono::nanoseconds motionNow();

class MotionTimer : public QObject {
  Q_OBJECT
 public:
  explicit MotionTimer(QObject* parent = nullptr);
  ~MotionTimer() override;

  void setInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds interval() const { return _interval; }
  void setSingleShot(bool singleShot) { _singleShot = singleShot; }
  void setTimerType(Qt::TimerType type) { _timer.setTimerType(type); }
  void start();
  void start(std::chrono::milliseconds interval);
  void stop();
  bool isActive() const;

 signals:
  void timeout();

 private:
  friend class TestClock;
  QTimer _timer;
  std::chrono::milliseconds _interval{0};
  bool _singleShot = false;
  TestClock* _on = nullptr;  // the test clock it waits on, if any
  std::chrono::nanoseconds _due{0};
};

// Installs itself for its lifetime (restoring the one before it on the way
// out). Timers started while it is installed wait on it.
class TestClock {
 public:
  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  std::chrono::nanoseconds now() const { return _now; }
  // Moves time on by `step`, firing each timer as its moment comes: a
  // repeating frame timer fires once per interval on the way.
  void advance(std::chrono::milliseconds step);
  // Timers waiting for a wake-up: none means nothing asks for frames.
  std::size_t waiting() const { return _timers.size(); }

 private:
  friend class MotionTimer;
  void arm(MotionTimer* timer);
  void disarm(MotionTimer* timer);

  TestClock* _previous;
  std::chrono::nanoseconds _now{0};
  std::vector<MotionTimer*> _timers;
};

}  // namespace brimsel
