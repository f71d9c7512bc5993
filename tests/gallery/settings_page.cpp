/*
 * Builds real widget trees in a themed window, brings them into the state to be shown and renders
 * them into images. The pages share one path: a PageWindow is made and its column filled, the
 * window is shown, events and animations are run to their end, and only then is the picture taken.
 * The text field pages also need an active window before they set focus or send hover and touch
 * events, since those states come from the widgets' own event handling. Each picture uses a window
 * of its own, so no focus or selection carries over to the next.
 */
#include "settings_page.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QPainter>
#include <QVBoxLayout>

#include "brimsel/components/pressable.h"
#include "brimsel/components/segmented_control.h"
#include "brimsel/components/switch.h"
#include "brimsel/field/text_field.h"
#include "brimsel/field/text_selection.h"
#include "brimsel/motion/motion_value.h"
#include "brimsel/settings/pane.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "gallery_test_util.h"
#include "orvane_icons/phosphor_icon.h"

using namespace brimsel;
using orvane_icons::PhosphorIcons;
using gallery::renderWindow;
using gallery::settle;

namespace {

// Default-constructs a config, lets f fill it and returns it, so a config can be written inside
// the constructor call that uses it. Fields that f leaves alone keep their defaults.
template <class T, class F>
T make(F f) {
  T c;
  f(c);
  return c;
}

// The two settings work together: the palette holds the colour and the auto fill has Qt paint it
// behind the children. The colour is read once, so a later token change would not reach it.
void ground(BrimselTheme& root, const char* token) {
  QPalette palette = root.palette();
  palette.setColor(QPalette::Window, toQColor(root.tokens()->color(token)));
  root.setPalette(palette);
  root.setAutoFillBackground(true);
}

// A themed window on a ground, holding a column the page fills.
struct PageWindow {
  // The root gets its size and ground first, then a plain page widget whose layout is the column.
  // Widgets added to the column become children of that page.
  PageWindow(const std::shared_ptr<const TokenSheet>& sheet, const std::string& theme, QSize size,
             const char* groundToken, QMargins margins)
      : root(sheet, {{"platform", "desktop"}, {"theme", theme}}) {
    root.resize(size);
    ground(root, groundToken);
    auto* page = new QWidget;
    column = new QVBoxLayout(page);
    column->setContentsMargins(margins);
    root.setChild(page);
  }
  BrimselTheme root;
  // Belongs to the page widget inside root, so it must not be used once the window is gone.
  QVBoxLayout* column;
};

// A small muted caption over a gallery sample.
QLabel* captionLabel(BrimselTheme& root, const QString& text) {
  // The label starts without a parent; the callers add it to a column, whose page then owns it.
  // Its colour and font are copied from the tokens at this moment.
  auto* label = new QLabel(text);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, toQColor(root.tokens()->color("brimsel-text-muted")));
  label->setPalette(pal);
  label->setFont(textAt(*root.tokens(), {.size = 12}).font());
  return label;
}

// f runs before row returns, so a caller's lambda may capture its locals by reference, as pickRow
// does.
SettingRow* row(const std::function<void(SettingRowConfig&)>& f) { return new SettingRow(make<SettingRowConfig>(f)); }

// The title goes to both the pick and its row. The callback is empty, so the selected state stays
// what the caller passed.
QWidget* pickRow(const QString& title, bool selected) {
  auto* pick = new Pick(selected, title, [] {});
  return row([&](SettingRowConfig& c) {
    c.title = title;
    c.control = pick;
  });
}

}  // namespace

QImage settingsPage(const std::shared_ptr<const TokenSheet>& sheet, const std::string& theme, double ratio) {
  // The size is in logical units: at ratio 2 the picture is 1120 by 2120 pixels. Content that
  // needs more than this height does not make the picture taller.
  PageWindow window(sheet, theme, {560, 1060}, "app-paper", {20, 16, 20, 16});
  BrimselTheme& root = window.root;
  QVBoxLayout* column = window.column;

  auto* hero = new PaneHero(make<PaneHeroConfig>([](PaneHeroConfig& c) {
    c.icon = &PhosphorIcons::network;
    c.title = "Relay on this computer";
    c.subtitle = new QLabel("Serving 3 circles since 09:41");
    c.status = PaneHeroStatus{"Running · 12 devices connected", true};
  }));

  auto* relay = new PaneSection(make<PaneSectionConfig>([](PaneSectionConfig& c) {
    c.title = "Relay";
    c.lead = new QLabel("Devices on this network reach the relay directly; everyone else through the via hub.");
    // The cast back to QLabel holds because the line above has just put one there. Wrapping lets
    // the long sentence break within the page's width of 560 - 40 = 520.
    static_cast<QLabel*>(c.lead)->setWordWrap(true);
    c.children = {
        row([](SettingRowConfig& r) {
          r.icon = &PhosphorIcons::wifi;
          r.title = "Host the relay here";
          r.control = new BrimselSwitch(true);
        }),
        row([](SettingRowConfig& r) {
          r.icon = &PhosphorIcons::globe;
          r.title = "Relay address";
          r.value = "talvo-relay://3f9a0c1e27b84d6a.example.net:4433";
          // Nothing on this page taps a row; the empty callback is there so that the row is built
          // as one with an action.
          r.onTap = [] {};
        }),
        row([](SettingRowConfig& r) {
          r.icon = &PhosphorIcons::lock;
          r.title = "Pass phrase";
          r.detail = new QLabel("Members prove it when they connect.");
          r.value = "Set";
          r.onTap = [] {};
        }),
    };
  }));

  auto* segments = new BrimselSegmentedControl;
  segments->setOptions({{"day", "Day"}, {"week", "Week"}, {"month", "Month"}});
  // Names one of the option keys set just above, not its label.
  segments->setSelected("week");
  segments->setSemanticLabel("Traffic over");
  // Captures by reference because one of its rows takes the segments control made above.
  auto* limits = new PaneSection(make<PaneSectionConfig>([&](PaneSectionConfig& c) {
    c.title = "Limits";
    c.children = {
        row([](SettingRowConfig& r) {
          r.icon = &PhosphorIcons::hardDrive;
          r.title = "Storage";
          r.value = "4,710.93 MB of 8,808.08 MB";
          r.onTap = [] {};
        }),
        row([](SettingRowConfig& r) {
          r.icon = &PhosphorIcons::activity;
          r.title = "Traffic";
          r.value = "1,111.11 MB";
          r.onTap = [] {};
        }),
        row([&](SettingRowConfig& r) {
          r.icon = &PhosphorIcons::calendarDays;
          r.title = "Count traffic per";
          r.control = segments;
          r.layout = SettingRowLayout::stacked;
        }),
    };
    c.foot = new QLabel("Limits apply to everyone the relay serves.");
  }));

  auto* schedule = new PaneSection(make<PaneSectionConfig>([](PaneSectionConfig& c) {
    c.title = "Keep room history";
    // Exactly one of the three is selected, as in a real single choice; pickRow does not enforce
    // that.
    c.children = {pickRow("For a week", false), pickRow("For 30 days", true), pickRow("Forever", false)};
  }));

  auto* sharing = new PaneSection(make<PaneSectionConfig>([](PaneSectionConfig& c) {
    c.title = "Sharing";
    c.children = {
        row([](SettingRowConfig& r) {
          r.icon = &PhosphorIcons::folder;
          r.title = "File spaces";
          r.control = new BrimselSwitch(false);
          r.note = "Set a storage limit first";
        }),
        row([](SettingRowConfig& r) {
          r.icon = &PhosphorIcons::users;
          r.title = "Circles";
          r.value = "3";
          r.onTap = [] {};
          // The row keeps its value and callback, so the picture shows an otherwise complete row
          // switched off.
          r.disabled = true;
        }),
        new SettingRowBox(new QLabel("A box of its own: no rule above it.")),
        row([](SettingRowConfig& r) {
          r.icon = &PhosphorIcons::shield;
          r.title = "Start with the computer";
          r.control = new BrimselSwitch(true);
        }),
    };
  }));

  auto* body = new PaneBody({hero, relay, limits, schedule, sharing});
  column->addWidget(body);
  // Takes up the spare height below the body.
  column->addStretch();
  root.show();
  // Delivers the queued calls addressed to the body itself, in four passes, before settle runs the
  // events of the whole application.
  for (int i = 0; i < 4; ++i) QCoreApplication::sendPostedEvents(body, QEvent::MetaCall);
  settle(&root);
  return renderWindow(root, ratio);
}

// The fields are all built first, and the live states are put on afterwards in a fixed order:
// hover, focus on the pass phrase, then focus, selection and toolbar on the last field. Only one
// widget can hold the focus, so the last field must come last.
QImage textFieldPage(const std::shared_ptr<const TokenSheet>& sheet, const std::string& theme, double ratio) {
  PageWindow window(sheet, theme, {560, 520}, "brimsel-bg", {24, 24, 24, 24});
  BrimselTheme& root = window.root;
  QVBoxLayout* column = window.column;
  column->setSpacing(8);
  auto caption = [&](const QString& text) { column->addWidget(captionLabel(root, text)); };
  // Puts the caption and the field in the column and returns the field, so that the page can act
  // on it once the window is shown.
  auto input = [&](const QString& text, const std::function<void(BrimselInputConfig&)>& f) {
    caption(text);
    auto* field = brimselInput(make<BrimselInputConfig>(f));
    column->addWidget(field);
    return field;
  };
  input("Empty, with a placeholder", [](BrimselInputConfig& c) { c.placeholder = QString("Relay name"); });
  BrimselFieldCore* hovered = input("Hovered", [](BrimselInputConfig& c) { c.initialText = QString("Garden club"); });
  BrimselFieldCore* secret = input("Pass phrase (obscured)", [](BrimselInputConfig& c) {
    c.type = BrimselInputType::password;
    c.initialText = QString("correct horse");
  });
  input("Disabled", [](BrimselInputConfig& c) {
    c.initialText = QString("4433");
    c.disabled = true;
  });
  BrimselFieldCore* selected = input("Selection with the context toolbar open", [](BrimselInputConfig& c) {
    c.size = BrimselFieldSize::lg;
    c.initialText = QString("talvo-relay://3f9a0c1e.example.net");
  });
  column->addStretch();
  root.show();
  root.activateWindow();
  // Focus takes effect only in an active window, and an offscreen platform has no user to activate
  // one, so the window is made active by hand before setFocus is called.
  QApplication::setActiveWindow(&root);
  QApplication::processEvents();
  // There is no real pointer here, so the hover comes from a made enter event sent straight to the
  // field.
  QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
  QApplication::sendEvent(hovered, &enter);
  secret->editor()->setFocus();
  settle(&root);
  selected->editor()->setFocus();
  // Covers the 11 characters of "talvo-relay", up to the colon.
  selected->editor()->setSelection(0, 11);
  QApplication::processEvents();
  const QRect caret = selected->editor()->caretRect();
  // The point lies 40 to the left of the caret, at its top. It is mapped from the editor's
  // coordinates to those of the field, whose method takes it.
  selected->openToolbar(selected->editor()->mapTo(selected, QPointF(caret.center().x() - 40, caret.top())));
  // The focus moved: the pass phrase field shows its rest look, the lower
  // field its focus ring.
  settle(&root);
  return renderWindow(root, ratio);
}

namespace {

// A finger: the field takes mouse events that name a touch screen as touch.
const QPointingDevice* galleryFinger() {
  // Static, so the device outlives each event that points to it and all taps come from the same
  // finger.
  static const QPointingDevice device("gallery finger", 7001, QInputDevice::DeviceType::TouchScreen,
                                      QPointingDevice::PointerType::Finger, QInputDevice::Capability::Position, 1, 1);
  return &device;
}

// Sends press and release directly, so both are handled before this returns. The release carries
// no held buttons, because Qt reports the state after the event.
void fingerTap(QWidget* w, QPoint at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {},
                    galleryFinger());
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {},
                      galleryFinger());
  QApplication::sendEvent(w, &release);
}

// One field touched: a tap leaves the caret handle, a double tap a word
// between two handles.
QImage touchShot(const std::shared_ptr<const TokenSheet>& sheet, const std::string& theme, double ratio,
                 const QString& text, int taps, int atChar) {
  // Each shot is 560 by 120 logical units, a size textTouchPage relies on when it stacks two of
  // them.
  PageWindow window(sheet, theme, {560, 120}, "brimsel-bg", {24, 24, 24, 24});
  BrimselTheme& root = window.root;
  QVBoxLayout* column = window.column;
  column->addWidget(captionLabel(
      root, taps == 1 ? "Tapped with a finger: the caret handle" : "Double tapped: a word between its handles"));
  auto* field = brimselInput(make<BrimselInputConfig>([&](BrimselInputConfig& c) { c.initialText = text; }));
  column->addWidget(field);
  column->addStretch();
  root.show();
  root.activateWindow();
  QApplication::setActiveWindow(&root);
  QApplication::processEvents();
  FieldEditor* e = field->editor();
  // Placing the caret first turns a character position into a pixel: the caret's rectangle then
  // gives the x to tap. In "Garden club relay", 6 is the end of "Garden" and 9 lies inside "club".
  e->setCursorPosition(atChar);
  const QPoint at(e->caretRect().center().x(), e->height() / 2);
  // The taps follow at one point with no event processing between them. No double-click event is
  // sent, so the editor sees two plain taps.
  for (int i = 0; i < taps; ++i) fingerTap(e, at);
  settle(&root);
  return renderWindow(root, ratio);
}

}  // namespace

QImage textTouchPage(const std::shared_ptr<const TokenSheet>& sheet, const std::string& theme, double ratio) {
  const QImage tapped = touchShot(sheet, theme, ratio, "Garden club relay", 1, 6);
  const QImage word = touchShot(sheet, theme, ratio, "Garden club relay", 2, 9);
  // width() and height() count device pixels, so ratio 2 gives 1120 by 240 + 240.
  QImage out(tapped.width(), tapped.height() + word.height(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(ratio);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.drawImage(QPointF(0, 0), tapped);
  // The painter works in logical units, so the offset is 120 at any ratio; the plain height()
  // would be 240 at ratio 2 and leave a gap.
  p.drawImage(QPointF(0, tapped.deviceIndependentSize().height()), word);
  return out;
}
