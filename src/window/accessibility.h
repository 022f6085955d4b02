#pragma once
#include <QString>

class QWidget;

namespace gf {

class Canvas;

// Registers how assistive technology sees the canvas: its text items become static
// texts, named by what they are and reading what they show. Call once, before the first
// canvas is made.
void install_canvas_accessibility();

// A control's accessible name and description.
void describe(QWidget* control, const QString& name, const QString& description);

}  // namespace gf
