/*
 * Checks the rules behind the text field's look and input settings without building a field. The
 * autofill and input tests compare plain values. The colour tests work out blends by hand, the box
 * test paints into an image and reads single pixels, and the font and look tests compare results
 * with the same tokens read directly. Token values are not written out here, so the sheet can
 * change without breaking those comparisons.
 */
#include "brimsel/field/field_look.h"

#include <gtest/gtest.h>

#include <QImage>

#include "brimsel/components/kit_test_util.h"

namespace brimsel {
namespace {

using testing::make;

using Hints = std::optional<std::vector<std::string>>;

// An absent attribute expects an empty list, while off, on and blank text expect no value at all.
// The other rows cover tabs and outer spaces, an unknown word that passes through, and an off
// between two valid words.
TEST(AutofillHints, TheAttributeTable) {
  const struct {
    std::optional<std::string> autocomplete;
    Hints hints;
  } cases[] = {
      {std::nullopt, std::vector<std::string>{}},
      {"off", std::nullopt},
      {"on", std::nullopt},
      {"  ", std::nullopt},
      {"current-password", std::vector<std::string>{"password"}},
      {"username new-password", std::vector<std::string>{"username", "newPassword"}},
      {" shipping\tstreet-address ", std::vector<std::string>{"shipping", "fullStreetAddress"}},
      {"username off email", std::nullopt},
      {"on email", std::vector<std::string>{"email"}},
      {"name given-name family-name nickname organization", std::vector<std::string>{"name", "givenName", "familyName", "nickname", "organizationName"}},
      {"one-time-code tel url postal-code country-name", std::vector<std::string>{"oneTimeCode", "telephoneNumber", "url", "postalCode", "countryName"}},
      {"Email", std::vector<std::string>{"Email"}},  // the table is case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autofillHintsOf(c.autocomplete), c.hints) << c.autocomplete.value_or("(absent)");
  }
}

TEST(InputSettings, EachTypeSelectsItsKeyboardAndDefaults) {
  const InputSettings password = inputSettingsOf(BrimselInputType::password);
  EXPECT_EQ(password.keyboard, KeyboardType::visiblePassword);
  EXPECT_TRUE(password.obscure);
  EXPECT_FALSE(password.suggestions);
  EXPECT_FALSE(password.autocorrect);
  EXPECT_EQ(password.capitalization, Capitalization::none);
  // A password must stay hidden and out of prediction through its settings alone, here with spell
  // checking left unset.
  const Qt::InputMethodHints secret = inputMethodHintsOf(password, std::nullopt);
  EXPECT_TRUE(secret & Qt::ImhHiddenText);
  EXPECT_TRUE(secret & Qt::ImhSensitiveData);
  EXPECT_TRUE(secret & Qt::ImhNoPredictiveText);

  const InputSettings number = inputSettingsOf(BrimselInputType::number);
  EXPECT_EQ(number.keyboard, KeyboardType::number);
  // The decimal flag is what selects formatted numbers; without it the same keyboard would ask for
  // digits only.
  EXPECT_TRUE(number.numberSigned && number.numberDecimal);
  EXPECT_TRUE(inputMethodHintsOf(number, std::nullopt) & Qt::ImhFormattedNumbersOnly);

  const InputSettings search = inputSettingsOf(BrimselInputType::search);
  EXPECT_EQ(search.action, InputAction::search);
  EXPECT_EQ(search.capitalization, Capitalization::sentences);
  EXPECT_TRUE(search.autocorrect);
  // Unset spell checking leaves prediction on for prose; an explicit false on the next line turns
  // it off with the same settings.
  EXPECT_FALSE(inputMethodHintsOf(search, std::nullopt) & Qt::ImhNoPredictiveText);
  EXPECT_TRUE(inputMethodHintsOf(search, false) & Qt::ImhNoPredictiveText);  // spell checking off

  EXPECT_EQ(inputSettingsOf(BrimselInputType::email).keyboard, KeyboardType::emailAddress);
  EXPECT_EQ(inputSettingsOf(BrimselInputType::tel).keyboard, KeyboardType::phone);
  EXPECT_EQ(inputSettingsOf(BrimselInputType::url).keyboard, KeyboardType::url);
  EXPECT_EQ(inputSettingsOf(BrimselInputType::text).action, InputAction::platformDefault);

  // Overrides win over the type.
  const InputSettings over = inputSettingsOf(
      BrimselInputType::password, make<InputOverrides>([&](InputOverrides& c) { c.capitalization = Capitalization::words; c.autocorrect = true; }));
  EXPECT_EQ(over.capitalization, Capitalization::words);
  EXPECT_TRUE(over.autocorrect);
  // Hiding has no override, so a password with autocorrect switched on still counts as hidden.
  EXPECT_TRUE(over.obscure);
}

TEST(FieldLookLerp, AFadeInKeepsItsHue) {
  const QColor soft(80, 140, 255, 100);
  // The transparent end first takes on soft's channels, so red stays 80 instead of falling to 40,
  // and just alpha is halved from 100 to 50.
  const QColor shown = colorBetween(QColor(0, 0, 0, 0), soft, 0.5);
  EXPECT_EQ(shown.red(), 80);
  EXPECT_EQ(shown.green(), 140);
  EXPECT_EQ(shown.blue(), 255);
  EXPECT_EQ(shown.alpha(), 50);
  // Fading out: the first colour keeps its channels while its alpha falls.
  const QColor out = colorBetween(soft, QColor(255, 255, 255, 0), 0.25);
  EXPECT_EQ(out.rgb() & 0xffffff, soft.rgb() & 0xffffff);
  // A quarter of the way from alpha 100 to 0 leaves 75.
  EXPECT_EQ(out.alpha(), 75);

  FieldLook a, b;
  a.ring = QColor(0, 0, 0, 0);
  b.ring = soft;
  a.ringWidth = 0;
  b.ringWidth = 3;
  a.glass = false;
  b.glass = true;
  // The width is blended, 0 and 3 giving 1.5, while glass cannot be blended and switches to the
  // second look at once.
  const FieldLook mid = FieldLook::lerp(a, b, 0.5);
  EXPECT_DOUBLE_EQ(mid.ringWidth, 1.5);
  EXPECT_EQ(mid.ring.blue(), 255);
  EXPECT_TRUE(mid.glass);  // taken from b
}

TEST(KitBox, PaintsRingOutsideBorderInsideAndTopLineAlongTheTop) {
  testing::controlsTestApp();
  QImage image(60, 40, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  // The 40 by 20 box then covers columns 10 to 49 and rows 10 to 29, which leaves room in the
  // image for the ring of 3 around it.
  p.translate(10, 10);
  KitBoxPainter box;
  box.radius = 4;
  box.fill = QColor(Qt::white);
  box.border = QColor(Qt::black);
  box.borderWidth = 1;
  box.ring = QColor(Qt::red);
  box.ringWidth = 3;
  box.topLine = QColor(Qt::blue);
  box.topLineWidth = 1;
  box.paint(p, QSizeF(40, 20));
  p.end();
  // Column 30 is the middle of the box, away from the rounded corners. Going down it, rows 7 to 9
  // are ring, row 10 is border, row 11 is the top line and the rows after that are fill.
  EXPECT_EQ(image.pixelColor(30, 8).rgb(), QColor(Qt::red).rgb());     // ring, above the box
  EXPECT_EQ(image.pixelColor(30, 10).rgb(), QColor(Qt::black).rgb());  // border
  EXPECT_EQ(image.pixelColor(30, 11).rgb(), QColor(Qt::blue).rgb());   // top line inside the border
  EXPECT_EQ(image.pixelColor(30, 20).rgb(), QColor(Qt::white).rgb());  // fill
  EXPECT_EQ(image.pixelColor(3, 3).alpha(), 0);                        // nothing far outside
  // A transparent part or a zero width paints nothing.
  QImage empty(20, 20, QImage::Format_ARGB32_Premultiplied);
  empty.fill(Qt::transparent);
  QPainter q(&empty);
  KitBoxPainter none;
  none.fill = QColor(0, 0, 0, 0);
  none.border = QColor(Qt::black);
  // The colour is opaque here, so it is the zero width that must keep the border away; the left
  // edge pixel below checks that.
  none.borderWidth = 0;
  none.paint(q, QSizeF(20, 20));
  q.end();
  EXPECT_EQ(empty.pixelColor(10, 10).alpha(), 0);
  EXPECT_EQ(empty.pixelColor(0, 10).alpha(), 0);
}

TEST(KitFont, SizesAndLookFromTokens) {
  testing::controlsTestApp();
  auto t = Tokens::root(testing::kitSheet(), {{"theme", "light"}});
  // The field sizes sit one name higher than the font sizes they use: sm reads xs and lg reads md.
  EXPECT_EQ(fontSizeOf(*t, BrimselFieldSize::sm), t->fontSize("xs"));
  EXPECT_EQ(fontSizeOf(*t, BrimselFieldSize::lg), t->fontSize("md"));
  EXPECT_EQ(heightOf(*t, BrimselFieldSize::md), t->len("brimsel-control-height-md"));
  const TextStyle style = kitFont(*t, Qt::black, 14, "medium");
  EXPECT_EQ(style.fontSize, 14);
  EXPECT_EQ(style.axes.at("wght"), t->len("brimsel-font-weight-medium"));
  ASSERT_TRUE(style.height);
  // The height is a multiple of the font size, so a normal line must come out above 1.
  EXPECT_GT(*style.height, 1.0);

  // Hovered and focused together show that focus wins.
  const FieldLook focused = inputLookOf(*t, make<FieldStatus>([&](FieldStatus& c) { c.hovered = true; c.focused = true; }));
  EXPECT_EQ(focused.border, toQColor(t->color("brimsel-focus-ring")));  // hover keeps the focus border
  EXPECT_EQ(focused.ringWidth, 3);
  EXPECT_EQ(focused.ring, toQColor(t->color("brimsel-accent-soft")));
  const FieldLook off = inputLookOf(*t, make<FieldStatus>([&](FieldStatus& c) { c.disabled = true; }));
  EXPECT_EQ(off.fill, toQColor(t->color("brimsel-surface-sunken")));
  EXPECT_EQ(off.border, toQColor(t->color("brimsel-border")));
  // A disabled field has no ring, so the width keeps its default of 0.
  EXPECT_EQ(off.ringWidth, 0);
  EXPECT_EQ(inputLookOf(*t, make<FieldStatus>([&](FieldStatus& c) { c.hovered = true; })).border, toQColor(t->color("brimsel-border-strong")));
}

}  // namespace
}  // namespace brimsel
