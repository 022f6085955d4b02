/*
 * Draws a background and a list of text items, and keeps that drawing current. Handles are indices
 * into a list that only grows, so a handle stays valid as long as the canvas lives. Measuring and
 * painting both go through fitted() and rect_of(), so the reported rectangle, the repainted area
 * and the drawn text agree. set_text() gathers changed areas, which wait for Qt's next paint or
 * are drawn at once by repaint_changed_texts().
 */
#include "window/canvas.h"

#include <QAccessible>
#include <QFontMetrics>
#include <QPainter>

namespace gf {

Canvas::Canvas(const QColor& background, QWidget* parent) : QWidget(parent), background_(background) {
  // Qt skips erasing the widget before a paint, so paintEvent() has to fill the whole area itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
}

void Canvas::set_image(const QImage& image) {
  image_ = image;
  image_ratio_ = image.isNull() ? 0 : image.devicePixelRatio();
  pixmap_ = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
  update();
}

int Canvas::add_text(QPoint pos, Anchor anchor, const QFont& font, const QColor& colour, const QString& text) {
  items_.push_back(TextItem{pos, anchor, font, colour, text, {}, {}});
  update();
  return static_cast<int>(items_.size()) - 1;
}

const Canvas::TextItem* Canvas::find(int handle) const {
  if (handle < 0 || handle >= static_cast<int>(items_.size())) return nullptr;
  return &items_[static_cast<std::size_t>(handle)];
}

void Canvas::set_text(int handle, const QString& text) {
  if (!find(handle)) return;
  TextItem& item = items_[static_cast<std::size_t>(handle)];
  // Both the old and the new rectangle are needed: after a change to a shorter text, the old one
  // covers the leftover ends of the longer text.
  changed_ += rect_of(item);
  item.text = text;
  changed_ += rect_of(item);
  update(changed_);
  // A screen reader that follows the status line hears the change.
  if (QAccessible::isActive()) {
    if (QAccessibleInterface* me = QAccessible::queryAccessibleInterface(this)) {
      // Items are the last children of the interface: with 5 widgets and 6 items, handle 4 is
      // child 11 - 6 + 4 = 9.
      if (QAccessibleInterface* child = me->child(me->childCount() - item_count() + handle)) {
        QAccessibleEvent event(child, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
      }
    }
  }
}

void Canvas::set_item_accessible(int handle, const QString& label, const QString& description) {
  if (!find(handle)) return;
  TextItem& item = items_[static_cast<std::size_t>(handle)];
  item.label = label;
  item.description = description;
}

QString Canvas::accessible_text(int handle) const {
  const TextItem* item = find(handle);
  if (!item) return {};
  return item->label.isEmpty() ? item->text : item->label + QStringLiteral(": ") + item->text;
}

QString Canvas::item_description(int handle) const {
  const TextItem* item = find(handle);
  return item ? item->description : QString();
}

void Canvas::repaint_changed_texts() {
  if (changed_.isEmpty()) return;
  const QRegion region = changed_;
  // Cleared before painting, so a change made during the repaint is kept for the next call.
  changed_ = QRegion();
  repaint(region);
}

QString Canvas::text(int handle) const {
  const TextItem* item = find(handle);
  return item ? item->text : QString();
}

QColor Canvas::item_colour(int handle) const {
  const TextItem* item = find(handle);
  return item ? item->colour : QColor();
}

QFont Canvas::item_font(int handle) const {
  const TextItem* item = find(handle);
  return item ? item->font : QFont();
}

QRect Canvas::item_rect(int handle) const {
  const TextItem* item = find(handle);
  return item ? rect_of(*item) : QRect();
}

Canvas::Fitted Canvas::fitted(const TextItem& item) const {
  Fitted f{item.font, item.text};
  const int room = width() - 2 * TEXT_MARGIN;
  if (room <= 0 || QFontMetrics(f.font).horizontalAdvance(f.text) <= room) return f;
  // Point sizes scale with the screen; the smallest step keeps the face readable.
  const qreal nominal = item.font.pointSizeF();
  // A font set in pixels has a point size of -1 and goes straight to eliding. From 10 points the
  // loop tries 9.5 down to 7.5.
  if (nominal > 0) {
    for (qreal size = nominal - 0.5; size >= nominal * 0.75; size -= 0.5) {
      f.font.setPointSizeF(size);
      if (QFontMetrics(f.font).horizontalAdvance(f.text) <= room) return f;
    }
  }
  // The font still has the last size tried, so the text is cut only as far as that size needs.
  f.text = QFontMetrics(f.font).elidedText(f.text, Qt::ElideMiddle, room);
  return f;
}

QRect Canvas::rect_of(const TextItem& item) const {
  const Fitted f = fitted(item);
  const QFontMetrics fm(f.font);
  const int w = fm.horizontalAdvance(f.text);
  const int h = fm.height();
  switch (item.anchor) {
    case Anchor::Center:
      return QRect(item.pos.x() - w / 2, item.pos.y() - h / 2, w, h);
    case Anchor::West:
      return QRect(item.pos.x(), item.pos.y() - h / 2, w, h);
    case Anchor::NorthWest:
      break;
  }
  return QRect(item.pos, QSize(w, h));
}

void Canvas::check_ratio(qreal ratio) {
  if (image_ratio_ == 0 || qFuzzyCompare(ratio, image_ratio_)) return;
  image_ratio_ = ratio;  // asked once per change, even when preparing fails
  emit device_ratio_changed(ratio);
}

void Canvas::paintEvent(QPaintEvent*) {
  // Comes before the painter is opened: a directly connected slot may call set_image(), and this
  // paint then already draws the new picture.
  check_ratio(devicePixelRatioF());
  QPainter p(this);
  p.fillRect(rect(), background_);
  if (!pixmap_.isNull()) p.drawPixmap(QPoint(0, 0), pixmap_);
  p.setRenderHint(QPainter::TextAntialiasing);
  for (const TextItem& item : items_) {
    if (item.text.isEmpty()) continue;
    const QRect r = rect_of(item);
    const Fitted f = fitted(item);
    p.setFont(f.font);
    p.setPen(item.colour);
    // drawText() takes the baseline, so the ascent is added to the top of the rectangle.
    p.drawText(QPoint(r.left(), r.top() + QFontMetrics(f.font).ascent()), f.text);
  }
}

}  // namespace gf
