/*
 * Converts UTF-8 to a QString, walks its grapheme boundaries and returns each cluster as its own
 * UTF-8 string.
 */
#include "orvane_relay/window_model/graphemes/graphemes.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace orvane_relay {

std::vector<std::string> graphemesOf(std::string_view utf8) {
  std::vector<std::string> out;
  const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (true) {
    const qsizetype next = finder.toNextBoundary();
    if (next < 0) break;
    // Boundaries are offsets in UTF-16 units of text, not bytes of utf8, so the slice must come
    // from text.
    if (next > start) out.push_back(text.mid(start, next - start).toStdString());
    start = next;
  }
  return out;
}

GraphemeSplitter toolkitGraphemes() {
  return [](std::string_view text) { return graphemesOf(text); };
}

}  // namespace orvane_relay
