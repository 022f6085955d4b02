#pragma once
#include <QRect>

class QLineEdit;
class QPushButton;

namespace gf {

// The window's controls and the rectangles the layout gives them at the usual fonts.
struct FittedControls {
  QLineEdit* field;
  QPushButton* browse;
  QPushButton* patch;
  QPushButton* launch;
};

// Grows the controls where their texts would not fit under the fonts this system gives
// them (another face, other metrics, a larger text setting): heights and widths come
// from the fonts' metrics, the layout's numbers stay the least they get. Buttons on the
// right keep their right edge and grow leftwards, and the field gives up the width Browse
// takes. Launch is measured in its larger style (Go), which it may take at any time.
void fit_controls_to_text(const FittedControls& controls);

// The least height the folder field needs for its font.
int field_height_for_text(const QLineEdit* field);

}  // namespace gf
