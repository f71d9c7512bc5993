#pragma once
// A row of equal segments with one sliding thumb under the selected one.
// Controlled: choosing reports the option's value and the thumb moves once
// the owner passes it back. Arrow keys move focus and choose (wrapping);
// only the selected segment is in the Tab order (roving focus).

#include <QString>
#include <functional>
#include <vector>

#include "brimsel/components/effects.h"
#include "brimsel/components/focus_ring.h"
#include "brimsel/components/pressable.h"
#include "brimsel/motion/color_tween.h"

namespace brimsel {

struct BrimselSegmentedOption {
  QString value;
  QString label;
};

enum class BrimselSegmentedSize { sm, md, lg };

class BrimselSegmentedControl : public Styled<QWidget> {
  Q_OBJECT
 public:
  explicit BrimselSegmentedControl(QWidget* parent = nullptr);
  ~BrimselSegmentedControl() override;

  void setOptions(std::vector<BrimselSegmentedOption> options);
  void setSelected(const QString& selected);
  void setOnChanged(std::function<void(const QString&)> onChanged);
  void setSize(BrimselSegmentedSize size);
  void setExpand(bool expand);
  void setSpring(Spring spring);
  void setSemanticLabel(const QString& label);

  const QString& selected() const { return _selected; }
  const QString& semanticLabel() const { return _label; }
  // The segments (focus nodes), in option order.
  const std::vector<BrimselPressable*>& segments() const { return _nodes; }
  // The thumb's progress and its place in option units (-1: no thumb).
  MotionValue& move() { return _move; }
  double position() const { return _from + (_to - _from) * _move.value(); }
  int thumbIndex() const { return _thumb; }
  int selectedIndex() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  void applyLook() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Step {
    int padding;
    const char* text;
    const char* name;
  };
  Step step() const;
  double segmentHeight() const;
  double inset() const;
  void select(int index);
  bool onKey(int index, QKeyEvent* event);
  void syncNodes();
  void syncThumb();
  void reconfigure();
  void layoutSegments();
  void paintSegment(int index, QPainter& p, const PressState& state, const QRectF& box);
  QRectF labelBox(int index, const QRectF& box) const;

  std::vector<BrimselSegmentedOption> _options;
  QString _selected;
  std::function<void(const QString&)> _onChanged;
  BrimselSegmentedSize _size = BrimselSegmentedSize::sm;
  bool _expand = false;
  Spring _spring = Spring::snappy;
  QString _label;

  std::vector<BrimselPressable*> _nodes;
  std::vector<BrimselFocusRing*> _rings;
  std::vector<ColorTween*> _colors;
  MotionValue _move{1};
  double _from = 0, _to = 0;
  int _thumb = -1;
  BrimselInsetShadows _inset;
};

}  // namespace brimsel
