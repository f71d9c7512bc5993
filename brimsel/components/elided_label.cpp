/*
 * Keeps the whole string in _full and treats the text QLabel draws as derived from it.
 * Construction, setFullText(), resizes and font changes all end in fit(), which cuts _full to the
 * contents width in the current font.
 */
#include "brimsel/components/elided_label.h"

#include <QEvent>
#include <QFontMetrics>

namespace brimsel {

ElidedLabel::ElidedLabel(QString text, QWidget* parent) : QLabel(parent), _full(std::move(text)) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setAccessibleName(_full);
  fit();
}

void ElidedLabel::setFullText(const QString& text) {
  if (text == _full) return;
  _full = text;
  setAccessibleName(_full);
  updateGeometry();
  fit();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics m(font());
  const QMargins c = contentsMargins();
  // Measures _full rather than text(), so a cut label still asks for its full width and can grow
  // back. The extra pixel leaves slack for rounding.
  return QSize(m.horizontalAdvance(_full) + c.left() + c.right() + 1, QLabel::sizeHint().height());
}

QSize ElidedLabel::minimumSizeHint() const {
  // Room for the ellipsis alone.
  const QFontMetrics m(font());
  const QMargins c = contentsMargins();
  return QSize(m.horizontalAdvance(QChar(0x2026)) + c.left() + c.right(), QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  fit();
}

void ElidedLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange) {
    updateGeometry();
    fit();
  }
}

void ElidedLabel::fit() {
  const QString shown = QFontMetrics(font()).elidedText(_full, Qt::ElideRight, contentsRect().width());
  // Skipping an equal text spares the relayout that setText() can cause.
  if (shown != text()) setText(shown);
  setToolTip(shown != _full ? _full : QString());
}

}  // namespace brimsel
