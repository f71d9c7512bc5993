#pragma once
// The application's one window: a theme that follows the desktop's dark
// setting, a toast host above the screens, and the relay's page drawn from
// the shell. Closing it hides it while a tray can show it again; without a
// tray the first close says that closing quits, and the next one quits.

#include <QMetaObject>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimsel/core/token_sheet.h"
#include "orvane_relay/window_model/relay_home_model.h"

class QCloseEvent;
class QMargins;
class QRect;

namespace brimsel {
class BrimselTheme;
class BrimselToastProvider;
class BrimselToastHost;
}  // namespace brimsel

namespace orvane_relay {

class RelayShell;
class RelayHomePage;

class RelayWindow final : public QWidget {
 public:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 720;
  static constexpr int kMinWidth = 480;
  static constexpr int kMinHeight = 520;
  // A title bar as tall as the taller usual ones: a guess too short puts the
  // bottom below a small screen until the real frame is known.
  static constexpr int kTitleBarGuess = 40;
  // After the first show the window manager gives the real frame: the
  // window is fitted again once, when that frame reaches past the screen.
  static constexpr int kFrameKnownMs = 300;

  RelayWindow(RelayShell& shell, std::shared_ptr<const brimsel::TokenSheet> sheet);
  ~RelayWindow() override;

  // Size, minimum size and place (the middle of the work area of the screen
  // under the pointer); once per run, before the first show.
  void place();
  // The same within a given work area: never larger than it, the frame
  // (title bar included) inside it.
  void placeIn(const QRect& area);
  struct Place {
    QPoint frameAt;  // where the frame's top-left corner goes
    QSize size;      // the window's own size, without the frame
    QSize minimum;
  };
  // Where a window with these frame margins goes in a work area.
  static Place fit(const QRect& area, const QMargins& frame);
  // Shows (a minimised window is restored first) and focuses.
  void open();
  // Redraws from the shell.
  void redraw();

  // What the page's taps call (the shell's by default).
  void setActions(HomeActions actions) { _actions = std::move(actions); }
  const HomeActions& actions() const { return _actions; }
  // Whether the desktop has a tray: without one the page offers the quit.
  void setTray(bool tray);
  // Shows a short notice; a failure to show it is logged, never thrown.
  void toast(const std::string& text);
  // A notice for the next time the window opens (once): what happened
  // before anyone could see it.
  void noticeOnOpen(std::string text) { _onOpen.push_back(std::move(text)); }
  // Fits the window into `area` again when its frame reaches past it.
  void refitInto(const QRect& area);
  // A quit asked for by the user (tray, window): with limits chosen and not
  // kept, the window asks first whether to keep them; `quit` runs once the
  // user chose (never when they stay).
  void askQuit(std::function<void()> quit);

  bool dark() const { return _dark; }
  // Follows the desktop's dark setting: the page restyles in place.
  void setDark(bool dark);
  RelayHomePage* page() const { return _page; }
  brimsel::BrimselToastHost* toastHost() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The application's palette follows the window's dark or light.
  void applyPalette();
  void makePage();
  void act(HomeAction action, bool on);
  // Asks before "Run it in the Orvane app instead", which stops the relay here.
  void askMoveBack();
  HomeModel model() const;

  RelayShell& _shell;
  HomeActions _actions;
  bool _dark = false;
  bool _refitDue = true;  // the first show fits again with the real frame
  brimsel::BrimselTheme* _theme = nullptr;
  brimsel::BrimselToastProvider* _toasts = nullptr;
  RelayHomePage* _page = nullptr;
  std::optional<std::string> _shownProblem;
  std::uint64_t _setUpSeen = 0;
  bool _tray = true;
  bool _closeSaid = false;
  std::vector<std::string> _onOpen;
  QMetaObject::Connection _desktop;
  std::uint64_t _listener = 0;
};

}  // namespace orvane_relay
