#pragma once
// Widget tests of the controls: the kit's own stylesheets in a theme at the
// top of a window, on the offscreen platform.

#include <QApplication>
#include <QVBoxLayout>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "brimsel/core/settings_styles.h"
#include "brimsel/motion/motion_clock.h"
#include "brimsel/motion/motion_value.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/desktop_look.h"
#include "brimsel/tokens/qt_test_app.h"
#include "tests/util/build_paths_test_util.h"

namespace brimsel::testing {

// A value of T, set up by f: make<Config>([](Config& c) { c.x = 1; }).
template <class T, class F>
T make(F f) {
  T c;
  f(c);
  return c;
}

inline std::string readStyle(const std::string& name) {
  std::ifstream in(talvo_test::sourceDir() + "/assets/styles/" + name);
  std::stringstream s;
  s << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + name);
  return s.str();
}

inline std::shared_ptr<const TokenSheet> kitSheet() {
  static auto sheet = [] {
    auto s = std::make_shared<TokenSheet>(
        TokenSheet::parseAll({readStyle("tokens.css"), readStyle("ink.css"), readStyle("app.css")}));
    installSettingsStyles(*s);
    return std::shared_ptr<const TokenSheet>(s);
  }();
  return sheet;
}

// A window: a theme holding a plain column the test fills.
struct KitWindow {
  explicit KitWindow(const std::string& theme = "light", int width = 400, int height = 300)
      : root(kitSheet(), {{"platform", "desktop"}, {"theme", theme}}) {
    root.resize(width, height);
    body = new QWidget;
    column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    root.setChild(body);
  }
  void showActive() {
    root.show();
    root.activateWindow();
    QApplication::setActiveWindow(&root);
    QApplication::processEvents();
  }
  BrimselTheme root;
  QWidget* body;
  QVBoxLayout* column;
};

// The clock the control tests run on: time stands still unless a test moves
// it (or ticks one value by hand).
inline TestClock& testClock() {
  static TestClock clock;
  return clock;
}

inline void controlsTestApp() {
  qtTestApp();
  testClock();
}

}  // namespace brimsel::testing
