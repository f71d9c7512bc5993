#pragma once
// Drawing icons: the painter that fills an icon's tone and main paths, and
// AppIcon, the widget every screen uses for one icon. The token "app-icons"
// set to "pixel" swaps in the pixel form where one exists.

#include <QColor>
#include <QPainter>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "orvane_icons/lucide_icon.h"

namespace orvane_icons {

inline constexpr double kToneAlpha = 0.2;

struct DrawnIconPainter {
  std::vector<std::string> tonePaths;
  std::vector<std::string> mainPaths;
  bool pixel = false;
  std::optional<double> toneAlpha;  // 0.33 when absent
  QColor color;
  double stroke = 2;  // no icon here has a stroked layer, so nothing uses it yet
  double viewBox = 256;

  void paint(QPainter& painter, QSizeF size) const;
  bool shouldRepaint(const DrawnIconPainter& old) const { return !(*this == old); }
  bool operator==(const DrawnIconPainter&) const = default;
};

// The painter for an icon in a given look ("pixel" or anything else).
DrawnIconPainter iconPainter(const LucideIcon& icon, const QColor& color, double stroke, bool duotone,
                             std::string_view look);

class AppIcon : public QWidget {
 public:
  AppIcon(const LucideIcon& icon, double size, QWidget* parent = nullptr);

  void setColor(std::optional<QColor> color);
  void setDuotone(bool duotone);
  void setStroke(double stroke);
  void setLabel(const QString& label);
  void setIcon(const LucideIcon& icon);

  // What this widget draws with, as it stands in the tree now.
  DrawnIconPainter painter() const;
  bool mirrored() const;

  QSize sizeHint() const override;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  const LucideIcon* _icon;
  double _size;
  double _stroke = 2;
  std::optional<QColor> _color;
  bool _duotone = true;
};

// The default icon colour at a place: the widget's text colour.
QColor inkAt(const QWidget* widget);

}  // namespace orvane_icons
