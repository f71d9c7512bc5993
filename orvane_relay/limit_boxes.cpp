/*
 * Builds the disk, traffic and share editors from kit rows, sliders and switches, with the limits
 * worked out by the host model. Each editor keeps its limits in one shared HostLimits: controls
 * read it when touched, derive new limits and pass them to `change`, storing nothing themselves.
 * The owner answers with refitLimits, which runs the refits hung under a root; only there is the
 * shared copy replaced and the controls brought up to date. A refit that answers false means the
 * rows no longer match, and that editor has to be built again.
 */
#include "orvane_relay/limit_boxes.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "brimsel/components/segmented_control.h"
#include "brimsel/components/switch.h"
#include "brimsel/core/token_names.h"
#include "brimsel/core/words.h"
#include "brimsel/settings/pane.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_icons/phosphor_icon.h"
#include "orvane_relay/host_model/limit_words.h"
#include "orvane_relay/retro_buttons.h"
#include "orvane_relay/step_slider_widget.h"

namespace orvane_relay {

using talvo_messaging::DriveChoice;
using talvo_messaging::HostCircle;
using talvo_messaging::HostLimits;
namespace hm = host_model;

namespace pane_parts {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QColor colourAt(const QWidget* w, std::string_view name, QColor fallback) {
  auto t = brimsel::tokensAt(w);
  return t ? brimsel::toQColor(t->color(name)) : fallback;
}

// The detail becomes a plain-text, wrapping label, so markup characters in it show as typed. An
// empty key leaves the row without an object name, and an absent value leaves the config's value
// unset.
QWidget* row(const std::string& key, const std::string& icon, const std::string& title,
             const std::optional<std::string>& detail, QWidget* control, const std::optional<std::string>& value,
             bool stacked, std::function<void()> onTap) {
  brimsel::SettingRowConfig config;
  config.icon = orvane_icons::PhosphorIcons::byName(icon);
  config.title = qs(title);
  if (detail) {
    auto* label = new QLabel(qs(*detail));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    config.detail = label;
  }
  config.control = control;
  if (value) config.value = qs(*value);
  config.layout = stacked ? brimsel::SettingRowLayout::stacked : brimsel::SettingRowLayout::trailing;
  config.onTap = std::move(onTap);
  auto* w = new brimsel::SettingRow(std::move(config));
  if (!key.empty()) w->setObjectName(qs(key));
  return w;
}

QWidget* section(const std::optional<std::string>& title, QWidget* lead, QWidget* foot, std::vector<QWidget*> rows,
                 const std::string& key) {
  brimsel::PaneSectionConfig config;
  if (title) config.title = qs(*title);
  config.lead = lead;
  config.foot = foot;
  config.children = std::move(rows);
  auto* w = new brimsel::PaneSection(std::move(config));
  if (!key.empty()) w->setObjectName(qs(key));
  return w;
}

namespace {
// Fonts and colours come from the place once the label is in the tree.
class TokenLabel final : public brimsel::Styled<QLabel> {
 public:
  // Size, ink and weight are kept as bare pointers and a view, not as copies, so what the caller
  // passes must outlive the label. String literals do.
  TokenLabel(const QString& text, const char* size, std::string_view ink, const char* weight)
      : Styled(text), _size(size), _ink(ink), _weight(weight) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
  }

 protected:
  void applyLook() override {
    auto t = brimsel::tokensAt(this);
    // With no theme above there is nothing to read, and the label keeps the font and palette it
    // has.
    if (!t) return;
    brimsel::PageTextArgs args;
    args.color = brimsel::toQColor(t->color(_ink));
    args.weight = _weight;
    const auto style = brimsel::pageText(*t, t->fontSize(_size), args);
    setFont(style.font());
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, brimsel::toQColor(t->color(_ink)));
    setPalette(pal);
  }

 private:
  const char* _size;
  std::string_view _ink;
  const char* _weight;
};
}  // namespace

QWidget* text(const std::string& s, const char* size, std::string_view ink, const char* weight,
              const std::string& key) {
  auto* label = new TokenLabel(qs(s), size, ink, weight);
  if (!key.empty()) label->setObjectName(qs(key));
  return label;
}

QWidget* column(std::vector<QWidget*> children, int gap) {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(gap);
  for (auto* c : children) l->addWidget(c);
  return w;
}

}  // namespace pane_parts

using namespace pane_parts;

namespace {

using Used = const std::map<std::string, std::int64_t>*;
using Refit = std::function<bool(const HostLimits&, Used)>;

// What `refitLimits` finds under an editor.
class RefitHolder final : public QObject {
 public:
  // A plain QObject that carries a function, so that an editor's refit can hang in the widget tree
  // and be found there by type.
  RefitHolder(Refit f, QObject* parent) : QObject(parent), refit(std::move(f)) {}
  Refit refit;
};

// The limits an editor shows now: its controls read them when touched.
using Now = std::shared_ptr<HostLimits>;

// An unchanged text is not set again. A null widget, or one that is no QLabel, fails the cast and
// is ignored.
void setText(QWidget* label, const std::string& s) {
  if (auto* l = qobject_cast<QLabel*>(label); l && l->text() != qs(s)) l->setText(qs(s));
}

// The cast is unchecked, so `row` must be a widget made by row() above.
void setRowValue(QWidget* row, const std::string& s) { static_cast<brimsel::SettingRow*>(row)->setValue(qs(s)); }

// The control knows its options by string, so each number travels as decimal text: option 50 is
// given as "50", and a choice of "50" is parsed back to 50 before `change` gets it. Text that does
// not parse as a number changes nothing.
brimsel::BrimselSegmentedControl* seg(const std::string& key, const std::vector<hm::SegOption>& options,
                                      std::int64_t v, const std::string& label,
                                      std::function<void(std::int64_t)> change) {
  auto* control = new brimsel::BrimselSegmentedControl;
  control->setObjectName(qs(key));
  std::vector<brimsel::BrimselSegmentedOption> opts;
  for (const auto& o : options) opts.push_back({QString::number(o.value), qs(o.label)});
  control->setOptions(std::move(opts));
  control->setSelected(QString::number(v));
  control->setSize(brimsel::BrimselSegmentedSize::sm);
  control->setExpand(true);
  control->setSemanticLabel(qs(brimsel::t(label)));
  control->setOnChanged([change = std::move(change)](const QString& value) {
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok);
    if (ok) change(n);
  });
  return control;
}

}  // namespace

// As a child of `root` the holder is found by refitLimits and deleted with the widgets its
// function points to, so nobody has to remove it.
void onRefit(QWidget* root, Refit f) { new RefitHolder(std::move(f), root); }

bool refitLimits(QWidget* root, const HostLimits& limits, Used used) {
  bool fits = true;
  // The search goes through all descendants but leaves out `root` itself; an editor's holder is
  // its child, so `root` may be the editor or any widget above it. The list holds bare pointers,
  // so a refit must not delete objects under `root` while the loop runs.
  for (QObject* o : root->findChildren<QObject*>()) {
    // The refit stands left of `&&` so that it runs even after an earlier one answered false. With
    // answers false, true the second editor is still brought up to date, and the result stays
    // false.
    if (auto* h = dynamic_cast<RefitHolder*>(o)) fits = h->refit(limits, used) && fits;
  }
  return fits;
}

QWidget* makeDiskBox(const HostLimits& limits, const std::optional<DriveChoice>& drive, LimitsChange change) {
  const hm::DiskBox box = hm::diskBoxOf(limits, drive);
  // Shared by the slider's callback and the refit, so a drag after a refit starts from the
  // refitted limits and not from those the box was built with.
  Now now = std::make_shared<HostLimits>(limits);
  auto* top = new QWidget;
  auto* topRow = new QHBoxLayout(top);
  topRow->setContentsMargins(0, 0, 0, 0);
  auto* value = text(box.shownText, "2xl", brimsel::token::appInk, "semibold", "host-disk-value");
  topRow->addWidget(value, 0, Qt::AlignBottom);
  topRow->addStretch(1);
  auto* ofMost = text(box.ofMost, "sm", brimsel::token::appInk3);
  topRow->addWidget(ofMost, 0, Qt::AlignBottom);
  auto* slider = new StepSliderWidget(box.slider());
  slider->setObjectName(QStringLiteral("host-disk"));
  slider->setLabel(qs(brimsel::t("Storage for the relay")));
  // Read out in the words shown: the value in GB, its text "25 GB".
  auto gigabytes = [](const hm::DiskBox& b) {
    std::vector<double> v;
    // Steps are in bytes and a GB is 10^9 of them, so a step of 25,000,000,000 reads as 25.
    for (std::int64_t s : b.steps) v.push_back(double(s) / 1e9);
    return v;
  };
  slider->setValues(gigabytes(box));
  slider->setValueText(qs(box.stepText(box.index)));
  slider->setAccessibleDescription(qs(box.stepText(box.index)));
  // The box is worked out again from the current limits at each change, since the step index `i`
  // has a meaning only together with those limits. `drive` is the one given at build time; a
  // different drive needs a new box.
  slider->setOnChanged([now, drive, change](int i) { change(hm::diskBoxOf(*now, drive).change(*now, i)); });
  auto* holds = text(box.holds, "sm", brimsel::token::appInk2, "regular", "host-disk-holds");
  auto* boxed = new brimsel::SettingRowBox(column({top, slider, holds}, 8));
  auto* history = row({}, "rotate-ccw-clock", brimsel::t("History"), {}, nullptr, box.history);
  auto* files = row({}, "folder", brimsel::t("Files"), {}, nullptr, box.files);
  auto* held = row({}, "mail", brimsel::t("Held DMs"), {}, nullptr, box.held);
  auto* lead = text(box.lead);
  auto* w = section(brimsel::t("Storage"), lead,
                    text(brimsel::t("If the drive gets within 5% of full, it stops taking new files and says so.")),
                    {boxed, history, files, held}, "host-disk-box");
  // Everything is captured by value, the widgets as bare pointers. Those stay good because the
  // refit belongs to `w` and goes when the box does.
  onRefit(w, [=](const HostLimits& l, Used) {
    *now = l;
    const hm::DiskBox b = hm::diskBoxOf(l, drive);
    setText(lead, b.lead);
    setText(value, b.shownText);
    setText(ofMost, b.ofMost);
    setText(holds, b.holds);
    // The slider is replaced only when its number of steps or its position differs. After a user's
    // own drag the owner usually sends back the same index, and the slider under the pointer is
    // then left alone.
    if (slider->slider().count != b.slider().count || slider->slider().index != b.index) slider->setSlider(b.slider());
    slider->setValues(gigabytes(b));
    slider->setValueText(qs(b.stepText(b.index)));
    slider->setAccessibleDescription(qs(b.stepText(b.index)));
    setRowValue(history, b.history);
    setRowValue(files, b.files);
    setRowValue(held, b.held);
    return true;
  });
  return w;
}

QWidget* makeTrafficBox(const HostLimits& limits, LimitsChange change) {
  using TB = hm::TrafficBox;
  const TB box = hm::trafficBoxOf(limits);
  Now now = std::make_shared<HostLimits>(limits);
  // Each control alters one field of the limits held at the moment of the touch and leaves the
  // others as they are. The segment itself does not write to `now`; that waits for the refit.
  auto* up = seg("host-up", box.up, limits.up, "Upload", [now, change](std::int64_t v) { change(TB::withUp(*now, v)); });
  auto* down = seg("host-down", box.down, limits.down, "Download",
                   [now, change](std::int64_t v) { change(TB::withDown(*now, v)); });
  auto* carries = text(box.carries, "sm", brimsel::token::appInk3, "regular", "host-carries");
  auto* speed = section(brimsel::t("Speed"), nullptr, carries,
                        {row({}, "arrow-up", brimsel::t("Upload"), brimsel::t("What leaves this device for your circles."),
                             up, {}, true),
                         row({}, "arrow-down", brimsel::t("Download"), brimsel::t("What comes in from them."), down, {},
                             true)});
  std::vector<QWidget*> monthRows;
  auto* month = seg("host-month", box.month, limits.month, "Monthly total",
                    [now, change](std::int64_t v) { change(TB::withMonth(*now, v)); });
  monthRows.push_back(row({}, "calendar-days", brimsel::t("Monthly total"), brimsel::t("Up and down together."), month,
                          {}, true));
  QWidget* day = nullptr;
  // Sets what a day button does for the limits shown now.
  std::function<void(const TB&)> armDays = [](const TB&) {};
  // The reset day has its row only when the model shows one. Otherwise `day` stays null and
  // armDays stays a function that does nothing, so the refit can use both without knowing which
  // case it is in.
  if (box.resetShown) {
    auto* days = new QWidget;
    auto* l = new QHBoxLayout(days);
    l->setContentsMargins(0, 0, 0, 0);
    auto dayButton = [&](const char* icon, const char* label, const char* key) {
      IconTapConfig config;
      config.icon = orvane_icons::PhosphorIcons::byName(icon);
      config.label = label;
      config.iconSize = 20;
      config.key = QString::fromLatin1(key);
      return new IconTap(std::move(config));
    };
    // Arms a button with one of the model's step functions. `next` is applied to the limits at the
    // press, not at the arming, while `can` is fixed at the arming; that is why the refit has to
    // arm both buttons again.
    auto arm = [now, change](IconTap* button, bool can, HostLimits (*next)(const HostLimits&)) {
      if (can) {
        button->setOnTap([now, change, next] { change(next(*now)); });
      } else {
        // An empty tap takes away the earlier one, so at the end of the range the button no longer
        // changes the day.
        button->setOnTap({});
      }
    };
    auto earlier = dayButton("minus", "A day earlier", "host-reset-earlier");
    auto later = dayButton("plus", "A day later", "host-reset-later");
    armDays = [arm, earlier, later](const TB& b) {
      arm(earlier, b.canEarlier, &TB::earlier);
      arm(later, b.canLater, &TB::later);
    };
    armDays(box);
    l->addWidget(earlier);
    day = text(box.resetDay, "sm", brimsel::token::appInk, "medium", "host-reset-day");
    static_cast<QLabel*>(day)->setAlignment(Qt::AlignCenter);
    // A fixed width keeps the plus button in place while the day's text grows or shrinks, so
    // repeated presses stay on it.
    day->setFixedWidth(64);
    l->addWidget(day);
    l->addWidget(later);
    monthRows.push_back(row("host-reset", "rotate-ccw", brimsel::t("Starts again on"), {}, days));
  }
  auto* wifi = new brimsel::BrimselSwitch(limits.wifiOnly);
  wifi->setSize(brimsel::BrimselSwitchSize::md);
  wifi->setSemanticLabel(qs(brimsel::t("Only on Wi-Fi or Ethernet")));
  wifi->setOnChanged([now, change](bool on) { change(TB::withWifiOnly(*now, on)); });
  monthRows.push_back(row("host-wifi", "wifi", brimsel::t("Only on Wi-Fi or Ethernet"),
                          brimsel::t("It pauses while this device has neither."), wifi));
  QWidget* foot = box.monthFoot ? text(*box.monthFoot) : nullptr;
  auto* each = section(brimsel::t("Each month"), nullptr, foot, std::move(monthRows));
  auto* w = column({speed, each}, 20);
  w->setObjectName(QStringLiteral("host-traffic-box"));
  // `box` is captured as it was when the widgets were built, and each new box is compared with
  // that one.
  onRefit(w, [=](const HostLimits& l, Used) {
    const TB b = hm::trafficBoxOf(l);
    // A choice that comes or goes, the day row or the foot: made anew.
    if (b.up != box.up || b.down != box.down || b.month != box.month || b.resetShown != box.resetShown ||
        b.monthFoot.has_value() != box.monthFoot.has_value()) {
      // Leaves before `*now` or any control is touched, so an editor that no longer fits still
      // shows its old limits in full until the owner replaces it.
      return false;
    }
    *now = l;
    up->setSelected(QString::number(l.up));
    down->setSelected(QString::number(l.down));
    month->setSelected(QString::number(l.month));
    setText(carries, b.carries);
    // Past the check above, the foot is there both before and now or in neither case; only its
    // words can differ.
    if (foot && b.monthFoot) setText(foot, *b.monthFoot);
    if (day) setText(day, b.resetDay);
    armDays(b);
    wifi->setValue(l.wifiOnly);
    return true;
  });
  return w;
}

QWidget* makeSharesBox(const HostLimits& limits, const std::vector<HostCircle>& circles, LimitsChange change,
                       const std::map<std::string, std::int64_t>* used) {
  const hm::SharesBox box = hm::sharesBoxOf(limits, circles, used);
  // No share keys, no editor: the caller must expect null here before adding the result to a
  // layout.
  if (box.keys.empty()) return nullptr;
  Now now = std::make_shared<HostLimits>(limits);
  std::vector<QWidget*> rows;
  std::vector<StepSliderWidget*> sliders;
  for (std::size_t r = 0; r < box.rows.size(); ++r) {
    const hm::ShareRow& sr = box.rows[r];
    auto* slider = new StepSliderWidget(sr.slider());
    slider->setObjectName(qs(sr.rowKey + "-slider"));
    slider->setLabel(qs(sr.label));
    // The slider knows its share by position `r`, which is sound because the refit refuses a
    // changed list of keys. `circles` is copied into the callback, so the division is over the
    // circles given at build time; a new set of circles needs a new editor.
    slider->setOnChanged([now, circles, change, r](int i) {
      change(hm::sharesBoxOf(*now, circles).change(*now, r, i));
    });
    auto* w = row(sr.rowKey, sr.icon, sr.name, {}, slider, sr.value, true);
    // The row lays itself out once it reaches its theme; its value is named
    // then.
    auto nameValue = [w, key = qs(sr.sizeKey)] {
      if (auto* value = static_cast<brimsel::SettingRow*>(w)->valueLabel()) value->setObjectName(key);
    };
    // Tried at once and again on the next turn of the event loop. Before the label exists the
    // first try does nothing. With `w` as context, the second is dropped if the row is deleted
    // first.
    nameValue();
    QTimer::singleShot(0, w, nameValue);
    rows.push_back(w);
    sliders.push_back(slider);
  }
  // `rows` is passed as a copy, not moved, because the refit below needs the same pointers to set
  // each row's value.
  auto* w = section(brimsel::t("Dividing the disk"),
                    text(brimsel::t("A share for each, evenly unless you choose. One not used lends its room to the "
                                    "others until it needs it back.")),
                    nullptr, rows, "host-shares");
  onRefit(w, [=](const HostLimits& l, Used u) {
    const hm::SharesBox b = hm::sharesBoxOf(l, circles, u);
    // Keys are compared in order, so the same shares in another order also fail. Equal keys are
    // what lets row `r` of the new box go to widget `r` in the loop.
    if (b.keys != box.keys) return false;
    *now = l;
    for (std::size_t r = 0; r < b.rows.size(); ++r) {
      // A slider already at the right step is not touched; the value beside it is set regardless,
      // since the bytes in use can change while the share does not.
      if (sliders[r]->slider().index != b.rows[r].slider().index) sliders[r]->setSlider(b.rows[r].slider());
      setRowValue(rows[r], b.rows[r].value);
    }
    return true;
  });
  return w;
}

}  // namespace orvane_relay
