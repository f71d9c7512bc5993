#pragma once
// The bevel look's frame on screen: the painter fills the rectangles of
// bevelRects without anti-aliasing, and Bevel puts a child inside a frame.

#include <QWidget>
#include <optional>

#include "orvane_relay/window_model/bevel.h"
#include "orvane_relay/window_model/looks.h"

class QPainter;

namespace orvane_relay {

// A frame tone's colour in a palette.
QColor bevelToneColor(const DialupColors& palette, BevelTone tone, const QColor& fill);

// Paints a frame filling `box`; the fill defaults to the palette's chrome.
void paintBevel(QPainter& p, const DialupColors& palette, BevelStyle style, std::optional<QColor> fill, double ring,
                int rings, const QRectF& box);

// The ring width at a place: by its window's pixel ratio.
double ringAt(const QWidget* widget);

class Bevel final : public QWidget {
 public:
  Bevel(BevelStyle style, int rings, double padding, QWidget* child, BevelKind kind = BevelKind::panel,
        std::optional<QColor> fill = std::nullopt, QWidget* parent = nullptr);
  BevelStyle style() const { return _style; }
  void setStyle(BevelStyle style);
  BevelKind kind() const { return _kind; }
  // The ring width here: by the screen's pixel ratio.
  double ring() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void pad();
  BevelStyle _style;
  int _rings;
  double _padding;
  BevelKind _kind;
  std::optional<QColor> _fill;
};

}  // namespace orvane_relay
