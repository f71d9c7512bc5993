/*
 * Checks the icon widget through its resolved painter and through grabbed pictures, whose alpha
 * values show where ink fell. The cases cover the pixel look chosen by a token, mirroring under a
 * right-to-left layout, and the fallback from a given colour to the palette. Pictures are turned
 * into ARGB32 before any pixel is read, so that alpha has a known place and range.
 */
#include "brimsel/components/app_icon.h"

#include <gtest/gtest.h>

#include <QImage>

#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/qt_test_app.h"

namespace brimsel {
namespace {

using orvane_icons::PhosphorIcons;

class AppIconTest : public ::testing::Test {
 protected:
  // Widgets cannot be built before a QApplication exists.
  void SetUp() override { testing::qtTestApp(); }
};

TEST_F(AppIconTest, PixelLookWithoutAntiAliasing) {
  auto sheet = std::make_shared<const TokenSheet>(TokenSheet::parse(":root { --app-icons: pixel; }"));
  BrimselTheme theme(sheet, {{"theme", "light"}});
  auto* icon = new AppIcon(PhosphorIcons::arrowDown, 48);
  // Opaque ink, so a fully covered pixel has alpha 255 and a partly covered one shows up as a
  // value in between.
  icon->setColor(QColor(Qt::black));
  theme.setChild(icon);
  EXPECT_TRUE(icon->painter().pixel);
  icon->resize(48, 48);
  const QImage image = icon->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(image.size(), QSize(48, 48));
  // Every pixel is ink or nothing, and there is some of each.
  int ink = 0, between = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) {
      const int a = qAlpha(image.pixel(x, y));
      ink += a == 255;
      between += a != 0 && a != 255;
    }
  }
  EXPECT_EQ(between, 0);
  EXPECT_GT(ink, 0);
  EXPECT_LT(ink, 48 * 48);
}

TEST_F(AppIconTest, MirroredInRightToLeftOnly) {
  AppIcon right(PhosphorIcons::chevronRight, 20);
  AppIcon down(PhosphorIcons::chevronDown, 20);
  EXPECT_FALSE(right.mirrored());
  right.setLayoutDirection(Qt::RightToLeft);
  down.setLayoutDirection(Qt::RightToLeft);
  EXPECT_TRUE(right.mirrored());
  EXPECT_FALSE(down.mirrored());

  // The mirrored widget's picture is the plain one flipped.
  right.setColor(QColor(Qt::black));
  // The same side as the icon: paintEvent flips about the icon's size, and the test flips about
  // the image's width, so the two must agree.
  right.resize(20, 20);
  QImage flipped = right.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  right.setLayoutDirection(Qt::LeftToRight);
  // Flipped left to right after the grab, which should undo the difference between the two
  // layouts.
  QImage plain = right.grab().toImage().convertToFormat(QImage::Format_ARGB32).mirrored(true, false);
  int worst = 0;
  for (int y = 0; y < plain.height(); ++y) {
    for (int x = 0; x < plain.width(); ++x) {
      worst = std::max(worst, std::abs(qAlpha(plain.pixel(x, y)) - qAlpha(flipped.pixel(x, y))));
    }
  }
  // Edge pixels may round differently when drawn flipped, so a small alpha difference passes.
  EXPECT_LE(worst, 2);
}

TEST_F(AppIconTest, InkFromTheWidgetUnlessGiven) {
  AppIcon icon(PhosphorIcons::check, 16);
  // palette() gives a reference to a const palette, so a copy is edited and set back.
  QPalette palette = icon.palette();
  palette.setColor(QPalette::WindowText, QColor(1, 2, 3));
  icon.setPalette(palette);
  EXPECT_EQ(icon.painter().color, QColor(1, 2, 3));
  icon.setColor(QColor(9, 9, 9));
  EXPECT_EQ(icon.painter().color, QColor(9, 9, 9));
  EXPECT_EQ(inkAt(nullptr), QColor(Qt::black));
}

}  // namespace
}  // namespace brimsel
