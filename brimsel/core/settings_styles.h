#pragma once
// The settings kit's stylesheet (appended once to the application's sheet),
// the per-row hue, the application's named colours, the bevel-look test, and
// the bookkeeping of findable settings marks.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimsel/core/tokens.h"

namespace brimsel {

extern const std::string_view kSettingsStylesheet;

// Appends the settings stylesheet to `sheet`, at most once per sheet; answers
// whether it did. Call before the first token set is built from the sheet.
bool installSettingsStyles(TokenSheet& sheet);

SrgbColor settingsHue(const Tokens& tokens);
SrgbColor settingsHueWash(const Tokens& tokens);  // transparent in the bevel look
// "app-chrome-style", trimmed, is exactly "bevel".
bool bevelLook(const Tokens& tokens);

struct AppColors {
  static SrgbColor danger(const Tokens& tokens);
  static SrgbColor sheetScrim(const Tokens& tokens);
};

// Search form of a text: lower case, curly quotes made straight.
std::string fold(std::string_view text);

// One findable entry of a settings pane.
struct FoundSetting {
  std::string text;     // fold(text), trimmed
  const void* element;  // where the mark sits, to bring it into view
  std::function<void()> lightUp;
};

// The registry of a pane scope.
class SettingsFound {
 public:
  const std::vector<FoundSetting>& entries() const { return _entries; }
  bool holds(const void* element) const;
  void add(FoundSetting entry) { _entries.push_back(std::move(entry)); }
  void remove(const void* element);
  bool buildAll = false;

 private:
  std::vector<FoundSetting> _entries;
};

// A mark's side of the registry: in exactly one registry while placed under
// a pane scope with a text.
class FindableMarkEntry {
 public:
  FindableMarkEntry(const void* element, std::function<void()> lightUp)
      : _element(element), _lightUp(std::move(lightUp)) {}
  ~FindableMarkEntry() { leave(); }
  FindableMarkEntry(const FindableMarkEntry&) = delete;
  FindableMarkEntry& operator=(const FindableMarkEntry&) = delete;

  // When placed and whenever the scope above may have changed.
  void place(SettingsFound* registry, const std::optional<std::string>& text);
  // When rebuilt with a different text.
  void retext(SettingsFound* registry, const std::optional<std::string>& text);
  void leave();
  SettingsFound* registry() const { return _registry; }

 private:
  const void* _element;
  std::function<void()> _lightUp;
  SettingsFound* _registry = nullptr;
};

// The light-up fill of a found mark: its percentage of the hue at progress v
// (0..1) of the 1600 ms flash, and the colour expression for it.
inline constexpr int kFoundFlashMs = 1600;
double foundFillPercent(double progress, bool reducedMotion, const CssCurve& easeOut);
std::string foundFillExpression(double percent);

}  // namespace brimsel
