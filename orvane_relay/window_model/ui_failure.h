#pragma once
// What the window does with a failure of an action it started (or of a
// notice with no toast host): never lets it reach the toolkit's event loop,
// logs one "relay: " line and hands back the words to show.

#include <functional>
#include <optional>
#include <string>

namespace orvane_relay {

// The toast host's own refusal when a place has none above it.
inline constexpr const char* kNoToastHost = "BrimselToast.of must be used within a BrimselToastProvider";

// Runs `action`; on a failure logs "relay: <what> failed: <first line>" and
// answers that first line (or "<what> failed" when there is none).
std::optional<std::string> runFromWindow(const char* what, const std::function<void()>& action) noexcept;

}  // namespace orvane_relay
