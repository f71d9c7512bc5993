#pragma once
// The dashboard's painted pieces of the relay at a glance: the tiles (a
// figure, its foot and a bar) and the health chips. Each takes a new view of
// itself in place, so a snapshot only changes what it holds.

#include <QWidget>
#include <vector>

#include "brimsel/tokens/brimsel_theme.h"
#include "orvane_relay/host_model/dashboard_model.h"

namespace brimsel {
class AppIcon;
}

namespace orvane_relay {

class WrapBox;

// One tile: icon in a small rounded square beside the label, the value, the
// foot, and a 4-pixel bar (or an empty gap without a fraction). A tile with
// a bar is read as a progress bar, the others as their words.
class TileWidget final : public brimsel::Styled<QWidget> {
 public:
  static constexpr int kPad = 12;
  static constexpr int kSquare = 24;

  explicit TileWidget(const host_model::Tile& tile);
  void setTile(const host_model::Tile& tile);
  // The bar's fill, in whole percent.
  int percent() const;
  const host_model::Tile& tile() const { return _tile; }
  // Columns decide a tile's width; its height is fixed by the type.
  QSize sizeHint() const override { return {kSquare + 2 * kPad, heightFor(this)}; }
  static int heightFor(const QWidget* place);

 protected:
  void applyLook() override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QColor accentColour() const;

  host_model::Tile _tile;
  brimsel::AppIcon* _icon = nullptr;
};

// A health chip: a capsule with the icon, the title and a dot; its detail
// is the hover tip and part of its accessible name, which stands for the
// whole chip (the title is painted, not a label of its own).
class HealthChipWidget final : public brimsel::Styled<QWidget> {
 public:
  static constexpr int kLeft = 10, kRight = 12, kIcon = 14, kGap = 6, kDot = 8, kHeight = 28;

  explicit HealthChipWidget(const host_model::HealthChip& chip);
  const host_model::HealthChip& chip() const { return _chip; }
  // New words or a new dot for the same chip.
  void setChip(const host_model::HealthChip& chip);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void applyLook() override;
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  QFont titleFont() const;

  host_model::HealthChip _chip;
  brimsel::AppIcon* _icon;
};

// The six tiles' grid, in 6, 3 or 2 columns by the width available.
WrapBox* makeTiles();
// Tiles already shown take the new values in place; the rest are made or let go.
void setTiles(WrapBox* box, const std::vector<host_model::Tile>& tiles);

}  // namespace orvane_relay
