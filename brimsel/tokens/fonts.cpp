/*
 * Maps the stylesheets' family names onto the installed static families through Qt's substitution
 * table and reports absent ones on stderr without stopping.
 */
#include "brimsel/tokens/fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <cstdio>

#include "brimsel/tokens/exact_lines.h"

namespace brimsel {

bool loadBrimselFonts() {
  struct Face {
    const QString& name;
    QString family;
  };
  const Face faces[] = {{kSansFamily, QStringLiteral("Inter")}, {kMonoFamily, QStringLiteral("JetBrains Mono")}};
  bool all = true;
  for (const Face& f : faces) {
    if (!QFontDatabase::hasFamily(f.family)) {
      std::fprintf(stderr, "relay: font family %s is missing\n", qPrintable(f.family));
      all = false;
    }
    // Registered even when the family is missing, so absence changes the answer but not the
    // mapping.
    if (!QFont::substitutes(f.name).contains(f.family)) QFont::insertSubstitution(f.name, f.family);
  }
  // Faces measured before the names were known were measured on a fallback.
  forgetFaceMetrics();
  return all;
}

}  // namespace brimsel
