/*
 * Checks text styles from the token text down to the painted pixels. Most tests parse a small
 * sheet or the real asset sheet into tokens, build a style and compare its fields; others lay out
 * digits or render text and measure the result. The fixture creates the application first, which
 * also registers the font names, so the font tests depend on Inter and JetBrains Mono being
 * installed. The shadow test finds text and shadow by colour and so needs no reference pictures.
 */
#include "brimsel/tokens/text_style.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>
#include <fstream>
#include <sstream>

#include "brimsel/tokens/exact_lines.h"
#include "brimsel/tokens/fonts.h"
#include "brimsel/tokens/qt_test_app.h"
#include "tests/util/build_paths_test_util.h"

namespace brimsel {
namespace {

std::shared_ptr<const Tokens> tokensOf(std::string_view css, double ratio = 1) {
  CssContext context;
  // Both ratios move together, so lines are measured for the same density as the device.
  context.devicePixelRatio = context.linePixelRatio = ratio;
  return Tokens::root(std::make_shared<const TokenSheet>(TokenSheet::parse(css)), {{"theme", "light"}}, context);
}

// Reads the sheet from the source tree. A file that can't be opened gives an empty string, and a
// test then fails on its missing tokens.
std::string assetSheet() {
  std::ifstream in(talvo_test::sourceDir() + "/assets/styles/tokens.css");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TextStyleTest : public ::testing::Test {
 protected:
  // Runs before each test, but the application is made only once.
  void SetUp() override { testing::qtTestApp(); }
};

TEST_F(TextStyleTest, FamiliesDropGenericNames) {
  auto t = tokensOf(R"(:root {
    --a: 'Inter Variable', ui-sans-serif, system-ui, sans-serif;
    --b: "Inter Variable", ui-sans-serif;
    --c: Menlo, monospace;
    --d: 'JetBrains Mono Variable', SFMono-Regular, 'Fira Code';
  })");
  EXPECT_EQ(families(*t, "a"), std::vector<std::string>{"Inter Variable"});
  EXPECT_EQ(families(*t, "--b"), std::vector<std::string>{"Inter Variable"});
  // A list of nothing but generic names gives an empty result and does not throw; only a missing
  // or empty token does.
  EXPECT_TRUE(families(*t, "c").empty());
  EXPECT_EQ(families(*t, "d"), (std::vector<std::string>{"JetBrains Mono Variable", "Fira Code"}));
  try {
    families(*t, "nope");
    // Reached only if the call above did not throw.
    ADD_FAILURE();
  } catch (const CssFormatException& e) {
    EXPECT_EQ(e.message(), "no token \"--nope\"");
  }
}

TEST_F(TextStyleTest, WeightClasses) {
  struct Case {
    double v;
    // 450 lies halfway between two classes and is expected to go up to Medium, while 149 goes down
    // to Thin; 50 and 1200 test the two ends of the scale.
    QFont::Weight w;
  } cases[] = {{400, QFont::Normal}, {450, QFont::Medium},    {50, QFont::Thin},
               {1200, QFont::Black}, {600, QFont::DemiBold}, {149, QFont::Thin}};
  for (const auto& c : cases) EXPECT_EQ(weightClass(c.v), c.w) << c.v;
}

TEST_F(TextStyleTest, AxesColoursAndShadows) {
  const std::string base = assetSheet();
  // The rule is appended after the asset sheet, so the test sets its own shadow and takes all
  // other tokens from the real sheet.
  auto t = tokensOf(base + ":root { --brimsel-text-shadow: 0 1px 2px rgba(0,0,0,0.4); }");
  TextStyle mono = textAt(*t, {.size = 13, .mono = true});
  EXPECT_EQ(mono.axes, (std::map<std::string, double>{{"wght", 400}}));
  EXPECT_EQ(mono.family, kMonoFamily);
  TextStyle sans = textAt(*t, {.size = 13, .weight = "semibold"});
  EXPECT_EQ(sans.axes, (std::map<std::string, double>{{"wght", 600}, {"opsz", 13}}));
  EXPECT_EQ(sans.weight, QFont::DemiBold);
  EXPECT_FALSE(sans.inherit);

  TextStyle light = textAt(*t, {.color = QColor(Qt::white), .size = 13});
  ASSERT_EQ(light.shadows.size(), 1u);
  EXPECT_EQ(light.shadows[0].offset, QPointF(0, 1));
  // The 2px CSS blur means a deviation of 1, and the toolkit radius is what leads back to it:
  // 0.866 * 0.57735 + 0.5 is about 1.
  EXPECT_NEAR(light.shadows[0].blurRadius, 0.866, 1e-3);
  TextStyle dark = textAt(*t, {.color = QColor(Qt::black), .size = 13});
  // Black text drops the shadow although the token is set, because of the luminance limit in
  // textAt.
  EXPECT_TRUE(dark.shadows.empty());

  auto none = tokensOf(base);
  EXPECT_TRUE(textShadows(*none).empty());
}

// Where ink of one kind lies in a picture, by a weight per pixel: its
// centre and its leftmost column of weight above `least`.
struct Ink {
  QPointF centre;
  int left = -1;
};
// The centre is an average weighted by ink: weight 100 at column 4 and 300 at column 8 give 2800 /
// 400 = 7. A picture without ink keeps left at -1, which the callers check before using the
// centre.
Ink inkOf(const QImage& image, const std::function<double(QColor)>& weight, double least) {
  double sum = 0, sx = 0, sy = 0;
  Ink ink;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const double w = weight(image.pixelColor(x, y));
      if (w <= 0) continue;
      sum += w, sx += w * x, sy += w * y;
      // The threshold keeps faint antialiasing or the thin tail of a blur from counting as the
      // left edge.
      if (w > least && (ink.left < 0 || x < ink.left)) ink.left = x;
    }
  }
  if (sum > 0) ink.centre = QPointF(sx / sum, sy / sum);
  return ink;
}

// A shadow from the token is painted under the text at its offset, by the
// kit's text painter and by the widgets that paint styled text; a blurred
// one spreads beyond the sharp edge.
TEST_F(TextStyleTest, TextShadowsArePaintedAtTheirOffset) {
  ASSERT_TRUE(loadBrimselFonts());
  for (const char* blur : {"0", "6px"}) {
    SCOPED_TRACE(blur);
    auto t = tokensOf(assetSheet() + ":root { --brimsel-text-shadow: 12px 9px " + blur + " rgb(255, 0, 0); }");
    // Yellow passes the luminance limit, so the style keeps its shadow, and it shares the red
    // channel with the shadow but not the green one.
    const TextStyle style = textAt(*t, {.color = QColor(255, 255, 0), .size = 40, .weight = "semibold"});
    ASSERT_EQ(style.shadows.size(), 1u);
    std::vector<std::pair<const char*, QImage>> pictures;
    {
      QImage image(160, 100, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::black);
      QPainter p(&image);
      QTextLayout layout(QStringLiteral("l"), style.font());
      layout.beginLayout();
      layout.createLine();
      layout.endLayout();
      drawStyledText(p, layout, QPointF(30, 20), style);
      // Ends the painter before the image is stored in the list.
      p.end();
      pictures.emplace_back("painter", image);
    }
    auto grabbed = [](QWidget& w) {
      w.setAutoFillBackground(true);
      QPalette pal = w.palette();
      pal.setColor(QPalette::Window, Qt::black);
      w.setPalette(pal);
      // The margins put the text at the same (30, 20) origin as in the painter's picture, and the
      // black window colour gives the same background.
      w.setContentsMargins(30, 20, 0, 0);
      w.resize(160, 100);
      return w.grab().toImage();
    };
    StyledLabel label(QStringLiteral("l"));
    label.setStyle(style);
    label.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    pictures.emplace_back("label", grabbed(label));
    // A label someone else made, given the style.
    QLabel given(QStringLiteral("l"));
    // applyTextStyle leaves the text format alone, and shadows are painted for plain text only, so
    // a foreign label must set it.
    given.setTextFormat(Qt::PlainText);
    given.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    applyTextStyle(&given, style);
    pictures.emplace_back("given label", grabbed(given));
    ExactLines lines(QStringLiteral("l"), style, 50, std::nullopt);
    QImage exact(160, 100, QImage::Format_ARGB32_Premultiplied);
    exact.fill(Qt::black);
    lines.resize(100, 60);
    // Without the flag for the window background, the widget leaves the image's black fill in
    // place.
    lines.render(&exact, QPoint(30, 20), QRegion(), QWidget::DrawChildren);
    pictures.emplace_back("exact lines", exact);
    for (const auto& [name, image] : pictures) {
      SCOPED_TRACE(name);
      // The text is yellow (its green), the shadow red without green.
      const Ink text = inkOf(image, [](QColor c) { return c.green(); }, 100);
      // Yellow text has equal red and green and so cancels to 0, while the pure red shadow counts
      // in full. Where the text covers the shadow, only the text is seen.
      const Ink shadow = inkOf(image, [](QColor c) { return std::max(0, c.red() - c.green()); }, 8);
      ASSERT_GE(text.left, 0);
      ASSERT_GE(shadow.left, 0);
      EXPECT_NEAR(shadow.centre.x() - text.centre.x(), 12, 1);
      EXPECT_NEAR(shadow.centre.y() - text.centre.y(), 9, 1);
      if (std::string_view(blur) == "0") {
        // The sharp shadow starts 12 pixels right of the text, give or take one; the blurred one
        // must reach more than 2 pixels further left than that.
        EXPECT_GE(shadow.left, text.left + 12 - 1);
      } else {
        EXPECT_LT(shadow.left, text.left + 12 - 2);
      }
    }
  }
}

TEST_F(TextStyleTest, LineHeights) {
  auto t = tokensOf(assetSheet());
  TextStyle free = textAt(*t, {.size = 13});
  ASSERT_TRUE(free.height);
  // Without a given height the style stores the measured pitch divided by 13, so multiplying by 13
  // must give the pitch back.
  EXPECT_NEAR(*free.height * 13, normalLineHeight(free, 1), 1e-9);
  TextStyle given = textAt(*t, {.size = 13, .height = 1.3});
  EXPECT_EQ(given.height, 1.3);

  TextStyle sm = text(*t, "sm");
  // The kit's scale marks its styles as inherited, unlike the free styles of textAt, which default
  // to false.
  EXPECT_TRUE(sm.inherit);
  EXPECT_EQ(sm.fontSize, 13);
  EXPECT_NEAR(*sm.height, 1.4, 1e-12);
  EXPECT_EQ(sm.letterSpacing, 0);
  TextStyle xs = text(*t, "xs");
  EXPECT_NEAR(xs.letterSpacing, 0.12, 1e-9);  // 0.01em of 12px
  EXPECT_EQ(sm.color, toQColor(t->color("brimsel-text")));
}

TEST_F(TextStyleTest, KitFamiliesResolveToTheStaticFaces) {
  auto t = tokensOf(assetSheet());
  // QFontInfo tells which family Qt really chose, so this passes only if the substitution took
  // effect.
  EXPECT_EQ(QFontInfo(textAt(*t, {.size = 13}).font()).family(), "Inter");
  EXPECT_EQ(QFontInfo(textAt(*t, {.size = 13, .mono = true}).font()).family(), "JetBrains Mono");
  QFontInfo semibold(textAt(*t, {.size = 13, .weight = "semibold"}).font());
  EXPECT_EQ(semibold.styleName(), "Semi Bold");
}

// Lays out "0123456789" and measures each digit's advance.
std::vector<double> digitAdvances(const TextStyle& style) {
  const QString digits = QStringLiteral("0123456789");
  QTextLayout layout(digits, style.font());
  // The formats have to be in place before the layout begins, since they change the advances.
  if (style.tabular) layout.setFormats(tabularFormats(digits, style.font()));
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  std::vector<double> out;
  // The distance between neighbouring cursor positions includes the letter spacing that the
  // tabular formats add.
  for (int i = 0; i < 10; ++i) out.push_back(line.cursorToX(i + 1) - line.cursorToX(i));
  return out;
}

TEST_F(TextStyleTest, TabularDigitsAreEquallyWide) {
  auto t = tokensOf(assetSheet());
  for (double size : {12.0, 13.0, 20.0, 26.0}) {
    TextStyle style = textAt(*t, {.size = size, .weight = "semibold"});
    auto proportional = digitAdvances(style);
    // Inter's figures are proportional by default: "1" is narrower than "0".
    EXPECT_LT(proportional[1], proportional[0]) << size;
    auto tabular = digitAdvances(style.withTabular());
    for (double a : tabular) EXPECT_NEAR(a, tabular[0], 0.01) << size;
    // The face's own tabular forms: ten glyphs of one advance, not the plain digits.
    auto digits = tabularDigits(style.font());
    ASSERT_TRUE(digits) << size;
    // Ties the laid-out width to the width of the glyphs that drawTabular puts there; if they
    // differed, the digits would sit unevenly in their cells.
    EXPECT_NEAR(tabular[0], digits->tabularAdvance, 0.01);
    for (int d = 0; d < 10; ++d) EXPECT_NE(digits->tabular[d], digits->proportional[d]);
  }
  // JetBrains Mono's digits are all one width already.
  auto mono = digitAdvances(textAt(*t, {.size = 13, .mono = true}).withTabular());
  for (double a : mono) EXPECT_NEAR(a, mono[0], 0.01);
}

TEST_F(TextStyleTest, BrokenGsubTablesGiveNothing) {
  QRawFont raw = QRawFont::fromFont(textAt(*tokensOf(assetSheet()), {.size = 13}).font());
  const QByteArray gsub = raw.fontTable("GSUB");
  ASSERT_FALSE(gsub.isEmpty());
  EXPECT_FALSE(singleSubstitutions(gsub, "tnum").empty());
  // A tag with no feature record gives an empty map from a sound table, the same answer as for a
  // broken one.
  EXPECT_TRUE(singleSubstitutions(gsub, "zzzz").empty());
  // Every cut of the table reads nothing past its end.
  for (qsizetype n : {qsizetype(0), qsizetype(5), qsizetype(11), gsub.size() / 3, gsub.size() / 2, gsub.size() - 1}) {
    // The result is not compared, because a cut behind the needed parts can still give a full map.
    // The test is that each call returns.
    singleSubstitutions(gsub.left(n), "tnum");
  }
  // Every offset reads as 65535, far past the 64 bytes, so the first count read fails and the map
  // comes back empty.
  QByteArray junk(64, '\xff');
  EXPECT_TRUE(singleSubstitutions(junk, "tnum").empty());
}

}  // namespace
}  // namespace brimsel
