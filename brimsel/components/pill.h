/*
 * Declares a label widget that paints itself in its theme's colours, together with the lookup that
 * supplies those colours.
 */
#pragma once
// A small rounded label in one of five tones and three looks.

#include <QString>
#include <QWidget>

#include "brimsel/core/tokens.h"
#include "brimsel/tokens/brimsel_theme.h"

namespace brimsel {

enum class BrimselPillTone { neutral, accent, success, warning, danger };
enum class BrimselPillVariant { soft, solid, talvo };
enum class BrimselPillSize { sm };

// A fully transparent border means no outline is stroked; the text colour is set in each look.
struct PillColors {
  QColor border, fill, text;  // an invalid fill: none
};
// Needs only a token set and no widget, so the colours can be had without making a pill.
PillColors pillColors(const Tokens& tokens, BrimselPillTone tone, BrimselPillVariant variant);

class BrimselPill : public Styled<QWidget> {
 public:
  explicit BrimselPill(const QString& label = {}, BrimselPillTone tone = BrimselPillTone::neutral,
                       BrimselPillVariant variant = BrimselPillVariant::soft, QWidget* parent = nullptr);

  void setLabel(const QString& label);
  void setTone(BrimselPillTone tone);
  void setVariant(BrimselPillVariant variant);
  void setSize(BrimselPillSize size);
  const QString& label() const { return _label; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Remeasures as well as repaints, since the size hint is built from theme lengths.
  void applyLook() override;

 private:
  QString _label;
  BrimselPillTone _tone;
  BrimselPillVariant _variant;
  BrimselPillSize _size = BrimselPillSize::sm;
};

}  // namespace brimsel
