#pragma once
#include <QColor>
#include <QWidget>

namespace gf {

// The flat run progress bar: a trough and an orange bar, 14 pixels thick, centred in its
// 16-pixel slot, no text. Its own widget rather than a QProgressBar: a run sets it after
// every downloaded block, and it repaints only when the orange part changes by a pixel.
// (QProgressBar decides that from what its own paintEvent last drew, which a bar painted
// by hand never tells it.)
class ProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressBar(QWidget* parent = nullptr);

  static constexpr int THICKNESS = 14;
  static inline const QColor TROUGH{0x1c, 0x1c, 0x20};
  static inline const QColor BAR{0xff, 0xa0, 0x33};

  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }
  int value() const { return value_; }
  Qt::Orientation orientation() const { return Qt::Horizontal; }
  bool isTextVisible() const { return false; }

  void setRange(int minimum, int maximum);
  void setMaximum(int maximum) { setRange(minimum_, maximum); }
  // Values outside the range are clamped into it.
  void setValue(int value);

 signals:
  void valueChanged(int value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect trough() const;
  int filled_width() const;  // the orange part for the current value, in pixels

  int minimum_ = 0;
  int maximum_ = 100;
  int value_ = 0;
  int painted_width_ = -1;  // what the screen shows; -1 before the first paint
};

}  // namespace gf
