#pragma once
// An emoji drawn as a small pixel image: rendered once at a 16-pixel design
// size and blown up without smoothing, each design pixel a visible square.
// Images are shared by the whole program in a cache of the 400 most
// recently used.

#include <QImage>
#include <QWidget>

#include "brimsel/tokens/text_style.h"
#include "orvane_relay/window_model/pixel_emoji.h"

namespace orvane_relay {

class PixelEmoji final : public QWidget {
 public:
  PixelEmoji(QString text, brimsel::TextStyle style, QWidget* parent = nullptr);

  const QImage& image() const { return _image; }
  QSize sizeHint() const override { return _size; }

  static EmojiImageCache<QImage>& cache();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QString _text;
  QSize _size;
  QImage _image;
};

// A one-line label whose emoji runs are pixel emoji and the rest plain text
// in `style`; a text without any code point at or above U+203C is one label.
QWidget* pixelEmojiLabel(const QString& text, const brimsel::TextStyle& style, QWidget* parent = nullptr);

}  // namespace orvane_relay
