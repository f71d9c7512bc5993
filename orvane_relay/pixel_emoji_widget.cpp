/*
 * Draws emoji as small shared images blown up to text size, and builds one-line labels that mix
 * them with plain text. The constructor measures the text, fixes the widget's size and takes the
 * image from the cache, or renders and stores it on a miss; painting then only stretches that
 * image. The label function splits its text into runs and lays one widget per run side by side.
 */
#include "orvane_relay/pixel_emoji_widget.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <cmath>

#include "orvane_relay/window_model/graphemes/graphemes.h"

namespace orvane_relay {

EmojiImageCache<QImage>& PixelEmoji::cache() {
  static EmojiImageCache<QImage> images(kEmojiCacheMost);
  return images;
}

PixelEmoji::PixelEmoji(QString text, brimsel::TextStyle style, QWidget* parent)
    : QWidget(parent), _text(std::move(text)) {
  // The drawing says nothing; one node with the text does.
  setAccessibleName(_text);
  const double f = emojiFontSize(style.fontSize > 0 ? std::optional<double>(style.fontSize) : std::nullopt);
  style.fontSize = f;
  // The ink is black whatever the style says and the key holds no colour, so one image serves
  // labels of any colour.
  style.color = Qt::black;
  const QFont font = style.font();
  const QFontMetricsF m(font);
  const double w = m.horizontalAdvance(_text);
  const double h = style.lineHeight().value_or(m.height());
  // Rounded up so that no edge is cut: 17.2 by 20 becomes 18 by 20.
  _size = QSize(int(std::ceil(w)), int(std::ceil(h)));
  setFixedSize(_size);
  const double k = f;  // the window applies no text scale of its own
  const double x = emojiPixel(k);
  std::vector<std::string> fallbacks;
  if (style.fallbacks) {
    for (const QString& s : *style.fallbacks) fallbacks.push_back(s.toStdString());
  }
  const std::string key =
      emojiKey(_text.toStdString(), style.family.value_or(font.family()).toStdString(), fallbacks, w, h, k);
  if (QImage* hit = cache().get(key)) {
    // A QImage copy shares its pixels, so the widget keeps its picture even after the cache lets
    // it go.
    _image = *hit;
    return;
  }
  const EmojiImageSize size = emojiImageSize(w, h, x);
  QImage image(size.width, size.height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The painter must end before the image is moved into the cache, hence the block around it.
    QPainter p(&image);
    // Lets the drawing below use widget units: with x = 2, a point at 32 lands on image pixel 16.
    p.scale(1 / x, 1 / x);
    p.setFont(font);
    p.setPen(Qt::black);
    const double pitch = h;
    p.drawText(QRectF(0, 0, w, pitch), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, _text);
  }
  _image = cache().put(key, std::move(image));
}

void PixelEmoji::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Nearest pixel: no smoothing.
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  p.drawImage(QRectF(rect()), _image);
}

QWidget* pixelEmojiLabel(const QString& text, const brimsel::TextStyle& style, QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setObjectName(QStringLiteral("pixel-emoji-label"));
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (const EmojiRun& run : splitEmoji(text.toStdString(), toolkitGraphemes())) {
    const QString piece = QString::fromStdString(run.text);
    if (run.emoji) {
      row->addWidget(new PixelEmoji(piece, style), 0, Qt::AlignVCenter);
    } else {
      auto* label = new QLabel(piece);
      label->setTextFormat(Qt::PlainText);
      label->setFont(style.font());
      QPalette pal = label->palette();
      if (style.color.isValid()) pal.setColor(QPalette::WindowText, style.color);
      label->setPalette(pal);
      brimsel::setLabelShadows(label, style.shadows);
      row->addWidget(label, 0, Qt::AlignVCenter);
    }
  }
  // Takes the spare width, so the pieces stay together at the left.
  row->addStretch(1);
  return line;
}

}  // namespace orvane_relay
