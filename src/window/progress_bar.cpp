/*
 * Clamps a value into a range, scales it to pixels and repaints at once, but only when that width
 * differs from the one paintEvent last recorded.
 */
#include "window/progress_bar.h"

#include <QPainter>

#include <algorithm>

namespace gf {

ProgressBar::ProgressBar(QWidget* parent) : QWidget(parent) {}

QRect ProgressBar::trough() const { return QRect(0, (height() - THICKNESS) / 2, width(), THICKNESS); }

int ProgressBar::filled_width() const {
  // 64-bit, since the product below outgrows int: 800 pixels at 1,000,000,000 of 2,000,000,000
  // make 800,000,000,000 before the division gives 400.
  const qint64 span = qint64(maximum_) - minimum_;
  if (span <= 0) return 0;
  const qint64 done = std::clamp<qint64>(qint64(value_) - minimum_, 0, span);
  return static_cast<int>(width() * done / span);
}

void ProgressBar::setRange(int minimum, int maximum) {
  minimum_ = minimum;
  maximum_ = std::max(minimum, maximum);
  setValue(value_);
  // setValue returns early when the clamped value is unchanged, yet the new range alone can move
  // the bar's edge.
  if (filled_width() != painted_width_) repaint();
}

void ProgressBar::setValue(int value) {
  value = std::clamp(value, minimum_, maximum_);
  if (value == value_) return;
  value_ = value;
  emit valueChanged(value_);
  // At once, as the status lines are; and only when the player would see a difference.
  if (filled_width() != painted_width_) repaint();
}

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect t = trough();
  p.fillRect(t, TROUGH);
  painted_width_ = filled_width();
  if (painted_width_ > 0) p.fillRect(QRect(t.left(), t.top(), painted_width_, THICKNESS), BAR);
}

}  // namespace gf
