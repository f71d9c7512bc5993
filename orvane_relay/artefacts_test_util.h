#pragma once
// The build's folder where the widget tests leave screenshots to look at.

#include <QString>

#include "tests/util/build_paths_test_util.h"

namespace orvane_relay {

inline QString artefacts(const char* kind) { return QString::fromStdString(talvo_test::artefactsDir(kind)); }

}  // namespace orvane_relay
