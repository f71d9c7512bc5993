/*
 * Draws a stepped slider and lets mouse, keyboard and assistive technology move it, with
 * StepSlider holding the index and doing the geometry. Keys and the accessible interface go
 * through change(), which repaints, sends an accessibility event and calls _onChanged at once. A
 * mouse drag moves the index through pickAt() instead and calls _onChanged at most once, on
 * release. SliderAccessible keeps no state of its own and reads the widget's words and numbers on
 * each call.
 */
#include "orvane_relay/step_slider_widget.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <algorithm>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "brimsel/components/effects.h"
#include "brimsel/core/token_names.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/text_style.h"

namespace orvane_relay {

using host_model::StepSlider;

namespace {

// A slider to assistive technology: the number of its step in the unit its
// words show (else the step's index), and the step's words as the value
// text.
class SliderAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit SliderAccessible(StepSliderWidget* w) : QAccessibleWidget(w, QAccessible::Slider) {}

  StepSliderWidget* slider() const { return static_cast<StepSliderWidget*>(widget()); }

  // The cast to the value interface comes before the conversion to void*, because with two base
  // classes that base may sit at another address than the object.
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) {
      const QString& words = slider()->valueText();
      return words.isEmpty() ? QString::number(slider()->slider().index) : words;
    }
    return QAccessibleWidget::text(t);
  }

  // Numbers count only when there is one for each step; otherwise the value, its range and its
  // step size all fall back to indexes. The test for empty also guards front() and back().
  bool numbered() const {
    return !slider()->values().empty() && int(slider()->values().size()) == slider()->slider().count;
  }
  QVariant currentValue() const override {
    if (!numbered()) return slider()->slider().index;
    return slider()->values().at(std::size_t(std::max(slider()->slider().index, 0)));
  }
  void setCurrentValue(const QVariant& value) override {
    slider()->stepTo(numbered() ? slider()->stepForValue(value.toDouble()) : value.toInt());
  }
  QVariant maximumValue() const override {
    return numbered() ? QVariant(slider()->values().back()) : QVariant(std::max(slider()->slider().count - 1, 0));
  }
  QVariant minimumValue() const override { return numbered() ? QVariant(slider()->values().front()) : QVariant(0); }
  // The smallest gap between two steps' numbers.
  QVariant minimumStepSize() const override {
    if (!numbered()) return 1;
    const auto& v = slider()->values();
    double least = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const double gap = v[i] - v[i - 1];
      // Repeated or falling numbers are skipped: 1, 2, 2, 5 has gaps 1, 0 and 3 and gives 1. With
      // no rising gap the answer is 1.0.
      if (gap > 0 && (least == 0 || gap < least)) least = gap;
    }
    return least == 0 ? 1.0 : least;
  }
};

// Qt offers the factory other objects too; nullptr leaves those to other factories.
QAccessibleInterface* sliderFactory(const QString&, QObject* object) {
  if (auto* w = dynamic_cast<StepSliderWidget*>(object)) return new SliderAccessible(w);
  return nullptr;
}

}  // namespace

StepSliderWidget::StepSliderWidget(StepSlider slider, QWidget* parent) : QWidget(parent), _slider(slider) {
  // A function-local static installs the factory once, however many sliders are made.
  static const bool installed = [] {
    QAccessible::installFactory(sliderFactory);
    return true;
  }();
  (void)installed;
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

void StepSliderWidget::setSlider(StepSlider slider) {
  _slider = slider;
  update();
}

void StepSliderWidget::setLabel(const QString& label) { setAccessibleName(label); }

QSize StepSliderWidget::sizeHint() const { return {200, int(StepSlider::kHeight)}; }
QSize StepSliderWidget::minimumSizeHint() const { return {int(StepSlider::kThumb) * 2, int(StepSlider::kHeight)}; }

void StepSliderWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // These colours serve when no tokens are found for the widget; the thumb then has no shadow.
  QColor track(0xdd, 0xdd, 0xdd), fill(0x22, 0x22, 0x22), thumb(Qt::white), focus(0x22, 0x22, 0x22);
  std::vector<brimsel::BoxShadow> shadows;
  auto t = brimsel::tokensAt(this);
  if (t) {
    track = brimsel::toQColor(t->color(brimsel::token::appPaper3));
    fill = brimsel::toQColor(t->color(brimsel::token::appInk));
    thumb = brimsel::toQColor(t->color(brimsel::token::appPaper));
    focus = brimsel::toQColor(t->color(brimsel::token::focusRing));
    shadows = brimsel::outer(brimsel::evalShadows(StepSlider::kThumbShadow, t->cssContext()));
  }
  const double w = width();
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const double mid = height() / 2.0;
  const QRectF bar(0, mid - StepSlider::kTrack / 2, w, StepSlider::kTrack);
  p.setPen(Qt::NoPen);
  p.setBrush(track);
  p.drawRoundedRect(bar, StepSlider::kTrack / 2, StepSlider::kTrack / 2);
  const double fillW = _slider.fillWidth(w);
  QRectF filled = bar;
  filled.setWidth(fillW);
  if (rtl) filled.moveRight(w);
  p.setBrush(fill);
  p.drawRoundedRect(filled, StepSlider::kTrack / 2, StepSlider::kTrack / 2);
  double at = _slider.thumbAt(w);
  // Mirrors the thumb's left edge: at width 200, a 22 pixel thumb at 50 moves to 200 - 50 - 22 =
  // 128.
  if (rtl) at = w - at - StepSlider::kThumb;
  const QRectF knob(at, mid - StepSlider::kThumb / 2, StepSlider::kThumb, StepSlider::kThumb);
  brimsel::paintBoxShadows(p, knob, StepSlider::kThumb / 2, shadows);
  // The border lies inside the thumb's 22 pixels.
  const double b = StepSlider::kThumbBorder;
  p.setPen(QPen(fill, b));
  p.setBrush(thumb);
  // A pen stroke is centred on its path, so an inset of half the border keeps it inside.
  p.drawEllipse(knob.adjusted(b / 2, b / 2, -b / 2, -b / 2));
  if (hasFocus()) {
    p.setPen(QPen(focus, 2));
    p.setBrush(Qt::NoBrush);
    // The path lies 3 pixels out and the pen is 2 wide, so the ring covers 2 to 4 pixels outside
    // the thumb.
    p.drawEllipse(knob.adjusted(-3, -3, 3, 3));
  }
}

void StepSliderWidget::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  // Kept before pickAt() moves the index, so that the release can tell whether the step changed.
  _dragFrom = _slider.index;
  pickAt(e->position().x());
}

void StepSliderWidget::mouseMoveEvent(QMouseEvent* e) {
  if (_dragFrom && (e->buttons() & Qt::LeftButton)) pickAt(e->position().x());
}

void StepSliderWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !_dragFrom) return QWidget::mouseReleaseEvent(e);
  // The owner redraws on a change, which would end a drag: it hears the
  // step where the pointer lets go.
  const int from = *_dragFrom;
  _dragFrom.reset();
  // A drag from step 2 to 5 and back to 2 reports nothing.
  if (_slider.index != from && _onChanged) _onChanged(_slider.index);
}

void StepSliderWidget::keyPressEvent(QKeyEvent* e) {
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  switch (e->key()) {
    // Left and Right follow the layout direction, so Right lowers the step in a right-to-left
    // layout; Up and Down don't depend on it.
    case Qt::Key_Right:
      change(rtl ? _slider.decreased() : _slider.increased());
      break;
    case Qt::Key_Left:
      change(rtl ? _slider.increased() : _slider.decreased());
      break;
    case Qt::Key_Up:
      change(_slider.increased());
      break;
    case Qt::Key_Down:
      change(_slider.decreased());
      break;
    default:
      QWidget::keyPressEvent(e);
  }
}

void StepSliderWidget::pickAt(double x) {
  auto index = _slider.pick(x, width(), layoutDirection() == Qt::RightToLeft);
  if (!index) return;
  _slider.index = *index;
  update();
}

void StepSliderWidget::setValueText(const QString& words) { _valueText = words; }

// Finds the step for a number, searching from the current step towards it; the numbers must rise.
// With 1, 2, 5, 10 and the step at 5, asking for 4 gives 2 and asking for 6 gives 10. Taking the
// nearest number would leave both at 5, and a small nudge would never move the slider. Past either
// end, the end step is returned.
int StepSliderWidget::stepForValue(double v) const {
  const int n = int(_values.size());
  if (n == 0) return _slider.index;
  const int at = std::clamp(_slider.index, 0, n - 1);
  if (v < _values[at]) {
    for (int i = at - 1; i >= 0; --i) {
      if (_values[i] <= v) return i;
    }
    return 0;
  }
  if (v > _values[at]) {
    for (int i = at + 1; i < n; ++i) {
      if (_values[i] >= v) return i;
    }
    return n - 1;
  }
  return at;
}

// The inner max keeps the upper bound at 0 when there are no steps, as std::clamp needs its bounds
// in order.
void StepSliderWidget::stepTo(int index) { change(std::clamp(index, 0, std::max(_slider.count - 1, 0))); }

void StepSliderWidget::change(int index) {
  if (index == _slider.index) return;
  _slider.index = index;
  update();
  // This must stay the same test as SliderAccessible::numbered(), so that the event carries the
  // kind of value currentValue() reports.
  const bool numbered = !_values.empty() && int(_values.size()) == _slider.count;
  QAccessibleValueChangeEvent told(this, numbered ? QVariant(_values.at(std::size_t(index))) : QVariant(index));
  QAccessible::updateAccessibility(&told);
  // The owner is called last, when the index is already set and the event sent.
  if (_onChanged) _onChanged(index);
}

}  // namespace orvane_relay
