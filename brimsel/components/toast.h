#pragma once
// Short notices over a window. A BrimselToastProvider sits above a window's
// screens and holds the toast host, a child overlay that ignores the mouse;
// screens reach it through BrimselToast::of.

#include <QString>
#include <QWidget>
#include <chrono>
#include <deque>

#include "brimsel/motion/motion_value.h"
#include "brimsel/tokens/brimsel_theme.h"

class QLabel;

namespace brimsel {

class BrimselToastHost : public Styled<QWidget> {
  Q_OBJECT
 public:
  static constexpr std::size_t kMaxNotices = 3;
  static constexpr std::chrono::milliseconds kDefaultShown{4000};

  explicit BrimselToastHost(QWidget* parent = nullptr);
  ~BrimselToastHost() override;

  // Shows one short text notice; the oldest goes when more than three stand.
  void showNotice(const QString& text, std::chrono::milliseconds shown = kDefaultShown);
  QStringList notices() const;
  // Lets every notice go at once (tests, a window that hides).
  void clear();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // The notices' text takes the colour of the set it stands in now: a
  // scheme that turns dark under a shown notice turns its text too.
  void applyLook() override;

 private:
  struct Notice;
  void styleLabel(QLabel* label);
  void dismiss(Notice* notice);
  void relayout();

  std::deque<Notice*> _notices;
};

class BrimselToastProvider : public QWidget {
 public:
  explicit BrimselToastProvider(QWidget* parent = nullptr);
  // The screens below the notices.
  void setChild(QWidget* child);
  BrimselToastHost* host() const { return _host; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QWidget* _child = nullptr;
  BrimselToastHost* _host = nullptr;
};

struct BrimselToast {
  // The host of the nearest provider at or above `widget`; raises
  // std::logic_error when there is none.
  static BrimselToastHost& of(const QWidget* widget);
};

}  // namespace brimsel
