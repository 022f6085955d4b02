#pragma once
#include <QColor>
#include <QProgressBar>

namespace gf {

// The flat run progress bar: a trough and an orange bar, 14 pixels thick, centred in its
// 16-pixel slot, no text. Painted by hand rather than through a style sheet: a run redraws
// it after every downloaded block, and two rectangle fills cost next to nothing.
class ProgressBar : public QProgressBar {
 public:
  explicit ProgressBar(QWidget* parent = nullptr);

  static constexpr int THICKNESS = 14;
  static inline const QColor TROUGH{0x1c, 0x1c, 0x20};
  static inline const QColor BAR{0xff, 0xa0, 0x33};

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace gf
