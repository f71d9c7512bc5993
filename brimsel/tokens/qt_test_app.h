#pragma once
// The one QApplication of a widget test program, made on first use on the
// offscreen platform unless the environment names another.

namespace brimsel::testing {
void qtTestApp();
}
