#pragma once
// The stepped slider as a widget: a track, the fill up to the thumb, and the
// thumb. A press or drag picks the step under the pointer; the arrow keys
// step by one. It keeps only the step it shows; its owner answers a change.

#include <QWidget>
#include <functional>
#include <optional>

#include "orvane_relay/host_model/limit_editors.h"

namespace orvane_relay {

class StepSliderWidget final : public QWidget {
 public:
  explicit StepSliderWidget(host_model::StepSlider slider, QWidget* parent = nullptr);

  const host_model::StepSlider& slider() const { return _slider; }
  void setSlider(host_model::StepSlider slider);
  void setOnChanged(std::function<void(int)> onChanged) { _onChanged = std::move(onChanged); }
  void setLabel(const QString& label);
  // Moves to a step (clamped) as the arrow keys do; assistive technology
  // sets the value through this.
  void stepTo(int index);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void pickAt(double x);
  void change(int index);

  host_model::StepSlider _slider;
  std::function<void(int)> _onChanged;
  std::optional<int> _dragFrom;  // the step a press started from
};

}  // namespace orvane_relay
