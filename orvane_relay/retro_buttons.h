#pragma once
// The screens' round icon button and the bevel look's buttons: the retro
// button with its raised and pressed frames, the send button made of it,
// and the dial-up tool. IconTap turns into one of the bevel look's buttons
// when the stylesheets switch that look on.

#include <QMarginsF>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "brimsel/components/pressable.h"
#include "brimsel/motion/motion_value.h"
#include "orvane_icons/phosphor_icon.h"
#include "orvane_relay/window_model/look_rules.h"

namespace brimsel {
class BrimselFocusRing;
}

namespace orvane_relay {

// A marker: the icon buttons below one show as retro buttons in the bevel
// look. Nothing in this program places one.
class RetroIcons final : public QWidget {
 public:
  explicit RetroIcons(QWidget* child, QWidget* parent = nullptr);
  static bool of(const QWidget* widget);
};

struct RetroButtonConfig {
  std::function<void()> onTap = {};  // none: disabled
  std::function<void()> onLongPress = {};
  QString label = {};
  const orvane_icons::PhosphorIcon* icon = nullptr;
  QWidget* child = nullptr;  // replaces icon and label
  std::optional<QString> semanticLabel = {};  // default: the label
  bool isDefault = false;                // an extra dark frame
  double height = 40;
  double minWidth = 0;
  QMarginsF padding = {};
  bool selected = false;  // shown pressed, announced as toggled
  bool bold = false;
};

class RetroButton : public brimsel::BrimselPressable {
 public:
  static constexpr double kIconSize = 18;
  static constexpr double kGap = 6;
  static constexpr double kTextSize = 15;
  static constexpr double kTouch = 48;

  explicit RetroButton(RetroButtonConfig config, QWidget* parent = nullptr);

  RetroButtonLook look() const;
  // The frame's box, centred in the widget (the touch area may be larger);
  // it includes the default button's outer frame.
  QRectF frameBox() const;
  const RetroButtonConfig& config() const { return _config; }
  brimsel::BrimselFocusRing* focusRing() const { return _ring; }
  // The label as pixel emoji spans, while that look is on and it holds any.
  QWidget* emojiLabel() const { return _emoji; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void applyLook() override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  double ring() const;
  QSizeF contentSize() const;
  double naturalWidth() const;
  double labelWidth(const brimsel::Tokens& t) const;
  // Where the icon and the label of a width go, shifted when down.
  QRectF contentBox() const;
  void paintButton(QPainter& p, const brimsel::PressState& s, const QRectF& box);
  void placeChild();
  void buildEmojiLabel();

  RetroButtonConfig _config;
  QWidget* _emoji = nullptr;  // the label through pixel emoji, when that look is on
  brimsel::BrimselFocusRing* _ring = nullptr;
};

// The bevel look's send button: a default retro button with a bold word.
class DialupSendButton final : public RetroButton {
 public:
  DialupSendButton(std::function<void()> onTap, const QString& word, const QString& label, QWidget* parent = nullptr);
};

struct DialupToolConfig {
  const orvane_icons::PhosphorIcon* icon = nullptr;
  QString label = {};                // for assistive technologies
  std::function<void()> onTap = {};  // none: disabled
  double iconSize = 20;
  std::optional<QColor> color = {};  // default "app-ink"
  std::optional<double> size = {};   // side of its square; default 2.75rem
};

class DialupTool final : public brimsel::BrimselPressable {
 public:
  explicit DialupTool(DialupToolConfig config, QWidget* parent = nullptr);

  DialupToolLook look() const;
  brimsel::BrimselFocusRing* focusRing() const { return _ring; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void applyLook() override;

 private:
  double side() const;
  void paintTool(QPainter& p, const brimsel::PressState& s, const QRectF& box);

  DialupToolConfig _config;
  brimsel::BrimselFocusRing* _ring = nullptr;
};

struct IconTapConfig {
  const orvane_icons::PhosphorIcon* icon = nullptr;
  std::string label = {};            // a word-lookup key, also the accessible name
  std::function<void()> onTap = {};  // none: disabled
  double iconSize = 24;
  std::optional<QColor> color = {};
  bool send = false;           // the primary send style
  std::optional<double> size = {};  // default 2.75rem
  QString key = {};                 // the object name of the button inside
};

// The round icon button; in the bevel look, the send button, a retro button
// or a dial-up tool instead.
class IconTap final : public brimsel::Styled<QWidget> {
 public:
  explicit IconTap(IconTapConfig config, QWidget* parent = nullptr);

  IconTapKind kind() const { return _kind; }
  // The button inside, which takes presses, focus and the accessible name.
  brimsel::BrimselPressable* pressable() const { return _button; }
  const IconTapConfig& config() const { return _config; }
  // Arms the tap again (none: disabled) on the same button, so focus and
  // place stay when what it does changes.
  void setOnTap(std::function<void()> onTap);

 protected:
  // It may be made before it has a place: the look is known once it is
  // polished.
  void applyLook() override { build(); }

 private:
  void build();

  IconTapConfig _config;
  std::optional<IconTapKind> _built;
  IconTapKind _kind = IconTapKind::round;
  QPointer<brimsel::BrimselPressable> _button;
};

}  // namespace orvane_relay
