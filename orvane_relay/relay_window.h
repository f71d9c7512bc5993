#pragma once
// The application's one window. Until the themed screens arrive it is a
// plain page with the relay's state words. Closing it only hides it.

#include <QWidget>
#include <cstdint>

class QLabel;
class QCloseEvent;

namespace orvane_relay {

class RelayShell;

class RelayWindow final : public QWidget {
 public:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 720;
  static constexpr int kMinWidth = 480;
  static constexpr int kMinHeight = 520;

  explicit RelayWindow(RelayShell& shell);
  ~RelayWindow() override;

  // Size, minimum size and place (the middle of the work area of the screen
  // under the pointer); once per run, before the first show.
  void place();
  // Shows (a minimised window is restored first) and focuses.
  void open();
  // Redraws from the shell.
  void redraw();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  RelayShell& _shell;
  std::uint64_t _listener;
  QLabel* _status;
  QLabel* _detail;
  QLabel* _problem;
};

}  // namespace orvane_relay
