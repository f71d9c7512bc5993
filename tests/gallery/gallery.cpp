// The kit gallery: a test tool that draws the colour swatches, the type scale
// and every icon in light and dark at pixel ratios 1, 1.5 and 2 into PNG
// files, so that a person can look at the kit.
//   brimsel_gallery OUTPUT_FOLDER

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "brimsel/core/settings_styles.h"
#include "brimsel/tokens/exact_lines.h"
#include "brimsel/tokens/fonts.h"
#include "brimsel/tokens/text_style.h"
#include "bevel_page.h"
#include "controls_page.h"
#include "settings_page.h"
#include "brimsel/components/app_icon.h"
#include "orvane_icons/icon_painter.h"
#include "tests/util/build_paths_test_util.h"

namespace {

using namespace brimsel;

// Copies the whole file through a string stream and only then tests the input stream. A file that
// did not open leaves that stream failed and throws, which main turns into a message and exit code
// 1; an empty file gives an empty string.
std::string readAsset(const std::string& name) {
  std::ifstream in(talvo_test::sourceDir() + "/assets/styles/" + name);
  std::stringstream s;
  s << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + name);
  return s.str();
}

constexpr double kWidth = 1040;
constexpr double kMargin = 24;

// Forty names, which fill five rows of eight. page() looks up each one as a colour token in both
// themes, and another row pushes everything below it down.
const char* const kSwatches[] = {
    "brimsel-bg", "brimsel-surface", "brimsel-surface-sunken", "brimsel-surface-raised", "brimsel-text",
    "brimsel-text-subtle", "brimsel-text-muted", "brimsel-border", "brimsel-border-strong", "brimsel-border-subtle",
    "brimsel-hover", "brimsel-active", "brimsel-focus-ring", "brimsel-selection", "brimsel-gray-9",
    "brimsel-accent-solid", "brimsel-accent-text", "brimsel-accent-soft", "brimsel-success-solid",
    "brimsel-success-soft", "brimsel-warning-solid", "brimsel-warning-soft", "brimsel-danger-solid",
    "brimsel-danger-soft", "brimsel-segment-track", "brimsel-segment-thumb", "app-ink", "app-ink-2", "app-ink-3",
    "app-ink-4", "app-paper", "app-paper-2", "app-paper-3", "app-accent", "app-on-accent", "app-online",
    "app-warn", "app-rule", "app-danger", "app-sheet-scrim"};

// Draws one line of text with its top at y; answers the line's height.
double drawText(QPainter& p, const TextStyle& style, const QString& text, QPointF at) {
  QTextLayout layout(text, style.font());
  // The formats affect how the digits are shaped, so they have to be in place before the layout
  // begins.
  if (style.tabular) layout.setFormats(tabularFormats(text, style.font()));
  layout.beginLayout();
  // The line gets no width, so endLayout puts the whole text on it without wrapping. That is why
  // its height is read, and its position set, only after endLayout.
  QTextLine line = layout.createLine();
  layout.endLayout();
  const double pitch = style.lineHeight().value_or(line.height());
  line.setPosition(QPointF(0, (pitch - line.height()) / 2));
  p.setPen(style.color);
  if (style.tabular) {
    drawTabular(p, layout, at, style.font());
  } else {
    layout.draw(&p, at);
  }
  return pitch;
}

// Answers the y at which the section's content starts, so callers assign the result to y and do
// not add it.
double section(QPainter& p, const Tokens& t, const QString& title, double y) {
  y += drawText(p, textAt(t, {.size = t.fontSize("xl"), .weight = "semibold"}), title, QPointF(kMargin, y));
  return y + t.space(2);
}

// Paints straight onto an image in logical units, with y running down the page as the blocks add
// their heights. The blocks share one painter, so pen and transform changes carry over unless they
// are set again or restored.
QImage page(const std::shared_ptr<const TokenSheet>& sheet, const std::string& theme, double ratio) {
  CssContext context;
  context.viewportWidth = kWidth;
  context.viewportHeight = 1400;
  context.devicePixelRatio = context.linePixelRatio = ratio;
  auto t = Tokens::root(sheet, {{"platform", "desktop"}, {"theme", theme}}, context, safeAreaEnv(0, 0, 0, 0));
  // A second token set, kept apart so that the page's own tokens stay as they are. Only its
  // app-icons value is read, in the icon loop.
  auto pixelLook = Tokens::root(std::make_shared<TokenSheet>(TokenSheet::parse(":root { --app-icons: pixel; }")),
                                {{"theme", theme}});

  // The height is fixed, not worked out from the content: what is drawn below 1230 is cut off, so
  // added swatches or icons may need a larger number. At ratio 1.5 the image is 1560 by 1845
  // pixels.
  const double height = 1230;
  QImage image(int(kWidth * ratio), int(height * ratio), QImage::Format_ARGB32_Premultiplied);
  // Lets the painter take logical units and scale them itself. Without it, ratio 2 would draw the
  // page at its small size in one quarter of the image.
  image.setDevicePixelRatio(ratio);
  image.fill(toQColor(t->color("brimsel-bg")));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  const QColor muted = toQColor(t->color("brimsel-text-muted"));
  double y = kMargin;
  y += drawText(p, textAt(*t, {.size = t->fontSize("2xl"), .weight = "semibold"}),
                QString("Kit gallery: %1, pixel ratio %2").arg(QString::fromStdString(theme)).arg(ratio),
                QPointF(kMargin, y));
  y += t->space(4);

  // Swatches: eight to a row, each a rounded tile with its token name.
  y = section(p, *t, "Colours", y);
  // Tiles step by (1040 - 48) / 8 = 124 and are drawn 116 wide, which leaves a gap of 8.
  const double tileW = (kWidth - 2 * kMargin) / 8, tileH = 44;
  const TextStyle label = textAt(*t, {.color = muted, .size = 11});
  int i = 0;
  for (const char* name : kSwatches) {
    // Integer division picks the row: swatch 39 lands in column 7 of row 4, at x = 24 + 7 * 124 =
    // 892 and 4 * 66 = 264 below the first row. The 22 is room for the name under the tile.
    const double x = kMargin + (i % 8) * tileW, ty = y + (i / 8) * (tileH + 22);
    // drawText leaves its text colour in the painter's pen, so the border pen is set anew for each
    // tile.
    p.setPen(QPen(toQColor(t->color("brimsel-border")), t->len("brimsel-hairline")));
    p.setBrush(toQColor(t->color(name)));
    p.drawRoundedRect(QRectF(x, ty, tileW - 8, tileH), t->radius("md"), t->radius("md"));
    QString shortName = QString(name).remove("brimsel-");
    drawText(p, label, shortName, QPointF(x, ty + tileH + 2));
    ++i;
  }
  // Rounds up to whole rows: 40 swatches give 47 / 8 = 5, and a 41st would make it 6.
  y += ((i + 7) / 8) * (tileH + 22) + t->space(4);

  // Type scale: each step in regular and semibold (the sheet gives leading
  // and tracking for xs, sm and md; the larger sizes are free styles), then
  // tabular figures and mono.
  y = section(p, *t, "Type", y);
  for (const char* step : {"xs", "sm", "md", "xl", "2xl"}) {
    const std::string_view name(step);
    const bool scale = name == "xs" || name == "sm" || name == "md";
    auto styled = [&](std::string_view weight) {
      return scale ? text(*t, step, std::nullopt, weight)
                   : textAt(*t, {.size = t->fontSize(step), .weight = weight});
    };
    const TextStyle regular = styled("regular");
    drawText(p, textAt(*t, {.color = muted, .size = 12, .mono = true}),
             QString("%1 %2px").arg(step).arg(regular.fontSize), QPointF(kMargin, y + 2));
    // Only the regular sample's height moves y on, so the caption and the semibold sample share
    // its row.
    double h = drawText(p, regular, "Relay on this computer 0123456789", QPointF(kMargin + 110, y));
    drawText(p, styled("semibold"), "Semibold", QPointF(kMargin + 640, y));
    y += h + t->space(1);
  }
  const TextStyle tabular = text(*t, "md", std::nullopt, "medium").withTabular();
  // Digits, comma and point stand in the same places in all three, so with digits of equal width
  // the points line up from row to row.
  for (const QString& figures : {QString("1,111.11 MB"), QString("8,808.08 MB"), QString("4,710.93 MB")}) {
    y += drawText(p, tabular, figures + "   tabular figures", QPointF(kMargin, y));
  }
  y += drawText(p, textAt(*t, {.size = 13, .mono = true}), "JetBrains Mono: talvo-relay://3f9a 0O1lI", QPointF(kMargin, y));
  y += t->space(2);
  // A paragraph at an exact fractional pitch.
  const TextStyle body = text(*t, "sm", toQColor(t->color("brimsel-text-subtle")));
  auto para = ExactLines::of(
      "Devices on this network reach the relay directly; everyone else reaches it through the via hub. "
      "Lines of this paragraph sit at the exact pitch of the normal line box, so they do not drift.",
      textAt(*t, {.color = body.color, .size = 13}), ratio);
  // The paragraph is sized by hand to 520 wide and the height it reports for that width.
  para->resize(int(kWidth / 2), para->heightForWidth(int(kWidth / 2)));
  // DrawChildren alone leaves out the widget's window background, so the page's ground shows
  // behind the text.
  para->render(&p, QPoint(int(kMargin), int(y)), QRegion(), QWidget::DrawChildren);
  y += para->height() + t->space(4);

  // Icons: duotone at 24 and 16, then the pixel look.
  y = section(p, *t, "Icons", y);
  const QColor ink = toQColor(t->color("app-ink"));
  const double cell = (kWidth - 2 * kMargin) / 10;
  i = 0;
  for (const orvane_icons::PhosphorIcon* icon : orvane_icons::PhosphorIcons::all) {
    const double x = kMargin + (i % 10) * cell, iy = y + (i / 10) * 86;
    p.save();
    p.translate(x + (cell - 24) / 2, iy);
    orvane_icons::iconPainter(*icon, ink, 2, true, "").paint(p, QSizeF(24, 24));
    // Counted from the large icon's corner: 24 + 6 to the right, and (24 - 16) / 2 = 4 down to
    // centre the small icon beside it.
    p.translate(30, 4);
    orvane_icons::iconPainter(*icon, ink, 2, true, "").paint(p, QSizeF(16, 16));
    p.restore();
    p.save();
    p.translate(x + (cell - 24) / 2, iy + 30);
    // The last argument carries the look; the duotone icons above pass an empty one, which is also
    // the fallback here.
    orvane_icons::iconPainter(*icon, ink, 2, true, pixelLook->raw("app-icons").value_or("")).paint(p, QSizeF(24, 24));
    p.restore();
    drawText(p, label, QString::fromUtf8(icon->name.data(), int(icon->name.size())), QPointF(x, iy + 58));
    ++i;
  }
  y += ((i + 9) / 10) * 86;

  // In right-to-left text the icons with a direction turn round.
  drawText(p, label, "Right to left:", QPointF(kMargin, y + 4));
  double x = kMargin + 90;
  for (const orvane_icons::PhosphorIcon* icon : orvane_icons::PhosphorIcons::all) {
    brimsel::AppIcon widget(*icon, 24);
    widget.setColor(ink);
    widget.setLayoutDirection(Qt::RightToLeft);
    // Asked only after the direction is set. An icon that does not turn is skipped before x moves,
    // so the row has no holes.
    if (!widget.mirrored()) continue;
    widget.resize(24, 24);
    widget.render(&p, QPoint(int(x), int(y)), QRegion(), QWidget::DrawChildren);
    x += 40;
  }
  // The painter has to let go of the image before it is handed back.
  p.end();
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brimsel_gallery OUTPUT_FOLDER\n");
    return 2;
  }
  // Has to come before QApplication, which loads its platform plugin when constructed. A platform
  // already set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (!loadBrimselFonts()) return 1;
  try {
    const std::string tokens = readAsset("tokens.css"), ink = readAsset("ink.css"), appCss = readAsset("app.css");
    auto sheet = std::make_shared<TokenSheet>(TokenSheet::parseAll({tokens, ink, appCss}));
    // Adds to the shared sheet before any page is drawn; the pages then take it as const.
    installSettingsStyles(*sheet);
    const QString out = QString::fromLocal8Bit(argv[1]);
    // A folder that could not be made shows up at the first save, which fails and ends the run.
    QDir().mkpath(out);
    for (const char* theme : {"light", "dark"}) {
      for (double ratio : {1.0, 1.5, 2.0}) {
        // QString::number drops the trailing zero, so the names read kit-light-1x.png and
        // kit-light-1.5x.png.
        const QString file = QString("%1/kit-%2-%3x.png").arg(out, theme, QString::number(ratio));
        if (!page(sheet, theme, ratio).save(file)) {
          std::fprintf(stderr, "gallery: cannot write %s\n", qPrintable(file));
          return 1;
        }
        std::printf("%s\n", qPrintable(file));
      }
      for (double ratio : {1.0, 2.0}) {
        // The page functions share one signature, so a new page needs one more entry here; its
        // name becomes the start of the file name.
        const std::pair<const char*, QImage (*)(const std::shared_ptr<const TokenSheet>&, const std::string&, double)>
            pages[] = {{"controls", controlsPage}, {"settings", settingsPage}, {"text-field", textFieldPage},
                       {"bevel", bevelPage}, {"text-touch", textTouchPage}};
        for (const auto& [name, draw] : pages) {
          const QString file = QString("%1/%2-%3-%4x.png").arg(out, name, theme, QString::number(ratio));
          if (!draw(sheet, theme, ratio).save(file)) {
            std::fprintf(stderr, "gallery: cannot write %s\n", qPrintable(file));
            return 1;
          }
          std::printf("%s\n", qPrintable(file));
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gallery: %s\n", e.what());
    return 1;
  }
  return 0;
}
