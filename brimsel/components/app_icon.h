#pragma once
// AppIcon, the widget every screen uses for one icon. The token "app-icons"
// set to "pixel" swaps in the pixel form where one exists.

#include <QColor>
#include <QWidget>
#include <optional>

#include "brimsel/tokens/brimsel_theme.h"
#include "orvane_icons/icon_painter.h"
#include "orvane_icons/phosphor_icon.h"

namespace brimsel {

class AppIcon : public Styled<QWidget> {
 public:
  AppIcon(const orvane_icons::PhosphorIcon& icon, double size, QWidget* parent = nullptr);

  void setColor(std::optional<QColor> color);
  void setDuotone(bool duotone);
  void setStroke(double stroke);
  void setLabel(const QString& label);
  void setIcon(const orvane_icons::PhosphorIcon& icon);

  // What this widget draws with, as it stands in the tree now.
  orvane_icons::DrawnIconPainter painter() const;
  bool mirrored() const;

  QSize sizeHint() const override;

 protected:
  void applyLook() override;
  void paintEvent(QPaintEvent* e) override;

 private:
  const orvane_icons::PhosphorIcon* _icon;
  double _size;
  double _stroke = 2;
  std::optional<QColor> _color;
  bool _duotone = true;
};

// The default icon colour at a place: the widget's text colour.
QColor inkAt(const QWidget* widget);

}  // namespace brimsel
