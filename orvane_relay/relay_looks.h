#pragma once
// The window's looks at start-up: the three stylesheets (built into the
// program) parsed into one sheet with the settings styles appended, and the
// kit's fonts.

#include <memory>

#include "brimsel/core/token_sheet.h"

namespace orvane_relay {

// Throws when a stylesheet is missing or does not parse.
std::shared_ptr<const brimsel::TokenSheet> loadRelaySheet();

// Sheet and fonts; a missing font only costs its family (logged).
std::shared_ptr<const brimsel::TokenSheet> loadRelayLooks();

}  // namespace orvane_relay
