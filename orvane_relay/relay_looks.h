#pragma once
// The window's looks at start-up: the three stylesheets (built into the
// program) parsed into one sheet with the settings styles appended, and the
// kit's fonts.

#include <QPalette>
#include <memory>

#include "brimsel/core/token_sheet.h"
#include "brimsel/core/tokens.h"

namespace orvane_relay {

// Throws when a stylesheet is missing or does not parse.
std::shared_ptr<const brimsel::TokenSheet> loadRelaySheet();

// Sheet and fonts; a missing font only costs its family (logged).
std::shared_ptr<const brimsel::TokenSheet> loadRelayLooks();

// The application's palette: in dark mode made of the kit's dark colours, so
// native pieces (scroll bars, the tray menu) are dark too; in light mode the
// style's own light palette.
QPalette relayPalette(const brimsel::Tokens& tokens, bool dark);

}  // namespace orvane_relay
