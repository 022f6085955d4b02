// The window by keyboard and screen reader: names and descriptions, the tab order, Enter
// and Space on a focused button, the status line readable as it changes.
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "window/canvas.h"
#include "window/progress_bar.h"
#include "window_fixture.h"

namespace gf::test {
namespace {

TEST_F(WindowTest, EveryControlHasANameAndADescription) {
  auto w = make_window();
  auto p = probe(w);
  struct Case { QWidget* control; const char* name; };
  // The names are matched exactly, so a screen reader must read "Check & Patch" with a single
  // ampersand. The wording of a description is left free; it only must not be empty.
  for (const Case& c : {Case{p.install_dir, "Game folder"}, Case{p.browse_btn, "Browse"},
                        Case{p.patch_btn, "Check & Patch"}, Case{p.launch_btn, "Launch"},
                        Case{p.progress, "Patch progress"}}) {
    // Qt owns and caches the interface, so the test does not delete it. A null one ends the whole
    // test here, because the next lines dereference it.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c.control);
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->text(QAccessible::Name).toStdString(), c.name);
    EXPECT_FALSE(a->text(QAccessible::Description).isEmpty()) << c.name;
  }
}

TEST_F(WindowTest, CanvasTextsAreStaticTextsThatFollowTheirLines) {
  auto w = make_window();
  auto p = probe(w);
  QAccessibleInterface* canvas = QAccessible::queryAccessibleInterface(p.bg_canvas);
  ASSERT_NE(canvas, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < canvas->childCount(); ++i) {
    QAccessibleInterface* child = canvas->child(i);
    ASSERT_NE(child, nullptr);
    // The canvas can have other children too, so they are filtered by role; the texts keep their
    // child order, which the comparison below relies on.
    if (child->role() == QAccessible::StaticText) names.push_back(child->text(QAccessible::Name).toStdString());
  }
  const std::vector<std::string> expected = {
      "GlenFallow Patcher", "Patches the client. Your settings, hotkeys, and macros are preserved.",
      "Versions: Installed: unknown    Latest: checking\u2026", "Game folder (where gh.exe is located)",
      "Status: Ready.", "Details: "};
  EXPECT_EQ(names, expected);
  w->set_status("Fetching manifest\u2026", "retrying");
  // The canvas items come last among the children, so childCount minus item_count is the index of
  // the first one. With 9 children and 6 items, items start at 3, and an item id of 4 is child 7.
  QAccessibleInterface* status = canvas->child(canvas->childCount() - p.bg_canvas->item_count() + p._status_id);
  EXPECT_EQ(status->text(QAccessible::Name).toStdString(), "Status: Fetching manifest\u2026");
  EXPECT_EQ(status->text(QAccessible::Description).toStdString(), "What the patcher is doing");
  // Looking up the index must undo child(): the same interface leads back to the same position.
  EXPECT_EQ(canvas->indexOfChild(status), canvas->childCount() - p.bg_canvas->item_count() + p._status_id);
}

TEST_F(WindowTest, TabRunsFieldBrowsePatchSettingsLaunch) {
  auto w = make_window();
  auto p = probe(w);
  p.launch_btn->setEnabled(true);  // a disabled Launch is rightly skipped
  w->show();
  // Without an active window focusWidget() may be null, and the key clicks below need a widget to
  // go to.
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  p.install_dir->setFocus();
  std::vector<QWidget*> seen;
  for (int i = 0; i < 5; ++i) {
    // Focus is noted before each Tab, so the fifth press leaves Launch and tests the wrap-around.
    seen.push_back(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  const std::vector<QWidget*> expected = {p.install_dir, p.browse_btn, p.patch_btn,
                                          w->findChild<QPushButton*>("settings_btn"), p.launch_btn};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(QApplication::focusWidget(), p.install_dir) << "Tab from Launch comes round to the field";
}

TEST_F(WindowTest, EnterAndSpacePressTheFocusedButton) {
  auto w = make_window();
  auto p = probe(w);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    SCOPED_TRACE(key);
    p.browse_btn->setFocus();
    int asked = 0;
    w->set_folder_chooser([&asked](QWidget*, const QString&, const QString&) {
      ++asked;
      return QString();
    });
    QTest::keyClick(p.browse_btn, key);
    EXPECT_EQ(asked, 1);
  }
  // Enter in the field starts nothing.
  QSignalSpy clicked(p.patch_btn, &QPushButton::clicked);
  p.install_dir->setFocus();
  QTest::keyClick(p.install_dir, Qt::Key_Return);
  EXPECT_EQ(clicked.count(), 0);
  // This also catches a run begun without the button's clicked signal.
  EXPECT_FALSE(w->is_busy());
}

}  // namespace
}  // namespace gf::test
