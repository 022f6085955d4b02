// Browse, the folder field as a game folder, and Launch.
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QtTest/QTest>

#include <filesystem>
#include <optional>

#include "state/program_dir.h"
#include "window/qt_paths.h"
#include "window_fixture.h"

namespace gf::test {
namespace {

namespace fs = std::filesystem;

struct Dialog {
  std::string title;
  std::string text;
};

// Runs `action`, which is expected to open one modal message box, and closes that box.
template <typename F>
std::optional<Dialog> dialog_from(F action) {
  std::optional<Dialog> seen;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      seen = Dialog{box->windowTitle().toStdString(), box->text().toStdString()};
      box->done(0);
    }
  });
  poll.start();
  action();
  poll.stop();
  return seen;
}

TEST_F(WindowTest, BrowseTakesTheChosenFolderAndCancelKeepsTheField) {
  auto w = make_window();
  probe(w).install_dir->setText("/old/place");
  QString asked_title, asked_start;
  QString answer = "/chosen/folder";
  w->set_folder_chooser([&](QWidget* parent, const QString& title, const QString& start) {
    EXPECT_EQ(parent, w.get());
    asked_title = title;
    asked_start = start;
    return answer;
  });
  w->browse();
  EXPECT_EQ(asked_title.toStdString(), "Choose your GlenFallow folder");
  EXPECT_EQ(asked_start.toStdString(), "/old/place");
  EXPECT_EQ(probe(w).install_dir->text(), QDir::toNativeSeparators("/chosen/folder"));

  answer.clear();  // cancelled
  w->browse();
  EXPECT_EQ(probe(w).install_dir->text(), QDir::toNativeSeparators("/chosen/folder"));
}

TEST_F(WindowTest, BrowseButtonOpensTheChooser) {
  auto w = make_window();
  int calls = 0;
  w->set_folder_chooser([&](QWidget*, const QString&, const QString&) { ++calls; return QString(); });
  QTest::mouseClick(probe(w).browse_btn, Qt::LeftButton);
  EXPECT_EQ(calls, 1);
}

TEST_F(WindowTest, FieldTextAsGameFolder) {
  EnvGuard home("HOME", (tmp / "home").string());
  auto w = make_window();
  const fs::path h = home_dir();
  struct Case { const char* text; fs::path folder; };
  const std::vector<Case> cases = {
      {"", "."},
      {"~", h},
      {"~/x", h / "x"},
      {"~/x/../y/", h / "y"},
      {"a/./b//", "a/b"},
      {"a/..", "."},
      {"./", "."},
      {"/abs/dir/", "/abs/dir"},
      {"/", "/"},
      {" spaced ", " spaced "},  // not trimmed
      {"~user/x", "~user/x"},
  };
  for (const Case& c : cases) {
    probe(w).install_dir->setText(QString::fromUtf8(c.text));
    EXPECT_EQ(probe(w)._game_folder_from_field(), c.folder) << '"' << c.text << '"';
  }
}

TEST_F(WindowTest, LaunchWithoutTheGameSaysSoAndStartsNothing) {
  auto w = make_window();
  const fs::path folder = tmp / "empty game";
  fs::create_directories(folder);
  probe(w).install_dir->setText(to_qstring(folder) + "/");
  const auto dialog = dialog_from([&] { w->launch_game(); });
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(dialog->title, "Game not found");
  EXPECT_EQ(dialog->text, "Could not find gh.exe in " + folder.string() + ".\n\nPatch first?");
}

#ifndef _WIN32
// A stand-in game that notes where it was started and with how many arguments.
void write_fake_game(const fs::path& folder, fs::perms mode) {
  write_file(folder / "gh.exe", "#!/bin/sh\necho \"$PWD $#\" > \"$PWD/launched.txt.tmp\"\n"
                                "mv \"$PWD/launched.txt.tmp\" \"$PWD/launched.txt\"\n");
  fs::permissions(folder / "gh.exe", mode);
}

TEST_F(WindowTest, LaunchStartsTheGameInItsFolderWithoutArguments) {
  const fs::path folder = fs::canonical(tmp.path()) / "GlenFallow";
  write_fake_game(folder, fs::perms::owner_all);
  struct Case { const char* how; QString field; };
  // Relative to the working directory, and absolute.
  const QString cwd = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(to_qstring(fs::canonical(tmp.path()))));
  for (const Case& c : {Case{"relative", "GlenFallow"}, Case{"absolute", to_qstring(folder)}}) {
    SCOPED_TRACE(c.how);
    fs::remove(folder / "launched.txt");
    auto w = make_window();
    probe(w).install_dir->setText(c.field);
    const auto dialog = dialog_from([&] { w->launch_game(); });
    EXPECT_FALSE(dialog.has_value()) << dialog->title << ": " << dialog->text;
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(folder / "launched.txt"), 10000);
    EXPECT_EQ(read_file(folder / "launched.txt"), folder.string() + " 0\n");
  }
  QDir::setCurrent(cwd);
}

TEST_F(WindowTest, LaunchThatCannotStartShowsWhy) {
  const fs::path folder = tmp / "game";
  write_fake_game(folder, fs::perms::owner_read | fs::perms::owner_write);  // not executable
  auto w = make_window();
  probe(w).install_dir->setText(to_qstring(folder));
  const auto dialog = dialog_from([&] { w->launch_game(); });
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(dialog->title, "Launch failed");
  EXPECT_FALSE(dialog->text.empty());
  EXPECT_FALSE(fs::exists(folder / "launched.txt"));
}
#endif

}  // namespace
}  // namespace gf::test
