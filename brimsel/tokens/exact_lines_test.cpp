/*
 * Checks the face measurements and their cache, which widget ExactLines::of() picks, and that
 * lines keep a fractional pitch without drifting. The drift tests come at it from three sides: the
 * computed baselines, the text found under a pointer, and the painted pixels. Pitches such as 17.6
 * and 18.85 are used because a whole-pixel layout would visibly part from them after a few lines.
 */
#include "brimsel/tokens/exact_lines.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <cmath>

#include "brimsel/tokens/fonts.h"
#include "brimsel/tokens/qt_test_app.h"

namespace brimsel {
namespace {

// The height is a multiple of the size, so 13 and 1.35 give a pitch of 17.55, while no height
// leaves the style without a pitch.
TextStyle interStyle(double size, std::optional<double> height) {
  TextStyle s;
  s.family = kSansFamily;
  s.fontSize = size;
  s.height = height;
  s.color = Qt::black;
  return s;
}

class ExactLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::qtTestApp(); }
};

TEST_F(ExactLinesTest, FaceMetricsAreMeasuredOncePerFace) {
  TextStyle a = interStyle(13, std::nullopt);
  FaceRatios r = faceMetrics(a);
  // Inter's ascender and descender: 1984 and 494 units of 2048.
  EXPECT_NEAR(r.ascent, 1984.0 / 2048, 0.002);
  EXPECT_NEAR(r.descent, 494.0 / 2048, 0.002);
  // Counts are compared with this one and not with fixed numbers, since earlier tests may have
  // filled the shared table.
  const std::size_t n = faceMetricsCached();
  TextStyle bigger = interStyle(40, 2.0);
  bigger.color = Qt::red;
  faceMetrics(bigger);  // size, colour and line height are not part of the key
  EXPECT_EQ(faceMetricsCached(), n);
  TextStyle bold = a;
  bold.weight = QFont::Bold;
  faceMetrics(bold);
  EXPECT_EQ(faceMetricsCached(), n + 1);
}

TEST_F(ExactLinesTest, FontChangesForgetTheFaces) {
  faceMetrics(interStyle(13, std::nullopt));
  ASSERT_GT(faceMetricsCached(), 0u);
  // Emitted by hand to stand for a font change, without touching the real fonts.
  emit qGuiApp->fontDatabaseChanged();
  EXPECT_EQ(faceMetricsCached(), 0u);
  // Fills the table again, so that the clearing caused by loading fonts can be seen on its own.
  faceMetrics(interStyle(13, std::nullopt));
  loadBrimselFonts();
  EXPECT_EQ(faceMetricsCached(), 0u);
}

TEST_F(ExactLinesTest, OfWrapsOnlyStylesWithALineHeight) {
  auto plain = ExactLines::of("Relay", interStyle(13, std::nullopt), 2);
  EXPECT_EQ(dynamic_cast<ExactLines*>(plain.get()), nullptr);
  EXPECT_NE(dynamic_cast<QLabel*>(plain.get()), nullptr);
  // A height of zero is a value but not a usable pitch, so it also gets the plain label.
  EXPECT_EQ(dynamic_cast<ExactLines*>(ExactLines::of("Relay", interStyle(13, 0.0), 2).get()), nullptr);

  const TextStyle style = interStyle(15, 1.3);
  auto atOne = ExactLines::of("Relay", style, 1);
  auto* one = dynamic_cast<ExactLines*>(atOne.get());
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->lineHeight(), normalLineBox(style, 1).height);
  EXPECT_FALSE(one->baseline());
  auto atTwo = ExactLines::of("Relay", style, 2);
  auto* two = dynamic_cast<ExactLines*>(atTwo.get());
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->baseline(), normalLineBox(style, 2).ascent);
}

TEST_F(ExactLinesTest, ParagraphKeepsTheExactPitch) {
  ExactLines lines("alpha beta gamma delta epsilon zeta eta theta", interStyle(13, 1.35), 17.6, std::nullopt);
  // Asking for the height is what lays the text out; before this lineCount() would be 0.
  const int h = lines.heightForWidth(40);
  const int n = lines.lineCount();
  ASSERT_GT(n, 4);
  EXPECT_EQ(lines.geometry().lines(), n);
  // The style's 17.55 rounds to 18, while the widget is told 17.6, so each line needs a correction
  // of 0.4.
  EXPECT_EQ(lines.geometry().engine(), 18);
  EXPECT_EQ(h, static_cast<int>(std::ceil(n * 17.6 - 1e-6)));
  for (int i = 1; i < n; ++i) EXPECT_NEAR(lines.lineBaseline(i) - lines.lineBaseline(0), i * 17.6, 1e-9);

  // A pointer over a line's strip finds that line's text, also far down where
  // whole-pixel lines would have drifted by a pixel.
  lines.resize(40, h);
  const QString text = "alpha beta gamma delta epsilon zeta eta theta";
  for (int i = 0; i < n; ++i) {
    const int at = lines.cursorAt(QPointF(1, i * 17.6 + 0.5));
    const int nextStart = i + 1 < n ? lines.cursorAt(QPointF(1, (i + 1) * 17.6 + 0.5)) : int(text.size());
    EXPECT_LT(at, nextStart) << "line " << i;
  }
  EXPECT_EQ(lines.cursorAt(QPointF(1, -10)), 0);
}

// On a screen of the process's pixel ratio (QT_SCALE_FACTOR), the ink of each
// line starts where the exact pitch puts it, with no drift down the paragraph.
TEST(ExactLinesOnScreen, InkFollowsTheExactPitch) {
  testing::qtTestApp();
  const TextStyle style = interStyle(13, 1.45);
  QWidget probe;
  const double dpr = probe.devicePixelRatioF();
  const double pitch = 13 * 1.45;  // 18.85: no whole number of pixels at any tested ratio
  // The same choice of() makes: no baseline at ratio 1, the line box's ascent at any other.
  const std::optional<double> baseline =
      dpr == 1 ? std::nullopt : std::optional<double>(normalLineBox(style, dpr).ascent);
  ExactLines lines("H H H H H H H H H H H H", style, pitch, baseline);
  QPalette palette = lines.palette();
  palette.setColor(QPalette::Window, Qt::white);
  lines.setPalette(palette);
  lines.setAutoFillBackground(true);
  // A width of 14 has room for one H but not two, so the twelve letters make twelve lines.
  lines.resize(14, lines.heightForWidth(14));
  ASSERT_EQ(lines.lineCount(), 12);

  QImage image = lines.grab().toImage().convertToFormat(QImage::Format_Grayscale8);
  ASSERT_NEAR(image.height(), lines.height() * dpr, 1);
  std::vector<int> tops, bottoms;
  // Scans down the image for bands of dark rows. A top is the first row with ink and a bottom the
  // first blank row after it, so the bottom marks the edge the letter stands on.
  bool inInk = false;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    bool ink = false;
    for (int x = 0; x < image.width(); ++x) ink = ink || row[x] < 128;
    if (ink && !inInk) tops.push_back(y);
    if (!ink && inInk) bottoms.push_back(y);
    inInk = ink;
  }
  ASSERT_EQ(tops.size(), 12u) << "dpr " << dpr;
  for (std::size_t i = 0; i < tops.size(); ++i) {
    EXPECT_NEAR(tops[i] - tops[0], i * pitch * dpr, 1.0) << "line " << i << " at dpr " << dpr;
    // The H stands on its baseline.
    EXPECT_NEAR(bottoms[i], lines.lineBaseline(int(i)) * dpr, 1.0) << "line " << i << " at dpr " << dpr;
  }
  // A given baseline must hold exactly for the first line, not just to the nearest pixel.
  if (baseline) {
    EXPECT_NEAR(lines.lineBaseline(0), *baseline, 1e-9);
  }
}

}  // namespace
}  // namespace brimsel
