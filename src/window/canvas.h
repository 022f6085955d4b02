#pragma once
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QWidget>

#include <vector>

namespace gf {

// Which point of a text item sits at its position.
enum class Anchor { Center, West, NorthWest };

// The window's drawing surface: its plain colour, then the background picture at (0, 0),
// then the text items in the order they were added. Controls are ordinary child widgets
// placed on it.
class Canvas : public QWidget {
  Q_OBJECT
 public:
  explicit Canvas(const QColor& background, QWidget* parent = nullptr);

  static constexpr int TEXT_MARGIN = 32;

  // A null image shows the plain colour. The image is drawn at its logical size: a
  // picture prepared at device pixels carries its device pixel ratio.
  void set_image(const QImage& image);
  const QImage& image() const { return image_; }

  // Called with the device pixel ratio the canvas is painted at; announces a ratio other
  // than the image's (the window moved to a screen of another scale), so the picture can
  // be prepared again for it.
  void check_ratio(qreal ratio);

  // Returns the item's handle for set_text / text / item_rect.
  int add_text(QPoint pos, Anchor anchor, const QFont& font, const QColor& colour, const QString& text);
  // Unknown handles are ignored: a change to a canvas text never fails the caller.
  void set_text(int handle, const QString& text);
  // Draws the text items changed since the last call now, and only the area they cover.
  void repaint_changed_texts();
  QString text(int handle) const;
  // Where the item's text is drawn, in canvas pixels; empty for unknown handles. A text is
  // kept within TEXT_MARGIN of the canvas's sides, whatever face the system draws it in.
  QRect item_rect(int handle) const;
  QColor item_colour(int handle) const;
  QFont item_font(int handle) const;
  int item_count() const { return static_cast<int>(items_.size()); }

  // What assistive technology reads for an item: "{label}: {text}" ("Status: Ready."),
  // or the text alone for an item without a label; the description says what it is.
  void set_item_accessible(int handle, const QString& label, const QString& description);
  QString accessible_text(int handle) const;
  QString item_description(int handle) const;

 signals:
  void device_ratio_changed(qreal ratio);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct TextItem {
    QPoint pos;
    Anchor anchor;
    QFont font;
    QColor colour;
    QString text;
    QString label;
    QString description;
  };
  // How an item is drawn: its font and text, or, when the text would run past the
  // canvas's margins in the face the system substituted, a smaller size of that font
  // (down to three quarters) and then the text elided.
  struct Fitted {
    QFont font;
    QString text;
  };
  Fitted fitted(const TextItem& item) const;
  const TextItem* find(int handle) const;
  QRect rect_of(const TextItem& item) const;

  QColor background_;
  QImage image_;
  qreal image_ratio_ = 0;  // the ratio image_ was prepared for; 0 without one
  QPixmap pixmap_;  // image_ converted once for drawing; repaints happen per download block
  std::vector<TextItem> items_;
  QRegion changed_;
};

}  // namespace gf
