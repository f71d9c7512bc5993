/*
 * Turns the stylesheets in the program's resources into one shared token sheet, and a set of
 * tokens into a palette for what Qt paints itself. The sheet is complete before a caller gets it,
 * as it is handed out const. The palette is worked out afresh from its arguments on each call, so
 * a change of theme needs another call with the new tokens.
 */
#include "orvane_relay/relay_looks.h"

#include <QApplication>
#include <QFile>
#include <QStyle>
#include <stdexcept>

#include "brimsel/core/settings_styles.h"
#include "brimsel/core/token_names.h"
#include "brimsel/tokens/fonts.h"
#include "brimsel/tokens/text_style.h"
#include "orvane_relay/window_model/looks.h"

namespace orvane_relay {

std::shared_ptr<const brimsel::TokenSheet> loadRelaySheet() {
  // The assets live in the program's resources under their asset paths.
  AccentSheets sheets = AccentSheets::load([](const std::string& path) {
    // The prefix selects Qt's resource system: a path "a/b.css" opens ":/a/b.css", not a file on
    // disk.
    QFile file(QStringLiteral(":/") + QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("the stylesheet " + path + " is missing");
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
  });
  brimsel::installSettingsStyles(*sheets.sheet());
  // Shared ownership keeps the sheet alive after the local `sheets` is gone.
  return sheets.sheet();
}

std::shared_ptr<const brimsel::TokenSheet> loadRelayLooks() {
  brimsel::loadBrimselFonts();
  return loadRelaySheet();
}

QPalette relayPalette(const brimsel::Tokens& tokens, bool dark) {
  // Light mode returns before a token is read, so `tokens` matters only in dark mode.
  if (!dark) return QApplication::style()->standardPalette();
  auto c = [&](std::string_view name) { return brimsel::toQColor(tokens.color(name)); };
  QPalette p;
  const QColor ink = c(brimsel::token::appInk), ink3 = c(brimsel::token::appInk3);
  // setColor fills one group at a time; a group left out would keep default colours.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    // Disabled dims only WindowText, Text and ButtonText to `ink3`; the other roles are the same
    // in all three groups.
    const bool off = group == QPalette::Disabled;
    p.setColor(group, QPalette::Window, c(brimsel::token::bg));
    p.setColor(group, QPalette::WindowText, off ? ink3 : ink);
    p.setColor(group, QPalette::Base, c(brimsel::token::appPaper2));
    p.setColor(group, QPalette::AlternateBase, c(brimsel::token::appPaper3));
    p.setColor(group, QPalette::Text, off ? ink3 : ink);
    p.setColor(group, QPalette::PlaceholderText, ink3);
    p.setColor(group, QPalette::Button, c(brimsel::token::appPaper2));
    p.setColor(group, QPalette::ButtonText, off ? ink3 : ink);
    p.setColor(group, QPalette::BrightText, c(brimsel::token::appPaper));
    p.setColor(group, QPalette::ToolTipBase, c(brimsel::token::appPaper3));
    p.setColor(group, QPalette::ToolTipText, ink);
    p.setColor(group, QPalette::Highlight, c(brimsel::token::appAccent));
    p.setColor(group, QPalette::HighlightedText, c(brimsel::token::appOnAccent));
    p.setColor(group, QPalette::Link, c(brimsel::token::appAccent));
    p.setColor(group, QPalette::Light, c(brimsel::token::appPaper3));
    p.setColor(group, QPalette::Midlight, c(brimsel::token::appPaper3));
    p.setColor(group, QPalette::Mid, c(brimsel::token::appRule));
    p.setColor(group, QPalette::Dark, c(brimsel::token::appPaper));
    p.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
  }
  return p;
}

}  // namespace orvane_relay
