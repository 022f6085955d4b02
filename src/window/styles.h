#pragma once
#include <QFont>
#include <QSize>
#include <QString>

class QLineEdit;
class QPushButton;

namespace gf {

enum class ButtonStyle { Plain, Accent, Go };

// "plain", "Accent" or "Go": also stored on each styled button as the dynamic property
// "gfStyle", so tests and tools can tell which style a button wears.
QString style_name(ButtonStyle style);

// The window's face at `points`: "Segoe UI" with sans-serif fallbacks and hint. Every text
// of the window uses it, so no control turns serif where Segoe UI is missing.
QFont ui_font(int points, bool bold = false);

// Selects the Fusion theme when this Qt has it; otherwise the current one stays, silently.
void apply_theme();

void apply_button_style(QPushButton* button, ButtonStyle style);

// The room `button`'s text needs in `style`: its width and its line height in the
// style's font (as this system resolves it), plus the style's padding on each side.
QSize button_text_box(const QPushButton* button, ButtonStyle style);
void apply_entry_style(QLineEdit* entry);

}  // namespace gf
