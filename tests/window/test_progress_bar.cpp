// The run's progress bar repaints exactly when its orange part grows by a pixel: a run sets
// it after every block, and the player must see it move from the first pixel on.

#include <QEvent>
#include <QImage>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "window/progress_bar.h"

namespace gf {
namespace {

class PaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

TEST(ProgressBar, RepaintsOncePerPixelFromTheFirstOn) {
  ProgressBar bar;
  bar.setGeometry(0, 0, 656, 16);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  QCoreApplication::processEvents();
  PaintCounter counter;
  bar.installEventFilter(&counter);
  constexpr int MIB = 1 << 20;
  bar.setRange(0, 1024 * MIB);  // a 1 GiB run, one update per 1 MiB block

  int first_paint_at = -1;
  for (int block = 1; block <= 1024; ++block) {
    const int before = counter.paints;
    bar.setValue(block * MIB);
    if (counter.paints > before && first_paint_at < 0) first_paint_at = block;
    EXPECT_LE(counter.paints - before, 1);
  }
  // 656 pixels for 1024 blocks: the first pixel at block 2, one paint per pixel, no more.
  EXPECT_EQ(first_paint_at, 2);
  EXPECT_EQ(counter.paints, 656);
  EXPECT_EQ(bar.grab().toImage().pixelColor(655, 8), ProgressBar::BAR);
}

TEST(ProgressBar, ValuesStayInsideTheRange) {
  ProgressBar bar;
  bar.setRange(0, 10);
  bar.setValue(25);
  EXPECT_EQ(bar.value(), 10);
  bar.setValue(-3);
  EXPECT_EQ(bar.value(), 0);
  bar.setMaximum(5);
  EXPECT_EQ(bar.maximum(), 5);
}

}  // namespace
}  // namespace gf
