/*
 * Draws icons with DrawnIconPainter and with the rsvg-convert program from the same path texts,
 * and compares the two grey pictures pixel by pixel. The remaining tests pin the icon tables, the
 * lookups by name, the choices iconPainter makes and the strength of the tone. The comparing tests
 * start rsvg-convert as a child process, so it must be installed where the system looks for
 * programs.
 */
#include "orvane_icons/icon_painter.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <regex>

#include "orvane_icons/qt_path.h"
#include "tests/util/temp_dir_test_util.h"

namespace orvane_icons {
namespace {

// Pictures on QImage and the reference program need no application.
class IconTest : public ::testing::Test {};

// Our painter's picture of an icon, black on white.
QImage ours(const DrawnIconPainter& painter, int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter p(&image);
  painter.paint(p, QSizeF(side, side));
  // The painter must let go of the image before the picture is converted.
  p.end();
  return image.convertToFormat(QImage::Format_Grayscale8);
}

// Writes the document librsvg draws: tone before glyph, as in paint, and an opacity of 0.2 to
// equal kToneAlpha. If that constant changes, this text must change with it.
std::string svgOf(const std::vector<std::string>& tone, const std::vector<std::string>& main, int viewBox) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(viewBox) + " " +
                    std::to_string(viewBox) + "\" fill=\"#000\">";
  for (const auto& d : tone) svg += "<path d=\"" + d + "\" opacity=\"0.2\"/>";
  for (const auto& d : main) svg += "<path d=\"" + d + "\"/>";
  return svg + "</svg>";
}

// librsvg's picture of the same paths, black on white.
QImage reference(const talvo_test::TempDir& dir, const std::string& name, const std::string& svg, int side) {
  // The picture's name carries its size, while the SVG is simply written again with the same text
  // for the next size.
  const auto in = dir / (name + ".svg");
  const auto out = dir / (name + "-" + std::to_string(side) + ".png");
  talvo_test::writeText(in, svg);
  QProcess rsvg;
  rsvg.start("rsvg-convert", {"-w", QString::number(side), "-h", QString::number(side), "-b", "white", "-o",
                              QString::fromStdString(out.string()), QString::fromStdString(in.string())});
  // These are EXPECTs because ASSERT can only be used in a function returning void, and this one
  // returns the picture.
  EXPECT_TRUE(rsvg.waitForFinished(20000));
  EXPECT_EQ(rsvg.exitCode(), 0) << rsvg.readAllStandardError().toStdString();
  QImage image(QString::fromStdString(out.string()));
  EXPECT_FALSE(image.isNull()) << name;
  return image.convertToFormat(QImage::Format_Grayscale8);
}

// Reads one byte per pixel, so both pictures must be Grayscale8, and the loops follow the size of
// the first, so the second must have the same size. The result runs from 0 for equal pictures to
// 255 for black against white.
int maxDifference(const QImage& a, const QImage& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      worst = std::max(worst, std::abs(int(a.constScanLine(y)[x]) - int(b.constScanLine(y)[x])));
    }
  }
  return worst;
}

// In grey levels out of 255, about a quarter of the range: two renderers do not agree exactly on
// antialiased edges.
constexpr int kTolerance = 64;

TEST_F(IconTest, EveryIconMatchesLibrsvg) {
  talvo_test::TempDir dir;
  int worst = 0;
  for (const PhosphorIcon* icon : PhosphorIcons::all) {
    // Duotone is on, so icons that have a tone layer are compared with it.
    const DrawnIconPainter p = iconPainter(*icon, Qt::black, 2, true, "");
    const std::string svg = svgOf(p.tonePaths, p.mainPaths, 256);
    for (int side : {24, 64}) {
      const int d = maxDifference(ours(p, side), reference(dir, std::string(icon->name), svg, side));
      worst = std::max(worst, d);
      EXPECT_LE(d, kTolerance) << icon->name << " at " << side;
    }
  }
  for (const PixelIcon& pixel : kPixelIcons) {
    // The pixel form is found by name alone, so a made-up icon will do. Its main path is a bare
    // move that draws nothing, and the check on p.pixel proves that the table's path was taken
    // instead.
    const PhosphorIcon named{pixel.name, "", "M0 0"};
    const DrawnIconPainter p = iconPainter(named, Qt::black, 2, true, "pixel");
    ASSERT_TRUE(p.pixel);
    // Whole multiples of the 24-unit grid: one unit covers exactly one or two pixels, which suits
    // drawing without antialiasing.
    for (int side : {24, 48}) {
      // The "px-" prefix keeps these files apart from those of a Phosphor icon with the same name,
      // such as arrow-down.
      EXPECT_LE(maxDifference(ours(p, side), reference(dir, "px-" + std::string(pixel.name), svgOf({}, p.mainPaths, 24), side)),
                kTolerance)
          << pixel.name << " at " << side;
    }
  }
  std::printf("largest grey difference of a duotone icon: %d\n", worst);
}

// The comparison can fail: one arc flag flipped in our copy shows.
TEST_F(IconTest, AFlippedArcFlagIsSeen) {
  talvo_test::TempDir dir;
  const PhosphorIcon& icon = PhosphorIcons::gauge;
  const DrawnIconPainter p = iconPainter(icon, Qt::black, 2, true, "");
  const QImage good = reference(dir, "gauge", svgOf(p.tonePaths, p.mainPaths, 256), 64);
  // The intact icon has to pass first, otherwise the large difference below would prove nothing
  // about the flag.
  EXPECT_LE(maxDifference(ours(p, 64), good), kTolerance);
  // The glyph's big arc with its sweep flag flipped. (A tone layer alone
  // differs by at most a fifth of full black, 51 levels.)
  std::string main(icon.main);
  // An arc lists two radii, rotation, large flag, sweep flag and end point, so the fifth number is
  // the one to flip.
  const std::string corner = "A111.24,111.24,0,0,0,128,40";
  // Stops the test here if the artwork has changed, since replace throws when given npos as its
  // position.
  ASSERT_NE(main.find(corner), std::string::npos);
  main.replace(main.find(corner), corner.size(), "A111.24,111.24,0,0,1,128,40");
  DrawnIconPainter brokenMain = p;
  brokenMain.mainPaths = {main};
  EXPECT_GT(maxDifference(ours(brokenMain, 64), good), kTolerance);
}

TEST_F(IconTest, ChevronRightIsThePublishedArtwork) {
  EXPECT_EQ(PhosphorIcons::chevronRight.tone, "M176,128,96,208V48Z");
  EXPECT_EQ(PhosphorIcons::chevronRight.main,
            "M181.66,122.34l-80-80A8,8,0,0,0,88,48V208a8,8,0,0,0,13.66,5.66l80-80A8,8,0,0,0,181.66,122.34ZM104,188.69V67."
            "31L164.69,128Z");
  EXPECT_EQ(PhosphorIcons::all.size(), 40u);
  // Compared by address: byName hands out the listed icon itself, not a copy.
  EXPECT_EQ(PhosphorIcons::byName("triangle-alert"), &PhosphorIcons::triangleAlert);
  EXPECT_EQ(PhosphorIcons::byName("nope"), nullptr);
}

TEST_F(IconTest, TheScreensIconsAndTheMirrorSet) {
  // In the order of PhosphorIcons::all, which the comparison of the two vectors checks along with
  // the names and their number.
  const std::vector<std::string_view> names{
      "activity", "arrow-down", "arrow-right", "arrow-up", "calendar-days", "check", "chevron-down", "chevron-right",
      "chevron-up", "circle-check", "circle-x", "database", "external-link", "eye", "eye-off", "folder", "gauge",
      "globe", "hard-drive", "hourglass", "laptop", "lock", "mail", "message-square", "minus", "network", "pause",
      "play", "plus", "rotate-ccw", "rotate-ccw-clock", "route", "send", "shield", "sliders-horizontal", "sunrise",
      "triangle-alert", "undo-2", "users", "wifi"};
  std::vector<std::string_view> ours;
  for (const PhosphorIcon* icon : PhosphorIcons::all) {
    ours.push_back(icon->name);
    EXPECT_FALSE(icon->main.empty()) << icon->name;
    EXPECT_NO_THROW(parseSvgPath(icon->main)) << icon->name;
    // The tone may be empty, which parses to an empty path without an error.
    EXPECT_NO_THROW(parseSvgPath(icon->tone)) << icon->name;
  }
  EXPECT_EQ(ours, names);
  // Some of these, such as arrow-left, are not among the icons listed above: mirroredIcon answers
  // for a name whether or not the icon exists here.
  for (const char* n : {"arrow-left", "arrow-right", "chevron-left", "chevron-right", "reply", "send", "undo-2",
                        "skip-forward", "log-out", "panel-left", "external-link", "square-arrow-out-up-right"}) {
    EXPECT_TRUE(mirroredIcon(n)) << n;
  }
  for (const char* n : {"chevron-down", "arrow-up", "globe", "rotate-ccw"}) EXPECT_FALSE(mirroredIcon(n)) << n;
  // The pixel table's first names, where the pixel set draws them.
  std::vector<std::string_view> first;
  for (std::size_t i = 0; i < 9; ++i) first.push_back(kPixelIcons[i].name);
  EXPECT_EQ(first, (std::vector<std::string_view>{"alarm-clock", "anchor", "archive", "arrow-down", "arrow-down-to-line",
                                                  "arrow-left", "arrow-right", "arrow-up", "arrow-up-to-line"}));
}

TEST_F(IconTest, PixelTableIsSortedRectangles) {
  EXPECT_EQ(pixelIconPath("arrow-down"), "M13 12h6v2h-2v2h-2v2h-2v2h-2v-2H9v-2H7v-2H5v-2h6V4h2v8Z");
  // pixelIconPath searches by halves and needs this order. Strictly less also rules out two
  // entries with the same name.
  for (std::size_t i = 1; i < kPixelIcons.size(); ++i) EXPECT_LT(kPixelIcons[i - 1].name, kPixelIcons[i].name);
  // The only command letters let through are M, H, V and Z, so a curve, an arc or a written L
  // fails the match, which has to cover the whole text.
  const std::regex rects("[MmHhVvZz0-9 .,-]*");
  for (const PixelIcon& p : kPixelIcons) {
    EXPECT_TRUE(std::regex_match(std::string(p.path), rects)) << p.name;
    EXPECT_NO_THROW(parseSvgPath(p.path)) << p.name;
  }
}

TEST_F(IconTest, PainterChoices) {
  const QColor ink(10, 20, 30);
  DrawnIconPainter duo = iconPainter(PhosphorIcons::arrowDown, ink, 2, true, "");
  EXPECT_EQ(duo.tonePaths.size(), 1u);
  EXPECT_EQ(duo.toneAlpha, 0.2);
  EXPECT_EQ(duo.viewBox, 256);
  EXPECT_FALSE(duo.pixel);
  EXPECT_TRUE(iconPainter(PhosphorIcons::arrowDown, ink, 2, false, "").tonePaths.empty());
  const PhosphorIcon noTone{"x", "", "M0 0h1v1z"};
  // With duotone asked for but no tone text, the list stays empty instead of holding one empty
  // path.
  EXPECT_TRUE(iconPainter(noTone, ink, 2, true, "").tonePaths.empty());

  DrawnIconPainter px = iconPainter(PhosphorIcons::arrowDown, ink, 2, true, "pixel");
  EXPECT_TRUE(px.pixel);
  EXPECT_EQ(px.viewBox, 24);
  EXPECT_TRUE(px.tonePaths.empty());
  // The pixel branch returns before the tone strength is set.
  EXPECT_FALSE(px.toneAlpha);
  // No pixel form: the normal drawing stays.
  EXPECT_FALSE(iconPainter(PhosphorIcons::network, ink, 2, true, "pixel").pixel);

  // A copy equals its source, so nothing needs repainting; after that, a change to one field, be
  // it colour or tone paths, is enough.
  DrawnIconPainter other = duo;
  EXPECT_FALSE(other.shouldRepaint(duo));
  other.color = Qt::red;
  EXPECT_TRUE(other.shouldRepaint(duo));
  other = duo;
  other.tonePaths = {};
  EXPECT_TRUE(other.shouldRepaint(duo));
}

TEST_F(IconTest, ToneIsTheColourAtOneFifth) {
  // Built by hand with no main path, so that the tone is the only thing drawn.
  DrawnIconPainter p;
  p.tonePaths = {"M0 0H24V24H0Z"};
  p.toneAlpha = 0.2;
  p.color = QColor(0, 0, 0);
  p.viewBox = 24;
  QImage image(24, 24, QImage::Format_ARGB32);
  // On a transparent ground the alpha read back is the tone's own: 0.2 of 255 is 51, give or take
  // one for rounding.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  p.paint(painter, QSizeF(24, 24));
  painter.end();
  EXPECT_NEAR(qAlpha(image.pixel(12, 12)), 0.2 * 255, 1);
}

}  // namespace
}  // namespace orvane_icons
