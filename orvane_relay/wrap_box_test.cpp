// The wrap box without a theme (a spacing step is 4 px): runs that wrap at
// the width by the children's hints, and columns that share the width.

#include "orvane_relay/wrap_box.h"

#include <gtest/gtest.h>

namespace orvane_relay {
namespace wrap_test {

class Hinted final : public QWidget {
 public:
  explicit Hinted(QSize hint) : _hint(hint) {}
  QSize sizeHint() const override { return _hint; }

 private:
  QSize _hint;
};

TEST(WrapBoxTest, RunsWrapWhereTheNextChildWouldNotFit) {
  WrapBox box(4, 2);  // 16 across, 8 between
  box.show();  // a hidden widget's resize waits for its show
  for (int w : {50, 50, 50, 300}) box.add(new Hinted({w, 20}));
  EXPECT_EQ(box.columns(), 0);
  EXPECT_EQ(box.heightForWidth(120), 3 * 20 + 2 * 8);
  box.resize(120, box.heightForWidth(120));
  // 50 + 16 + 50 fits in 120; the third starts a run, and the widest is cut to the box.
  EXPECT_EQ(box.items()[1]->geometry(), QRect(66, 0, 50, 20));
  EXPECT_EQ(box.items()[2]->geometry(), QRect(0, 28, 50, 20));
  EXPECT_EQ(box.items()[3]->geometry(), QRect(0, 56, 120, 20));
  EXPECT_EQ(box.sizeHint(), QSize(3 * 50 + 300 + 3 * 16, 20));
  box.keep(2);
  EXPECT_EQ(box.items().size(), 2u);
  EXPECT_EQ(box.heightForWidth(120), 20);
}

TEST(WrapBoxTest, ColumnsShareTheWidthEvenly) {
  WrapBox box(2, 2);  // 8 each way
  box.show();
  box.setColumns([](int width) { return width >= 300 ? 3 : 2; });
  for (int i = 0; i < 4; ++i) box.add(new Hinted({10, 30}));
  struct Case {
    int width, columns, height;
  };
  for (const Case& c : {Case{300, 3, 68}, Case{299, 2, 68}, Case{0, 2, 68}}) {
    box.resize(c.width, box.heightForWidth(c.width));
    EXPECT_EQ(box.columns(), c.columns) << c.width;
    EXPECT_EQ(box.height(), c.height) << c.width;
    int onFirstRun = 0, right = 0;
    for (QWidget* w : box.items()) {
      EXPECT_GE(w->width(), 0) << c.width;
      if (w->y() != 0) continue;
      ++onFirstRun;
      right = w->x() + w->width();
    }
    EXPECT_EQ(onFirstRun, c.columns) << c.width;
    // The run reaches the far edge, rounding and all.
    if (c.width > 0) {
      EXPECT_EQ(right, c.width);
    }
  }
}

}  // namespace wrap_test
}  // namespace orvane_relay
