#pragma once
// A chat list's scroll position on a Qt scroll area's vertical bar: it
// starts at the chat's remembered spot, keeps a running scroll animation on
// target while the content above the viewport changes size, reports the
// corrections of one turn together, and keeps its spot when it goes. The
// rules are window_model/chat_scroll's.

#include <QAbstractScrollArea>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brimsel/core/css_values.h"
#include "brimsel/motion/motion_value.h"
#include "orvane_relay/window_model/chat_scroll.h"

namespace orvane_relay {

class ChatScrollPosition : public QObject {
  Q_OBJECT
 public:
  // Distances closer than this count as arrived.
  static constexpr double kTolerance = 1e-3;

  ChatScrollPosition(QAbstractScrollArea* area, std::string key);
  // Keeps the spot it ends at for the chat's next list.
  ~ChatScrollPosition() override;

  double pixels() const { return _pixels; }
  bool hasPixels() const { return _hasPixels; }
  std::optional<ScrollExtents> extents() const;
  const std::string& key() const { return _key; }

  // The content before the viewport changed size by `c` (logical pixels):
  // the view moves with it, a running run follows, and one report goes out
  // on the next turn for all the corrections of this one.
  void correctBy(double c);
  // Scrolls to `target`: at once when already there, else a run along
  // `curve`; `done` runs when the run is over (completed or stopped).
  void animateTo(double target, std::chrono::milliseconds duration, const brimsel::CssCurve& curve,
                 std::function<void()> done = {});
  // The running run, if any.
  const ChatRun* run() const { return _run ? &*_run : nullptr; }
  bool correctionScheduled() const { return _corrections.scheduled(); }

 signals:
  // After a turn's corrections: listeners, then the scroll report.
  void changed();
  void scrollUpdate(double pixels);
  void scrollEnd(double pixels);

 private:
  void afterFrame();
  // Moves the bar; false when it refused (the place lies past an end).
  bool moveTo(double pixels);
  void stopRun();
  double maxExtent() const;

  QPointer<QAbstractScrollArea> _area;
  std::string _key;
  double _pixels = 0;
  bool _hasPixels = false;
  bool _placing = false;  // the bar moves on our word, not the user's
  bool _disposed = false;
  CorrectionSum _corrections;
  std::optional<ChatRun> _run;
  brimsel::MotionValue _controller{0};
  std::function<void()> _done;
};

}  // namespace orvane_relay
