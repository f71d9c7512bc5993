/*
 * Reads a font's GSUB table by hand to find the glyphs a feature swaps in for the ten digits, then
 * uses them in two steps that must agree. At layout time tabularFormats widens each narrow digit
 * by letter spacing, so the positions already suit the wide forms. At paint time drawTabular
 * exchanges the glyphs and leaves the positions alone. Both steps start from tabularDigits, so
 * they need the same font. A face without the feature still gets equal spacing, with its plain
 * digits.
 */
#include "brimsel/tokens/tabular_figures.h"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <algorithm>
#include <cstring>

namespace brimsel {
namespace {

// Bounds-checked big-endian reads; any read past the end marks the table bad.
class Table {
 public:
  explicit Table(const QByteArray& bytes) : _data(bytes) {}
  bool bad() const { return _bad; }
  quint32 u16(qsizetype at) {
    if (at < 0 || at + 2 > _data.size()) return fail();
    auto p = reinterpret_cast<const uchar*>(_data.constData()) + at;
    return quint32(p[0]) << 8 | p[1];
  }
  quint32 u32(qsizetype at) { return u16(at) << 16 | u16(at + 2); }
  bool tagIs(qsizetype at, const char tag[4]) {
    if (at < 0 || at + 4 > _data.size()) return fail() != 0;
    return std::memcmp(_data.constData() + at, tag, 4) == 0;
  }

 private:
  // The 0 lets callers go on computing offsets; the flag stays set, ends their loops and finally
  // discards the result.
  quint32 fail() {
    _bad = true;
    return 0;
  }
  // Held by reference, so the byte array must outlive the Table.
  const QByteArray& _data;
  bool _bad = false;
};

// Coverage index of a glyph, or -1.
int coverageIndex(Table& t, qsizetype cov, quint32 glyph) {
  const quint32 format = t.u16(cov);
  if (format == 1) {
    const quint32 n = t.u16(cov + 2);
    for (quint32 i = 0; i < n && !t.bad(); ++i) {
      if (t.u16(cov + 4 + 2 * i) == glyph) return int(i);
    }
  } else if (format == 2) {
    const quint32 n = t.u16(cov + 2);
    for (quint32 i = 0; i < n && !t.bad(); ++i) {
      const qsizetype r = cov + 4 + 6 * i;
      const quint32 start = t.u16(r), end = t.u16(r + 2), first = t.u16(r + 4);
      // A range stores the index of its first glyph: for glyphs 20 to 29 with first index 5, glyph
      // 23 gives 5 + 23 - 20 = 8.
      if (glyph >= start && glyph <= end) return int(first + glyph - start);
    }
  }
  return -1;
}

// Every glyph a coverage table lists.
std::vector<quint32> coverageGlyphs(Table& t, qsizetype cov) {
  std::vector<quint32> out;
  const quint32 format = t.u16(cov);
  const quint32 n = t.u16(cov + 2);
  for (quint32 i = 0; i < n && !t.bad() && out.size() < 65536; ++i) {
    if (format == 1) {
      out.push_back(t.u16(cov + 4 + 2 * i));
    } else if (format == 2) {
      const qsizetype r = cov + 4 + 6 * i;
      // The size cap bounds the work when overlapping or huge ranges are listed. A failed read of
      // the range end gives 0 and sets the flag, so the loop stops.
      for (quint32 g = t.u16(r); g <= t.u16(r + 2) && out.size() < 65536 && !t.bad(); ++g) out.push_back(g);
    }
  }
  return out;
}

// Format 1 adds one shared delta to each covered glyph, while format 2 lists a replacement per
// coverage index. Since emplace never overwrites, the first mapping found for a glyph wins over
// later subtables.
void singleSubtable(Table& t, qsizetype sub, std::map<quint32, quint32>& out) {
  const quint32 format = t.u16(sub);
  const qsizetype cov = sub + t.u16(sub + 2);
  for (quint32 g : coverageGlyphs(t, cov)) {
    if (t.bad()) return;
    if (format == 1) {
      // Glyph 10 with delta 65530 gives 65540, which wraps to 4.
      out.emplace(g, (g + t.u16(sub + 4)) & 0xffff);  // delta is modulo 65536
    } else if (format == 2) {
      const int i = coverageIndex(t, cov, g);
      if (i >= 0 && quint32(i) < t.u16(sub + 4)) out.emplace(g, t.u16(sub + 6 + 2 * i));
    }
  }
}

}  // namespace

std::map<quint32, quint32> singleSubstitutions(const QByteArray& gsub, const char feature[4]) {
  std::map<quint32, quint32> out;
  Table t(gsub);
  // These offsets count from the start of the table; the ones read further on count from the
  // structure that holds them.
  const qsizetype features = t.u16(6), lookups = t.u16(8);
  const quint32 featureCount = t.u16(features);
  const quint32 lookupCount = t.u16(lookups);
  for (quint32 f = 0; f < featureCount && !t.bad(); ++f) {
    const qsizetype record = features + 2 + 6 * f;
    // Several records may carry the same tag, so the loop goes on after a match and merges the
    // lookups of them all.
    if (!t.tagIs(record, feature)) continue;
    const qsizetype table = features + t.u16(record + 4);
    const quint32 indices = t.u16(table + 2);
    for (quint32 i = 0; i < indices && !t.bad(); ++i) {
      const quint32 index = t.u16(table + 4 + 2 * i);
      if (index >= lookupCount) continue;
      const qsizetype lookup = lookups + t.u16(lookups + 2 + 2 * index);
      quint32 type = t.u16(lookup);
      const quint32 subtables = t.u16(lookup + 4);
      for (quint32 s = 0; s < subtables && !t.bad(); ++s) {
        qsizetype sub = lookup + t.u16(lookup + 6 + 2 * s);
        quint32 subType = type;
        if (type == 7) {  // extension: the real subtable lies further on
          subType = t.u16(sub + 2);
          // The 32-bit offset counts from the extension subtable itself, so it is added to sub and
          // not to lookup.
          sub += t.u32(sub + 4);
        }
        if (subType == 1) singleSubtable(t, sub, out);
      }
    }
  }
  // One read past the end discards the whole map, because entries found before it may come from
  // misread offsets.
  if (t.bad()) out.clear();
  return out;
}

std::optional<TabularDigits> tabularDigits(const QFont& font) {
  QRawFont raw = QRawFont::fromFont(font);
  if (!raw.isValid()) return std::nullopt;
  const auto subs = singleSubstitutions(raw.fontTable("GSUB"), "tnum");
  const QList<quint32> glyphs = raw.glyphIndexesForString(QStringLiteral("0123456789"));
  if (glyphs.size() != 10) return std::nullopt;
  TabularDigits d;
  QList<quint32> tab;
  for (int i = 0; i < 10; ++i) {
    auto it = subs.find(glyphs[i]);
    // All ten digits must have a form; a partial set would mix two designs in one number.
    if (it == subs.end()) return std::nullopt;
    d.proportional[i] = glyphs[i];
    d.tabular[i] = it->second;
    tab << it->second;
  }
  const QList<QPointF> tabAdvances = raw.advancesForGlyphIndexes(tab);
  const QList<QPointF> propAdvances = raw.advancesForGlyphIndexes(glyphs);
  for (int i = 0; i < 10; ++i) {
    d.advance[i] = propAdvances[i].x();
    // The widest tabular form sets the cell, so no digit needs negative room even if the face's
    // forms differ slightly.
    d.tabularAdvance = std::max(d.tabularAdvance, tabAdvances[i].x());
  }
  return d;
}

QList<QTextLayout::FormatRange> tabularFormats(const QString& text, const QFont& font) {
  std::array<double, 10> advance{};
  double cell = 0;
  if (auto digits = tabularDigits(font)) {
    advance = digits->advance;
    cell = digits->tabularAdvance;
  } else {
    QFontMetricsF metrics(font);
    for (int d = 0; d < 10; ++d) {
      advance[d] = metrics.horizontalAdvance(QChar('0' + d));
      cell = std::max(cell, advance[d]);
    }
  }
  // The range's font replaces the layout's, so tracking already in the font must be carried over.
  // A font without absolute spacing starts from 0.
  const double base = font.letterSpacingType() == QFont::AbsoluteSpacing ? font.letterSpacing() : 0;
  QList<QTextLayout::FormatRange> out;
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c < QChar('0') || c > QChar('9')) continue;
    // With a cell of 8 and a "1" of 5, the "1" gets 3 extra and advances by 8. A digit that
    // already fills the cell needs no range.
    const double extra = cell - advance[c.unicode() - '0'];
    if (extra == 0) continue;
    QTextLayout::FormatRange range;
    range.start = i;
    range.length = 1;
    QFont f = font;
    f.setLetterSpacing(QFont::AbsoluteSpacing, base + extra);
    range.format.setFont(f);
    out.push_back(range);
  }
  return out;
}

void drawTabular(QPainter& painter, const QTextLayout& layout, QPointF at, const QFont& font) {
  const auto digits = tabularDigits(font);
  if (!digits) {
    layout.draw(&painter, at);
    return;
  }
  for (QGlyphRun run : layout.glyphRuns()) {
    QList<quint32> glyphs = run.glyphIndexes();
    for (quint32& g : glyphs) {
      auto it = std::find(digits->proportional.begin(), digits->proportional.end(), g);
      // The same slot in both arrays belongs to the same digit. Other glyphs pass through
      // unchanged.
      if (it != digits->proportional.end()) g = digits->tabular[std::size_t(it - digits->proportional.begin())];
    }
    run.setGlyphIndexes(glyphs);
    painter.drawGlyphRun(at, run);
  }
}

}  // namespace brimsel
