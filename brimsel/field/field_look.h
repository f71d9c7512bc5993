#pragma once
// The text field's look: the look record and its interpolation, the kit's
// rounded box painter, sizes, the field font, and the input settings that an
// input type selects (keyboard, capitalisation, autocorrect, autofill hints).

#include <QColor>
#include <QPainter>
#include <QSizeF>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimsel/core/tokens.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {

enum class BrimselFieldSize { sm, md, lg };
enum class BrimselInputType { text, email, number, password, search, tel, url };

struct FieldStatus {
  bool hovered = false;
  bool focused = false;
  bool disabled = false;
  bool operator==(const FieldStatus&) const = default;
};

struct FieldLook {
  QColor fill, border, ring;
  double ringWidth = 0;
  QColor topLine, backing, backingTopLine;
  bool glass = false;
  bool operator==(const FieldLook&) const = default;

  static FieldLook lerp(const FieldLook& a, const FieldLook& b, double t);
};

// Interpolates two colours channel by channel; a fully transparent end takes
// the other end's colour at alpha 0, so a fade keeps its hue.
QColor colorBetween(const QColor& x, const QColor& y, double t);

struct KitBoxPainter {
  double radius = 0;
  std::optional<QColor> fill, border;
  double borderWidth = 0;
  std::optional<QColor> ring;
  double ringWidth = 0;
  std::vector<BoxShadow> shadows;
  std::optional<QColor> topLine;
  double topLineWidth = 0;
  bool topLineInside = true;
  bool operator==(const KitBoxPainter&) const = default;

  void paint(QPainter& p, QSizeF size) const;
};

// Sizes of the size table.
double fieldPaddingStep(BrimselFieldSize size);  // spacing step
std::string_view fieldFontSizeName(BrimselFieldSize size);
std::string_view fieldSizeName(BrimselFieldSize size);
double fontSizeOf(const Tokens& tokens, BrimselFieldSize size);
double heightOf(const Tokens& tokens, BrimselFieldSize size);

// The kit's text style for fields and the toolbar.
TextStyle kitFont(const Tokens& tokens, const QColor& color, double fontSize, std::string_view weight = "regular");

// The kit's input look.
FieldLook inputLookOf(const Tokens& tokens, const FieldStatus& status);

// Autofill hints of an HTML autocomplete attribute: none when the field takes
// no part in autofill. The desktop has no autofill service, so these stay data.
std::optional<std::vector<std::string>> autofillHintsOf(const std::optional<std::string>& autocomplete);

enum class KeyboardType { text, visiblePassword, emailAddress, number, phone, url };
enum class InputAction { platformDefault, search, done, go, next, send };
enum class Capitalization { none, sentences, words, characters };

// What an input type selects, each setting overridable.
struct InputSettings {
  KeyboardType keyboard = KeyboardType::text;
  bool numberSigned = false, numberDecimal = false;
  InputAction action = InputAction::platformDefault;
  Capitalization capitalization = Capitalization::none;
  bool autocorrect = false;
  bool obscure = false;
  bool suggestions = true;
  bool operator==(const InputSettings&) const = default;
};
struct InputOverrides {
  std::optional<KeyboardType> keyboard;
  std::optional<InputAction> action;
  std::optional<Capitalization> capitalization;
  std::optional<bool> autocorrect;
};
InputSettings inputSettingsOf(BrimselInputType type, const InputOverrides& overrides = {});

// The settings as the toolkit's input-method hints.
Qt::InputMethodHints inputMethodHintsOf(const InputSettings& settings, std::optional<bool> spellCheck);

}  // namespace brimsel
