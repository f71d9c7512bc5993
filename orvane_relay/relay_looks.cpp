#include "orvane_relay/relay_looks.h"

#include <QFile>
#include <stdexcept>

#include "brimsel/core/settings_styles.h"
#include "brimsel/tokens/fonts.h"
#include "orvane_relay/window_model/looks.h"

namespace orvane_relay {

std::shared_ptr<const brimsel::TokenSheet> loadRelaySheet() {
  // The assets live in the program's resources under their asset paths.
  AccentSheets sheets = AccentSheets::load([](const std::string& path) {
    QFile file(QStringLiteral(":/") + QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("the stylesheet " + path + " is missing");
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
  });
  brimsel::installSettingsStyles(*sheets.sheet());
  return sheets.sheet();
}

std::shared_ptr<const brimsel::TokenSheet> loadRelayLooks() {
  brimsel::loadBrimselFonts();
  return loadRelaySheet();
}

}  // namespace orvane_relay
