#include "window/progress_bar.h"

#include <QPainter>

namespace gf {

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
  setOrientation(Qt::Horizontal);
  setTextVisible(false);
}

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int top = (height() - THICKNESS) / 2;
  const QRect trough(0, top, width(), THICKNESS);
  p.fillRect(trough, TROUGH);
  const qint64 span = qint64(maximum()) - minimum();
  if (span <= 0) return;
  const qint64 done = qBound<qint64>(0, qint64(value()) - minimum(), span);
  const int filled = static_cast<int>(trough.width() * done / span);
  if (filled > 0) p.fillRect(QRect(trough.left(), top, filled, THICKNESS), BAR);
}

}  // namespace gf
