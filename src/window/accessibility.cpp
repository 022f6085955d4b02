/*
 * Presents the canvas to Qt's accessibility layer as a widget whose children are its real child
 * widgets, followed by one read-only static text for each text item. A factory builds the canvas's
 * interface when Qt asks for one; that interface creates item interfaces on demand and remembers
 * their ids, so repeated queries yield the same object. Item interfaces store no text: they ask
 * the canvas by handle each time.
 */
#include "window/accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>
#include <QWidget>

#include <map>
#include <memory>

#include "window/canvas.h"

namespace gf {

namespace {

// One text item of the canvas. It outlives nothing: the canvas's interface deletes its
// items' interfaces when it goes, and the pointer guards the moment in between.
class CanvasTextItem final : public QAccessibleInterface {
 public:
  CanvasTextItem(Canvas* canvas, int handle) : canvas_(canvas), handle_(handle) {}

  bool isValid() const override { return canvas_ && handle_ < canvas_->item_count(); }
  // An item is no QObject, so events about it have to be built from this interface, as
  // Canvas::set_text does.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return canvas_ ? canvas_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(canvas_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessible::Role role() const override { return QAccessible::StaticText; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.readOnly = true;
    // An item with empty text stays in the tree and keeps its index, but is reported as invisible.
    s.invisible = !canvas_ || !canvas_->isVisible() || canvas_->text(handle_).isEmpty();
    return s;
  }
  QRect rect() const override {
    if (!canvas_) return {};
    const QRect r = canvas_->item_rect(handle_);
    return QRect(canvas_->mapToGlobal(r.topLeft()), r.size());
  }
  QString text(QAccessible::Text t) const override {
    if (!canvas_) return {};
    switch (t) {
      case QAccessible::Name:
        return canvas_->accessible_text(handle_);
      case QAccessible::Description:
        return canvas_->item_description(handle_);
      default:
        return {};
    }
  }
  void setText(QAccessible::Text, const QString&) override {}

 private:
  QPointer<Canvas> canvas_;
  int handle_;
};

// The canvas: its child widgets as any widget's, then its text items.
class CanvasAccessible final : public QAccessibleWidget {
 public:
  explicit CanvasAccessible(Canvas* canvas) : QAccessibleWidget(canvas, QAccessible::Client) {}
  ~CanvasAccessible() override {
    for (const auto& [handle, id] : ids_)
      if (QAccessible::accessibleInterface(id)) QAccessible::deleteAccessibleInterface(id);
  }

  // Widgets come first, items last; Canvas::set_text counts back from the end on that basis.
  int childCount() const override { return widget_children() + canvas()->item_count(); }
  QAccessibleInterface* child(int index) const override {
    const int widgets = widget_children();
    if (index < widgets) return QAccessibleWidget::child(index);
    // With 5 child widgets, index 9 is the item with handle 4.
    const int handle = index - widgets;
    if (handle >= canvas()->item_count()) return nullptr;
    return item(handle);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    // Comparing pointers works because item() returns the registered interface again rather than a
    // new one.
    for (int i = 0; i < childCount(); ++i)
      if (this->child(i) == child) return i;
    return -1;
  }

 private:
  Canvas* canvas() const { return static_cast<Canvas*>(widget()); }
  int widget_children() const { return QAccessibleWidget::childCount(); }
  QAccessibleInterface* item(int handle) const {
    // A handle seen for the first time gets id 0 here, which means not yet registered. An id whose
    // interface Qt no longer knows is replaced too.
    auto& id = ids_[handle];
    if (id == 0 || !QAccessible::accessibleInterface(id)) {
      // Registered with Qt, which owns and deletes it.
      id = QAccessible::registerAccessibleInterface(new CanvasTextItem(canvas(), handle));
    }
    return QAccessible::accessibleInterface(id);
  }
  mutable std::map<int, QAccessible::Id> ids_;
};

QAccessibleInterface* canvas_factory(const QString& class_name, QObject* object) {
  // Null for other classes lets Qt go on to its other factories; the name check is what makes the
  // cast valid.
  if (class_name == QLatin1String("gf::Canvas") && object && object->isWidgetType())
    return new CanvasAccessible(static_cast<Canvas*>(object));
  return nullptr;
}

}  // namespace

void install_canvas_accessibility() {
  // The static's initialiser runs once, so a second call adds no second factory.
  static const bool installed = [] {
    QAccessible::installFactory(canvas_factory);
    return true;
  }();
  (void)installed;
}

void describe(QWidget* control, const QString& name, const QString& description) {
  control->setAccessibleName(name);
  control->setAccessibleDescription(description);
}

}  // namespace gf
