#pragma once
// The stepped slider as a widget: a track, the fill up to the thumb, and the
// thumb. A press or drag picks the step under the pointer; the arrow keys
// step by one. It keeps only the step it shows; its owner answers a change.

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "orvane_relay/host_model/limit_editors.h"

namespace orvane_relay {

class StepSliderWidget final : public QWidget {
 public:
  explicit StepSliderWidget(host_model::StepSlider slider, QWidget* parent = nullptr);

  const host_model::StepSlider& slider() const { return _slider; }
  void setSlider(host_model::StepSlider slider);
  void setOnChanged(std::function<void(int)> onChanged) { _onChanged = std::move(onChanged); }
  void setLabel(const QString& label);
  // What assistive technology reads as the value: a number per step, in the
  // unit the words show (the disk's in GB), and the words of the step shown
  // ("25 GB"). Without numbers the value is the step's index.
  void setValues(std::vector<double> values) { _values = std::move(values); }
  const std::vector<double>& values() const { return _values; }
  void setValueText(const QString& words);
  const QString& valueText() const { return _valueText; }
  // The step whose number is nearest `v` on the side it moves to from the
  // step shown (a value between two steps moves one step, never none).
  int stepForValue(double v) const;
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
  std::vector<double> _values;
  QString _valueText;
};

}  // namespace orvane_relay
