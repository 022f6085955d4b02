// Canvas texts in faces wider than the one the layout was drawn for: they stay inside the
// canvas's margins, smaller first and shortened only when that is not enough.
#include <QFont>
#include <QFontMetrics>

#include "window/canvas.h"
#include "window_fixture.h"

namespace gf::test {
namespace {

TEST_F(WindowTest, CanvasTextsStayWithinTheMarginsInAnyFace) {
  Canvas canvas(QColor("#000000"));
  canvas.resize(720, 460);
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSizeF(9);
  const QString fits = QStringLiteral("A line that fits.");
  // As wide as a bit more than the room: one size smaller fits it whole.
  QString a_bit_wide = fits;
  while (QFontMetrics(font).horizontalAdvance(a_bit_wide) <= 700) a_bit_wide += QStringLiteral(" wide");
  const QString far_too_wide = a_bit_wide.repeated(4);
  const QRect room(Canvas::TEXT_MARGIN, 0, 720 - 2 * Canvas::TEXT_MARGIN, 460);
  for (const Anchor anchor : {Anchor::Center, Anchor::West}) {
    const QPoint at = anchor == Anchor::Center ? QPoint(360, 70) : QPoint(Canvas::TEXT_MARGIN, 244);
    for (const QString& text : {fits, a_bit_wide, far_too_wide}) {
      const int h = canvas.add_text(at, anchor, font, QColor("#ffffff"), text);
      const QRect r = canvas.item_rect(h);
      EXPECT_TRUE(room.contains(r)) << text.size() << " characters end at " << r.right();
      EXPECT_EQ(canvas.text(h), text);  // what the window holds stays whole
    }
  }
  // The untouched one keeps its place and size exactly.
  const int h = canvas.add_text({360, 70}, Anchor::Center, font, QColor("#ffffff"), fits);
  EXPECT_EQ(canvas.item_rect(h).width(), QFontMetrics(font).horizontalAdvance(fits));
}

}  // namespace
}  // namespace gf::test
