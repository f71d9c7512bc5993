#pragma once
// One line of text that ends in an ellipsis when its place is narrower than
// the text. The whole text stays its accessible name and, while cut, its
// tooltip; its size hint is the whole text's, so it takes what there is.

#include <QLabel>

namespace brimsel {

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QString text, QWidget* parent = nullptr);

  const QString& fullText() const { return _full; }
  void setFullText(const QString& text);
  bool elided() const { return text() != _full; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void fit();
  QString _full;
};

}  // namespace brimsel
