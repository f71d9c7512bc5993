#pragma once
// The application's looks as the stylesheets switch them: the loaded sheet,
// the look switches, the bevel look's palette and the send button's word.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brimsel/core/token_sheet.h"
#include "brimsel/core/tokens.h"

namespace orvane_relay {

// The one token sheet the window's token sets are built from.
class AccentSheets {
 public:
  // Asset paths, in the order they are read (a later file's rule wins).
  static constexpr std::array<const char*, 3> kAssets = {
      "packages/brimsel/assets/css/tokens.css",
      "packages/talvo_messaging/assets/css/ink.css",
      "packages/talvo_messaging/assets/css/app.css",
  };

  // Reads an asset's text by path; throws when it cannot.
  using AssetReader = std::function<std::string(const std::string& path)>;

  // Reads the three assets in order and parses them into one sheet. The
  // reader's error leaves as it is.
  static AccentSheets load(const AssetReader& read);

  const std::shared_ptr<brimsel::TokenSheet>& sheet() const { return _sheet; }

 private:
  std::shared_ptr<brimsel::TokenSheet> _sheet;
};

// Look switches: the raw token, trimmed, equal to the value.
inline constexpr const char* kChromeStyleToken = "app-chrome-style";  // "bevel"
inline constexpr const char* kEmojiToken = "app-emoji";               // "pixel"
inline constexpr const char* kSpritesToken = "app-chrome-sprites";    // "pack"
inline constexpr const char* kIconsToken = "app-icons";               // "pixel"
bool lookIs(const brimsel::Tokens& tokens, std::string_view token, std::string_view value);
bool pixelEmojiOn(const brimsel::Tokens& tokens);
bool pixelIconsOn(const brimsel::Tokens& tokens);

// The bevel look's palette, read from a token set each time an element of
// that look is built.
struct DialupColors {
  brimsel::SrgbColor chrome, onChrome, bevelHi, bevelLo, bevelShadow, bevelDark, ink3, ink4, tooltip, onTooltip,
      highlight, onHighlight;
  bool dark = false;  // the set's theme attribute is "dark"

  struct Field {
    const char* name;
    brimsel::SrgbColor DialupColors::*member;
    const char* expression;
  };
  static const std::array<Field, 12> kFields;

  static DialupColors of(const brimsel::Tokens& tokens);
  friend bool operator==(const DialupColors&, const DialupColors&) = default;
};

// The send button's word: "Send" for a label beginning with it, else the
// label up to its first blank.
std::string wordFor(std::string_view label);

}  // namespace orvane_relay
