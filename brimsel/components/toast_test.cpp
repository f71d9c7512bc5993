#include "brimsel/components/toast.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QTest>

#include "brimsel/components/kit_test_util.h"
#include "brimsel/core/token_names.h"
#include "brimsel/tokens/text_style.h"

namespace brimsel {
namespace {

class ToastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::controlsTestApp();
    // Durations of 0 ms: notices come and go without waiting for a fade.
    DesktopSettings::instance().setLook({.reducedMotion = true});
  }
  void TearDown() override { DesktopSettings::instance().setLook({}); }
};

// A shown window whose one screen sits under a toast provider.
struct Shown {
  Shown() : w("light", 400, 400), provider(new BrimselToastProvider) {
    provider->setChild(new QWidget);
    w.column->addWidget(provider);
    w.showActive();
  }
  BrimselToastHost& host() { return *provider->host(); }
  testing::KitWindow w;
  BrimselToastProvider* provider;
};

TEST_F(ToastTest, ScreensUnderAProviderReachItsHost) {
  testing::KitWindow w;
  auto* provider = new BrimselToastProvider;
  auto* screen = new QWidget;
  auto* button = new QWidget(screen);
  provider->setChild(screen);
  w.column->addWidget(provider);
  EXPECT_EQ(&BrimselToast::of(button), provider->host());
  QWidget outside;
  try {
    BrimselToast::of(&outside);
    FAIL() << "no provider, yet a host";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "BrimselToast.of must be used within a BrimselToastProvider");
  }
}

TEST_F(ToastTest, NoticesStackKeepThreeAndLeaveOnTime) {
  Shown shown;
  BrimselToastHost& host = shown.host();
  EXPECT_TRUE(host.testAttribute(Qt::WA_TransparentForMouseEvents));
  host.showNotice("Limits saved.");
  host.showNotice("Relay paused.", std::chrono::milliseconds(30));
  EXPECT_EQ(host.notices(), (QStringList{"Limits saved.", "Relay paused."}));
  // Newest at the bottom, each above the next.
  auto labels = host.findChildren<QLabel*>("brimsel-toast");
  ASSERT_EQ(labels.size(), 2);
  EXPECT_LT(labels[0]->geometry().bottom(), labels[1]->geometry().top());
  EXPECT_GT(labels[1]->geometry().bottom(), host.height() - 60);
  // Past the short notice's time, short of the other's.
  testing::testClock().advance(std::chrono::milliseconds(80));
  EXPECT_EQ(host.notices(), QStringList{"Limits saved."});
  host.showNotice("One.");
  host.showNotice("Two.");
  host.showNotice("Three.");
  EXPECT_EQ(host.notices(), (QStringList{"One.", "Two.", "Three."}));
  // Said to assistive technology by name.
  labels = host.findChildren<QLabel*>("brimsel-toast");
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(labels.back());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->text(QAccessible::Name), "Three.");
  // An alert, which screen readers say as it appears.
  EXPECT_EQ(node->role(), QAccessible::AlertMessage);
}

TEST_F(ToastTest, HostStaysAboveScreensAddedLater) {
  testing::KitWindow w;
  auto* provider = new BrimselToastProvider;
  w.column->addWidget(provider);
  provider->setChild(new QWidget);
  w.showActive();
  new QWidget(provider);
  QApplication::processEvents();
  EXPECT_EQ(provider->children().last(), provider->host());
}

// A notice shown while the scheme turns dark turns with it: its text stays
// in the set's background colour on the set's text-coloured surface.
TEST_F(ToastTest, ANoticeTakesTheSchemeItStandsIn) {
  Shown shown;
  BrimselToastHost& host = shown.host();
  host.showNotice("Limits saved.");
  auto* label = host.findChild<QLabel*>("brimsel-toast");
  ASSERT_NE(label, nullptr);
  const QColor light = label->palette().color(QPalette::WindowText);
  shown.w.root.setRootAttrs({{"platform", "desktop"}, {"theme", "dark"}});
  QApplication::processEvents();
  auto t = BrimselTheme::maybeOf(&host);
  ASSERT_NE(t, nullptr);
  const QColor dark = label->palette().color(QPalette::WindowText);
  EXPECT_NE(dark, light);
  EXPECT_EQ(dark, toQColor(t->color(token::bg)));
}

}  // namespace
}  // namespace brimsel
