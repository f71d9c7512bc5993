#include <QApplication>

#include "brimsel/tokens/fonts.h"
#include "brimsel/tokens/qt_test_app.h"

namespace brimsel::testing {

void qtTestApp() {
  if (QApplication::instance()) return;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "kit-test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // lives until the process ends
  loadBrimselFonts();
}

}  // namespace brimsel::testing

// Fontconfig keeps its caches for the life of the process by design.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
