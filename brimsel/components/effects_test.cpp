/*
 * Checks the effects by painting into small images and reading single pixels whose expected values
 * follow from the geometry. The first tests need no window: colour matrix, blur, and outer and
 * inset shadows. The KitEffects tests open a themed window, because they compare against its
 * tokens or grab what its widgets paint. Glass and Stripes are small widgets for the backdrop
 * test, one showing nothing but its backdrop and the other a sharp colour edge to blur.
 */
#include "brimsel/components/effects.h"

#include <gtest/gtest.h>

#include <QPainter>

#include "brimsel/components/pill.h"
#include "brimsel/components/kit_test_util.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {
namespace {

TEST(Saturate, IdentityAtOneAndLuminanceGreyAtZero) {
  const ColorMatrix one = saturateMatrix(1);
  const ColorMatrix identity = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0};
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(one[i], identity[i], 1e-12) << i;
  const ColorMatrix zero = saturateMatrix(0);
  for (int row = 0; row < 3; ++row) {
    EXPECT_DOUBLE_EQ(zero[row * 5 + 0], 0.213);
    EXPECT_DOUBLE_EQ(zero[row * 5 + 1], 0.715);
    EXPECT_DOUBLE_EQ(zero[row * 5 + 2], 0.072);
  }
  // Applied to pixels, opaque and half transparent (premultiplied).
  QImage image(2, 1, QImage::Format_ARGB32_Premultiplied);
  image.setPixel(0, 0, qRgba(200, 100, 50, 255));
  // Premultiplying at alpha 128 rounds the channels, which is why the grey is later compared with
  // a tolerance of 2.
  image.setPixel(1, 0, qPremultiply(qRgba(200, 100, 50, 128)));
  QImage kept = image;
  applyColorMatrix(kept, one);
  // Exact equality holds because rounding brings the identity's results back to the same whole
  // numbers.
  EXPECT_EQ(kept, image);
  applyColorMatrix(image, zero);
  // 42.6 + 71.5 + 3.6 = 117.7, rounded to 118.
  const int grey = int(std::lround(0.213 * 200 + 0.715 * 100 + 0.072 * 50));
  EXPECT_EQ(image.pixel(0, 0), qRgba(grey, grey, grey, 255));
  const QRgb half = qUnpremultiply(image.pixel(1, 0));
  EXPECT_EQ(qAlpha(half), 128);
  EXPECT_NEAR(qRed(half), grey, 2);
  // At zero the three rows are equal, so the channels agree exactly, whatever rounding came
  // before.
  EXPECT_EQ(qRed(half), qGreen(half));
  EXPECT_EQ(qGreen(half), qBlue(half));
}

TEST(Blur, KeepsTheSumAndSpreadsAnEdge) {
  QImage image(41, 1, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setPixel(20, 0, qRgba(255, 255, 255, 255));
  gaussianBlur(image, 2, true);  // one row: clamped above and below
  int sum = 0;
  for (int x = 0; x < 41; ++x) sum += qAlpha(image.pixel(x, 0));
  // The blur spreads the one lit pixel without adding or losing light; the slack covers rounding
  // to whole alpha values in each pixel.
  EXPECT_NEAR(sum, 255, 12);
  EXPECT_GT(qAlpha(image.pixel(20, 0)), qAlpha(image.pixel(22, 0)));
  // Three deviations of 2 reach 6 pixels, so the seventh is dark.
  EXPECT_EQ(qAlpha(image.pixel(20 - 7, 0)), 0);  // beyond three deviations
}

TEST(OuterLayers, BlurRadiusFromTheDeviation) {
  const std::vector<CssShadow> shadows = {
      {0, 1, 1, 0, {0, 0, 0, 0.2}, false},
      {0, 2, 4, 1, {0, 0, 0, 0.3}, false},
      {0, 1, 0, 0, {1, 1, 1, 0.7}, true},
  };
  // The third shadow is inset and drops out; the other two keep their order.
  const std::vector<BoxShadow> layers = outer(shadows);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].blurRadius, 0);  // sigma 0.5: hard
  // Blur 4 is a deviation of 2, and (2 - 0.5) / 0.57735 = 2.598.
  EXPECT_NEAR(layers[1].blurRadius, 2.598, 1e-3);
  EXPECT_EQ(layers[1].spread, 1);
  EXPECT_EQ(layers[1].dy, 2);
}

TEST(InsetShadows, OnlyVisibleInsetShadowsPaint) {
  // Three reasons in turn: not inset, inset but fully transparent, and inset with a faint colour,
  // which counts as visible.
  EXPECT_TRUE(BrimselInsetShadows({{0, 1, 2, 0, {0, 0, 0, 0.5}, false}}, 4).empty());
  EXPECT_TRUE(BrimselInsetShadows({{0, 1, 2, 0, {0, 0, 0, 0}, true}}, 4).empty());
  EXPECT_FALSE(BrimselInsetShadows({{0, 1, 2, 0, {0, 0, 0, 0.1}, true}}, 4).empty());
  // `c` differs from the others in its blur alone, so same() has to look past the count and
  // radius.
  BrimselInsetShadows a({{0, 1, 2, 0, {0, 0, 0, 0.1}, true}}, 4), b({{0, 1, 2, 0, {0, 0, 0, 0.1}, true}}, 4),
      c({{0, 1, 3, 0, {0, 0, 0, 0.1}, true}}, 4);
  EXPECT_TRUE(a.same(b));
  EXPECT_FALSE(a.same(c));
}

// Spread 2 and offset (0, 1) on a 40 x 20 box: the lit ring is the box minus
// the box shrunk by 2 and moved down by 1; nothing falls outside the box.
TEST(InsetShadows, RingInsideTheBoxOnly) {
  for (double blur : {0.0, 4.0}) {
    SCOPED_TRACE(blur);
    // Radius 0 keeps the corners square, so without blur each band has an exact edge.
    BrimselInsetShadows inset({{0, 1, blur, 2, {0, 0, 0, 1}, true}}, 0);
    QImage image(60, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      QPainter p(&image);
      inset.paint(p, QRectF(10, 10, 40, 20));
    }
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 60; ++x) {
        // The box covers columns 10 to 49 and rows 10 to 29; those pixels are skipped and the rest
        // must stay clear.
        if (x >= 10 && x < 50 && y >= 10 && y < 30) continue;
        ASSERT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;
      }
    }
    if (blur == 0) {
      // Coordinates from here on are relative to the box's corner.
      auto lit = [&](int x, int y) { return qAlpha(image.pixel(10 + x, 10 + y)); };
      EXPECT_EQ(lit(20, 0), 255);
      EXPECT_EQ(lit(20, 2), 255);   // the top band is 3 high: spread 2 and 1 down
      EXPECT_EQ(lit(20, 3), 0);
      EXPECT_EQ(lit(20, 18), 0);
      EXPECT_EQ(lit(20, 19), 255);  // the bottom band is 1 high
      // With no sideways offset both side bands are 2 wide: columns 0 and 1, and columns 38 and
      // 39.
      EXPECT_EQ(lit(1, 10), 255);
      EXPECT_EQ(lit(2, 10), 0);
      EXPECT_EQ(lit(38, 10), 255);
      EXPECT_EQ(lit(37, 10), 0);
    } else {
      // Row 14 is the fifth row of the box, beyond the 3 high band, so its light comes from the
      // blur and must be weaker than at the edge.
      EXPECT_GT(qAlpha(image.pixel(30, 10)), qAlpha(image.pixel(30, 14)));
      EXPECT_GT(qAlpha(image.pixel(30, 14)), 0);
    }
  }
}

TEST(BoxShadows, PaintedAroundAndBelowTheBox) {
  QImage image(60, 40, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    // The box spans rows 10 to 29, so the shadow's unblurred shape spans rows 13 to 32.
    paintBoxShadows(p, QRectF(20, 10, 20, 20), 4, {{{0, 0, 0, 1}, 0, 3, toolkitBlurRadius(4), 0}});
  }
  // The first row past the unblurred shape, lit by the blur alone.
  EXPECT_GT(qAlpha(image.pixel(30, 33)), 0);   // below: moved down by 3
  EXPECT_EQ(qAlpha(image.pixel(30, 2)), 0);    // well above: nothing
  // The shadow is filled under the box as well, not cut out, so its middle is nearly opaque.
  EXPECT_GT(qAlpha(image.pixel(30, 20)), 250);
}

class KitEffects : public ::testing::Test {
 protected:
  // The window and its widgets need the application object first.
  void SetUp() override { testing::controlsTestApp(); }
};

TEST_F(KitEffects, RaisedSurfaceShadowsFromTheTokens) {
  testing::KitWindow w;
  auto t = w.root.tokens();
  const std::vector<CssShadow> shadows = cssShadowsOf(*t);
  // One inset highlight, then the two layers of brimsel-shadow-2.
  ASSERT_EQ(shadows.size(), 3u);
  EXPECT_TRUE(shadows[0].inset);
  EXPECT_EQ(shadows[0].dy, evalNumber(*t->raw("brimsel-hairline")));
  EXPECT_EQ(shadows[0].color, t->color("brimsel-glass-highlight"));
  // The order matters too: the token's layers follow the highlight unchanged.
  EXPECT_EQ(std::vector<CssShadow>(shadows.begin() + 1, shadows.end()), t->cssShadows("brimsel-shadow-2"));
}

// A surface whose whole look is its backdrop.
class Glass : public QWidget {
 public:
  using QWidget::QWidget;
  bool enabled = true;

 protected:
  void paintEvent(QPaintEvent*) override {
    // Checked before a painter is opened, so the surface leaves no trace in its own capture.
    if (BrimselBackdrop::capturing(this)) return;
    QPainter p(this);
    BrimselBackdrop::paint(p, this, QRectF(rect()), 8, *BrimselTheme::of(this), enabled);
  }
};

// Red on the left half, blue on the right.
class Stripes : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(0, 0, width() / 2, height()), Qt::red);
    // The right part takes the remainder, so an odd width leaves no gap: 201 splits into 100 and
    // 101.
    p.fillRect(QRect(width() / 2, 0, width() - width() / 2, height()), Qt::blue);
  }
};

TEST_F(KitEffects, BackdropBlursWhatLiesBehindWithinItsCorners) {
  testing::KitWindow w;
  auto* stripes = new Stripes;
  stripes->setFixedSize(200, 100);
  w.column->addWidget(stripes);
  // A child of the stripes, so the stripes' own painting is what the backdrop captures.
  auto* glass = new Glass(stripes);
  glass->setGeometry(60, 20, 80, 60);
  w.showActive();
  // The picture is taken of the root, so the surface's corner is mapped into root coordinates.
  const QPoint at = glass->mapTo(&w.root, QPoint(0, 0));
  QImage image = w.root.grab().toImage();
  // The colours meet at column 100 of the stripes, which is column 40 of a surface placed at 60.
  // Both colours must show here once blurred.
  const QColor middle = image.pixelColor(at + QPoint(40, 30));  // on the red-blue edge
  EXPECT_GT(middle.red(), 60);
  EXPECT_GT(middle.blue(), 60);
  const QColor corner = image.pixelColor(at);  // outside the rounded corner: untouched
  EXPECT_EQ(corner, QColor(Qt::red));
  glass->enabled = false;
  // No update() is needed after the switch, as grab() paints the widgets anew.
  image = w.root.grab().toImage();
  // Column 39 is the last red one, so without the backdrop it must be pure red right beside the
  // edge.
  EXPECT_EQ(image.pixelColor(at + QPoint(39, 30)), QColor(Qt::red));
}

TEST_F(KitEffects, PillColoursByToneAndVariant) {
  testing::KitWindow w;
  const Tokens& t = *w.root.tokens();
  auto c = [&](const char* name) { return toQColor(t.color(name)); };
  PillColors p = pillColors(t, BrimselPillTone::neutral, BrimselPillVariant::solid);
  EXPECT_EQ(p.fill, c("brimsel-gray-9"));
  EXPECT_EQ(p.text, c("brimsel-accent-contrast"));
  // A solid pill's border is a transparent colour, while the talvo variant below marks its missing
  // fill with an invalid colour. The two are not interchangeable in these checks.
  EXPECT_EQ(p.border.alpha(), 0);
  p = pillColors(t, BrimselPillTone::accent, BrimselPillVariant::solid);
  EXPECT_EQ(p.fill, c("brimsel-accent-solid"));
  EXPECT_EQ(p.text, c("brimsel-accent-contrast"));
  p = pillColors(t, BrimselPillTone::danger, BrimselPillVariant::talvo);
  EXPECT_EQ(p.border, c("brimsel-danger-border"));
  EXPECT_FALSE(p.fill.isValid());
  EXPECT_EQ(p.text, c("brimsel-danger-text"));
  p = pillColors(t, BrimselPillTone::success, BrimselPillVariant::soft);
  EXPECT_EQ(p.fill, c("brimsel-success-soft"));
  EXPECT_EQ(p.text, c("brimsel-success-text"));
  p = pillColors(t, BrimselPillTone::neutral, BrimselPillVariant::soft);
  // Neutral takes its soft look from the hover and muted text tokens, where success has soft
  // tokens of its own.
  EXPECT_EQ(p.fill, c("brimsel-hover"));
  EXPECT_EQ(p.text, c("brimsel-text-muted"));
  p = pillColors(t, BrimselPillTone::warning, BrimselPillVariant::solid);
  // Solid warning has its own contrast colour instead of the accent's, which the neutral and
  // accent pills share.
  EXPECT_EQ(p.text, c("brimsel-warning-contrast"));
}

TEST_F(KitEffects, NarrowPillKeepsItsHeightAndClipsTheLabel) {
  testing::KitWindow w;
  // The label is far longer than the 50 pixels allowed below, so it has to be cut.
  auto* pill = new BrimselPill("Waiting for the circle", BrimselPillTone::accent, BrimselPillVariant::solid);
  w.column->addWidget(pill, 0, Qt::AlignLeft | Qt::AlignTop);
  w.showActive();
  EXPECT_EQ(pill->sizeHint().height(), 22);
  pill->setFixedWidth(50);
  // Lets the layout take in the new width before the picture is grabbed.
  QApplication::processEvents();
  const QImage image = pill->grab().toImage();
  EXPECT_EQ(image.height(), 22);
  // The solid fill reaches the right end, and the label stops at the padding.
  const QColor fill = toQColor(w.root.tokens()->color("brimsel-accent-solid"));
  // Column 46 is close to the right end of the 50, where an unclipped label could cover the fill.
  EXPECT_EQ(image.pixelColor(46, 11).rgb(), fill.rgb());
  EXPECT_NE(image.pixelColor(1, 1).rgb(), fill.rgb());  // outside the rounded end
}

}  // namespace
}  // namespace brimsel
