#include "window/layout_fit.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

#include "window/styles.h"

namespace gf {

namespace {

// The layout's own rectangles: what every control gets at least.
constexpr QRect FIELD{32, 144, 560, 36};
constexpr QRect BROWSE{600, 144, 88, 36};
constexpr QRect PATCH{32, 380, 160, 44};
constexpr QRect LAUNCH{600, 380, 88, 44};
constexpr int GAP = BROWSE.left() - (FIELD.left() + FIELD.width());  // between field and Browse

}  // namespace

int field_height_for_text(const QLineEdit* field) {
  // A line of text with a few pixels above and below it, as the field looks at its usual
  // font.
  return QFontMetrics(field->font()).height() + 8;
}

void fit_controls_to_text(const FittedControls& c) {
  for (QWidget* w : {static_cast<QWidget*>(c.field), static_cast<QWidget*>(c.browse), static_cast<QWidget*>(c.patch),
                     static_cast<QWidget*>(c.launch)})
    w->ensurePolished();

  const QSize browse_need = button_text_box(c.browse, ButtonStyle::Plain);
  const int row1_h = std::max({FIELD.height(), BROWSE.height(), field_height_for_text(c.field), browse_need.height()});
  const int browse_w = std::max(BROWSE.width(), browse_need.width());
  const int browse_x = BROWSE.right() + 1 - browse_w;
  c.browse->setGeometry(browse_x, BROWSE.top(), browse_w, row1_h);
  c.field->setGeometry(FIELD.left(), FIELD.top(), browse_x - GAP - FIELD.left(), row1_h);

  const QSize patch_need = button_text_box(c.patch, ButtonStyle::Accent);
  const QSize launch_need = button_text_box(c.launch, ButtonStyle::Go).expandedTo(
      button_text_box(c.launch, ButtonStyle::Plain));
  const int row2_h = std::max({PATCH.height(), LAUNCH.height(), patch_need.height(), launch_need.height()});
  c.patch->setGeometry(PATCH.left(), PATCH.top(), std::max(PATCH.width(), patch_need.width()), row2_h);
  const int launch_w = std::max(LAUNCH.width(), launch_need.width());
  c.launch->setGeometry(LAUNCH.right() + 1 - launch_w, LAUNCH.top(), launch_w, row2_h);
}

}  // namespace gf
