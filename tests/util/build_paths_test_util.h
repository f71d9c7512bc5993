#pragma once
// The checkout's and the build's folders, fixed when the build is configured.
// One small generated source holds them, not every test's compile line, so
// that a checkout at another path reuses the test programs' compiled objects.

#include <string>

namespace talvo_test {

const std::string& sourceDir();
const std::string& buildDir();
// Where tests leave pictures to look at: the build's artefacts/<kind>.
inline std::string artefactsDir(const std::string& kind) { return buildDir() + "/artefacts/" + kind; }

}  // namespace talvo_test
