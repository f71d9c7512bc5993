#pragma once
// Tabular figures on Qt 6.4, which cannot switch on font features: the
// face's own tabular digit glyphs (its "tnum" substitutions, read from the
// GSUB table) are drawn in place of the proportional ones, and each digit is
// laid out at the tabular advance.

#include <QFont>
#include <QList>
#include <QPainter>
#include <QTextLayout>
#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace brimsel {

struct TabularDigits {
  std::array<quint32, 10> proportional{};  // glyphs of "0".."9"
  std::array<quint32, 10> tabular{};       // their "tnum" forms
  std::array<double, 10> advance{};        // proportional advances
  double tabularAdvance = 0;
};

// The single substitutions of `feature` ("tnum") in a GSUB table; empty when
// the table is malformed or has none.
std::map<quint32, quint32> singleSubstitutions(const QByteArray& gsub, const char feature[4]);

// The face's tabular digits, or none when it has no "tnum" forms for all ten.
std::optional<TabularDigits> tabularDigits(const QFont& font);

// Per-character formats that give every digit of `text` one advance: the
// tabular advance of the face, else the widest digit's.
QList<QTextLayout::FormatRange> tabularFormats(const QString& text, const QFont& font);

// Draws a laid-out text whose digits were given tabular formats, with the
// face's tabular glyphs where it has them.
void drawTabular(QPainter& painter, const QTextLayout& layout, QPointF at, const QFont& font);

}  // namespace brimsel
