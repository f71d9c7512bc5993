#pragma once
// The kit's two families under the names the stylesheets use. Debian ships
// Inter and JetBrains Mono as static faces, and Qt 6.4 sets no font axes, so
// "Inter Variable" and "JetBrains Mono Variable" stand for the static
// families: the weight class picks the face, the optical size is not applied.

#include <QString>

namespace brimsel {

inline const QString kSansFamily = QStringLiteral("Inter Variable");
inline const QString kMonoFamily = QStringLiteral("JetBrains Mono Variable");

// Registers the two names; answers whether both static families are present
// (says one "relay: " line for each one that is not).
bool loadBrimselFonts();

}  // namespace brimsel
