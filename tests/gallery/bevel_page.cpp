/*
 * Builds a window of retro controls and host limit editors and returns it rendered as an image.
 * The caller's token sheet is copied and the bevel switch is added to the copy, which then themes
 * the root widget. Rows go into one column, each under a caption. The window is shown and settled,
 * the captions get their style, and it settles again before the render. Handlers passed to the
 * controls do nothing, so they serve to show states.
 */
#include "bevel_page.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "brimsel/motion/motion_value.h"
#include "brimsel/settings/setting_row.h"
#include "brimsel/tokens/brimsel_theme.h"
#include "brimsel/tokens/text_style.h"
#include "gallery_test_util.h"
#include "orvane_icons/phosphor_icon.h"
#include "orvane_relay/limit_boxes.h"
#include "orvane_relay/retro_buttons.h"
#include "orvane_relay/window_model/looks.h"

using namespace brimsel;
using namespace orvane_relay;
using orvane_icons::PhosphorIcons;
using gallery::settle;

namespace {

QWidget* caption(const QString& text) {
  auto* label = new StyledLabel(text);
  // bevelPage finds the labels by this object name to style them once the window is up. No style
  // is set here, so a changed name would leave them without one.
  label->setObjectName("caption");
  return label;
}

QWidget* line(std::vector<QWidget*> items) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  // A layout on a widget takes the style's default margins unless they are set, which would indent
  // the row from its caption.
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(12);
  for (auto* i : items) l->addWidget(i, 0, Qt::AlignVCenter);
  // The stretch takes the spare width, so the items stay packed at the leading edge.
  l->addStretch(1);
  return w;
}

}  // namespace

QImage bevelPage(const std::shared_ptr<const TokenSheet>& sheet, const std::string& theme, double ratio) {
  // A deep copy, because the sheet is shared and const: the appended rule must not reach other
  // pages drawn from it.
  auto bevel = std::make_shared<TokenSheet>(*sheet);
  bevel->appendOnce("bevel look", ":root { --app-chrome-style: bevel; }");
  BrimselTheme root(bevel, {{"platform", "desktop"}, {"theme", theme}});
  root.resize(1100, 1120);
  // Read from the root's resolved tokens, so the colours follow both the theme and the appended
  // rule.
  const DialupColors palette = DialupColors::of(*root.tokens());
  QPalette pal = root.palette();
  pal.setColor(QPalette::Window, toQColor(palette.chrome));
  root.setPalette(pal);
  root.setAutoFillBackground(true);

  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 16, 20, 16);
  column->setSpacing(10);
  root.setChild(page);

  // Marks a control as enabled. The ones shown as disabled below are those given no handler.
  const auto nothing = [] {};
  auto* selected = new RetroButton({.onTap = nothing, .label = "Selected", .icon = &PhosphorIcons::plus, .height = 40,
                                    .minWidth = 72, .padding = QMarginsF(12, 0, 12, 0), .selected = true});
  column->addWidget(caption("Retro buttons: raised, icon and label, selected (pressed), disabled (etched), default"));
  column->addWidget(line({
      new RetroButton({.onTap = nothing, .label = "Raised", .height = 40, .minWidth = 72,
                       .padding = QMarginsF(12, 0, 12, 0)}),
      new RetroButton({.onTap = nothing, .label = "Add", .icon = &PhosphorIcons::plus, .height = 40, .minWidth = 72,
                       .padding = QMarginsF(12, 0, 12, 0)}),
      selected,
      new RetroButton({.label = "Disabled", .height = 40, .minWidth = 72, .padding = QMarginsF(12, 0, 12, 0)}),
      new DialupSendButton(nothing, QString::fromStdString(wordFor("Send to the circle")), "Send to the circle"),
      new DialupSendButton({}, "Send", "Send"),
  }));
  column->addWidget(caption("Dial-up tools (enabled, disabled) and icon buttons as the bevel look shows them"));
  column->addWidget(line({
      new DialupTool({.icon = &PhosphorIcons::minus, .label = "A day earlier", .onTap = nothing, .iconSize = 20}),
      new DialupTool({.icon = &PhosphorIcons::plus, .label = "A day later", .iconSize = 20}),
      new IconTap({.icon = &PhosphorIcons::plus, .label = "A day later", .onTap = nothing, .iconSize = 20}),
      new IconTap({.icon = &PhosphorIcons::send, .label = "Send", .onTap = nothing, .iconSize = 20, .send = true}),
      new RetroIcons(new IconTap({.icon = &PhosphorIcons::plus, .label = "Add", .onTap = nothing, .iconSize = 20})),
  }));

  talvo_messaging::HostLimits limits;
  limits.month = 500'000'000'000;
  limits.resetDay = 1;
  limits.up = 5'000'000;
  limits.publicShare = true;
  auto* editors = new QWidget;
  auto* row = new QHBoxLayout(editors);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(20);
  auto* left = new QVBoxLayout;
  left->addWidget(makeDiskBox(limits, std::nullopt, [](const talvo_messaging::HostLimits&) {}));
  // The box may come back null, in which case the left column holds the disk box alone.
  if (QWidget* shares = makeSharesBox(limits, {{.room = std::string(64, 'a'), .name = "Hill walkers", .members = 6, .owner = "Ana", .rooms = {}}},
                                      [](const talvo_messaging::HostLimits&) {}, nullptr)) {
    left->addWidget(shares);
  }
  // Keeps the left boxes at the top, level with the traffic box, which is aligned to the top.
  left->addStretch(1);
  row->addLayout(left, 1);
  row->addWidget(makeTrafficBox(limits, [](const talvo_messaging::HostLimits&) {}), 1, Qt::AlignTop);
  column->addWidget(caption("Limit editors"));
  column->addWidget(editors, 1);

  root.show();
  settle(&root);
  // Captions in the chrome's ink.
  for (auto* c : root.findChildren<StyledLabel*>("caption")) {
    c->setStyle(pageText(*root.tokens(), 13, {.color = toQColor(palette.onChrome), .weight = "semibold"}));
  }
  // The new style can change the captions' size, so the layout has to settle again before the
  // render.
  settle(&root);
  return gallery::renderWindow(root, ratio);
}
