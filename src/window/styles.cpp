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

QFont ui_font(int points, bool bold) {
  // "Segoe UI" where Windows has it; elsewhere (Wine, a Windows without it) a plain sans
  // face rather than the system's first substitute, which may be serif or a math font
  // whose metrics put a line edit's text above the field's top edge.
  QFont font;
  font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"),
                    QStringLiteral("Arial")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(points);
  font.setBold(bold);
  return font;
}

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
      QStringLiteral("QPushButton { padding: %1px; border: 0px; }"
                     "QPushButton:enabled { background-color: %2; color: %3; }"
                     "QPushButton:enabled:hover { background-color: %4; }"
                     "QPushButton:disabled { background-color: %5; color: %6; }")
          .arg(l.padding)
          .arg(QLatin1String(l.bg), QLatin1String(l.fg), QLatin1String(l.hover_bg),
               QLatin1String(DISABLED_BG), QLatin1String(DISABLED_FG)));
  // The face goes through the widget's font, not the style sheet: a sheet's font-family
  // names one face and drops the fallbacks and the sans-serif hint.
  button->setFont(ui_font(l.points, l.bold));
  button->setProperty("gfStyle", style_name(style));
}

QSize button_text_box(const QPushButton* button, ButtonStyle style) {
  const ButtonLook l = look_of(style);
  const QFontMetrics fm(ui_font(l.points, l.bold));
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
