#pragma once
// The token sets of the widget tree. Qt widgets inherit nothing, so a theme
// (at the top of the window) and scopes (below it) hold their sets, a widget
// finds its set by walking up to the nearest of them, and a new set reaches
// the descendants as a TokensChangedEvent.

#include <QEvent>
#include <QMetaObject>
#include <QWidget>
#include <memory>
#include <optional>

#include "brimsel/core/tokens.h"

namespace brimsel {

// Sent to every widget below a theme or scope whose set was replaced.
class TokensChangedEvent : public QEvent {
 public:
  static QEvent::Type type();
  TokensChangedEvent() : QEvent(type()) {}
};

// Whether the token set around a widget may differ after `e`: a new set sent
// down, a new parent, or the polish before the widget first shows. Styled
// re-applies a widget's look on these.
bool tokensMayHaveChanged(const QEvent* e);

// The widget's token set, or null while no theme is above it.
std::shared_ptr<const Tokens> tokensAt(const QWidget* w);

// A kit widget whose look comes from the tokens around it. It re-applies the
// look before handling each event after which the set may differ, so a widget
// says how it looks and not when. A widget made and polished away from any
// theme, and placed under one with an ancestor (which alone hears of its new
// parent), takes the set it finds when it shows; a set sent down later
// reaches it as it reaches every widget below the theme.
template <class Base>
class Styled : public Base {
 public:
  using Base::Base;

 protected:
  // Reads the current set (null while no theme is above) into the widget.
  // An override below another styled widget calls that widget's after its own.
  virtual void applyLook() = 0;
  // Whether applyLook() runs for the polish before the widget first shows,
  // which a child's own polish may have started.
  bool polishing() const { return _polishing; }

  bool event(QEvent* e) override {
    if (tokensMayHaveChanged(e) || (e->type() == QEvent::Show && stale())) {
      const bool outer = _polishing;
      _polishing = e->type() == QEvent::Polish;
      _applied = tokensAt(this);
      applyLook();
      _polishing = outer;
    }
    return Base::event(e);
  }

 private:
  // A set is above that the last look was not read from. Held weakly: a
  // live set is compared by address, a set let go is no longer above.
  bool stale() const {
    auto set = tokensAt(this);
    return set && _applied.lock() != set;
  }

  bool _polishing = false;
  std::weak_ptr<const Tokens> _applied;
};

// A widget that hands a token set to the widgets below it.
class TokensHolder : public QWidget {
 public:
  using QWidget::QWidget;
  virtual std::shared_ptr<const Tokens> tokens() const = 0;

 protected:
  // Places `child` as the one widget filling this one.
  void holdChild(QWidget* child);
  // Sends TokensChangedEvent to every descendant, parents before children.
  void notifyDescendants();
};

class BrimselTheme : public TokensHolder {
 public:
  BrimselTheme(std::shared_ptr<const TokenSheet> sheet, Attributes rootAttrs, BrimselTypography typography = {},
               QWidget* parent = nullptr);
  ~BrimselTheme() override;

  // The set of the nearest theme or scope at or above `widget`; of() raises
  // std::logic_error when no theme is above.
  static std::shared_ptr<const Tokens> of(const QWidget* widget);
  static std::shared_ptr<const Tokens> maybeOf(const QWidget* widget);

  std::shared_ptr<const Tokens> tokens() const override { return _set; }
  void setChild(QWidget* child) { holdChild(child); }
  void setRootAttrs(Attributes attrs);
  void setSheet(std::shared_ptr<const TokenSheet> sheet);

  // Builds a new root set when an input changed, else keeps the set (and its
  // caches). Runs on resize, screen and desktop changes.
  void rebuild();

 protected:
  bool event(QEvent* e) override;

 private:
  struct Inputs {
    const TokenSheet* sheet = nullptr;
    Attributes attrs;
    Env env;
    CssContext context;
    bool reducedMotion = false;
    BrimselTypography typography;
    bool operator==(const Inputs&) const = default;
  };
  Inputs inputs() const;
  void followWindow();

  std::shared_ptr<const TokenSheet> _sheet;
  Attributes _rootAttrs;
  BrimselTypography _typography;
  std::shared_ptr<const Tokens> _set;
  std::optional<Inputs> _key;
  QMetaObject::Connection _desktop;
  QMetaObject::Connection _screen;
  QMetaObject::Connection _window;
};

class BrimselScope : public TokensHolder {
 public:
  explicit BrimselScope(Classes classes = {}, Attributes attrs = {}, QWidget* parent = nullptr);

  std::shared_ptr<const Tokens> tokens() const override;
  void setChild(QWidget* child) { holdChild(child); }
  void setClasses(Classes classes);
  void setAttrs(Attributes attrs);

 protected:
  bool event(QEvent* e) override;

 private:
  // Builds the child set when the parent set or the scope's own key changed.
  bool refresh() const;
  // Tells the widgets below of a set they have not been told of. A set built
  // on demand (a size asked for mid-switch) must still reach them.
  void tellIfNew();

  Classes _classes;
  Attributes _attrs;
  mutable std::shared_ptr<const Tokens> _parentSet;
  mutable Classes _builtClasses;
  mutable Attributes _builtAttrs;
  mutable std::shared_ptr<const Tokens> _set;
  std::shared_ptr<const Tokens> _told;
};

}  // namespace brimsel
