#pragma once
// Shared by the window's widget tests: the application's sheet with the
// bevel look switched on, the way a stylesheet switches it.

#include <memory>

#include "brimsel/core/token_sheet.h"
#include "orvane_relay/relay_looks.h"

namespace orvane_relay::looks_test {

inline std::shared_ptr<const brimsel::TokenSheet> bevelSheet() {
  auto sheet = std::make_shared<brimsel::TokenSheet>(*loadRelaySheet());
  sheet->appendOnce("bevel look", ":root { --app-chrome-style: bevel; }");
  return sheet;
}

}  // namespace orvane_relay::looks_test
