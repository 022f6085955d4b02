#include "window/styles.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QVariant>

namespace gf {

namespace {

struct ButtonLook {
  int points;
  bool bold;
  int padding;
  const char* bg;
  const char* fg;
  const char* hover_bg;
};

ButtonLook look_of(ButtonStyle style) {
  switch (style) {
    case ButtonStyle::Accent:
      return {11, true, 10, "#ffa033", "#000000", "#ffb866"};
    case ButtonStyle::Go:
      return {11, true, 10, "#3acb6c", "#000000", "#5fe28a"};
    case ButtonStyle::Plain:
      break;
  }
  return {10, false, 8, "#222226", "#e8e8e8", "#33333a"};
}

// The style colours belong to enabled buttons. A style sheet takes over all drawing of a
// button, so the theme's own disabled look would be Fusion's light grey, glaring on this
// dark window; disabled buttons get a dim, dark grey instead, the same for every style,
// so a disabled Launch never looks like a usable plain button.
constexpr const char* DISABLED_BG = "#18181b";
constexpr const char* DISABLED_FG = "#5c5c64";

}  // namespace

QString style_name(ButtonStyle style) {
  switch (style) {
    case ButtonStyle::Accent:
      return QStringLiteral("Accent");
    case ButtonStyle::Go:
      return QStringLiteral("Go");
    case ButtonStyle::Plain:
      break;
  }
  return QStringLiteral("plain");
}

void apply_theme() {
  // Returns null and keeps the current style when the name is unknown.
  QApplication::setStyle(QStringLiteral("Fusion"));
}

void apply_button_style(QPushButton* button, ButtonStyle style) {
  const ButtonLook l = look_of(style);
  button->setStyleSheet(
      QStringLiteral("QPushButton { font-family: \"Segoe UI\"; font-size: %1pt; font-weight: %2;"
                     " padding: %3px; border: 0px; }"
                     "QPushButton:enabled { background-color: %4; color: %5; }"
                     "QPushButton:enabled:hover { background-color: %6; }"
                     "QPushButton:disabled { background-color: %7; color: %8; }")
          .arg(l.points)
          .arg(l.bold ? QStringLiteral("bold") : QStringLiteral("normal"))
          .arg(l.padding)
          .arg(QLatin1String(l.bg), QLatin1String(l.fg), QLatin1String(l.hover_bg),
               QLatin1String(DISABLED_BG), QLatin1String(DISABLED_FG)));
  button->setProperty("gfStyle", style_name(style));
}

QSize button_text_box(const QPushButton* button, ButtonStyle style) {
  const ButtonLook l = look_of(style);
  QFont font = button->font();
  font.setFamily(QStringLiteral("Segoe UI"));
  font.setPointSize(l.points);
  font.setBold(l.bold);
  const QFontMetrics fm(font);
  // The text as drawn: "&&" is one "&", and a lone "&" marks a shortcut.
  QString shown = button->text();
  shown.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&')).replace(QChar(1), QLatin1Char('&'));
  return QSize(fm.horizontalAdvance(shown) + 2 * l.padding, fm.height() + 2 * l.padding);
}

void apply_entry_style(QLineEdit* entry) {
  // The insertion cursor takes the Text colour of the palette.
  QPalette pal = entry->palette();
  pal.setColor(QPalette::Base, QColor("#1c1c20"));
  pal.setColor(QPalette::Text, QColor("#e0e0e0"));
  entry->setPalette(pal);
  entry->setFrame(false);
  entry->setStyleSheet(QStringLiteral(
      "QLineEdit { background-color: #1c1c20; color: #e0e0e0; border: 0px; padding: 0px 4px; }"));
}

}  // namespace gf
