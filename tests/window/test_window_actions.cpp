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
#include <sstream>

#include "engine/base/utf8_path.h"
#include "state/program_dir.h"
#include "support/stand_in.h"
#include "window/qt_paths.h"
#include "window_fixture.h"

namespace gf::test {
namespace {

namespace fs = std::filesystem;

// Holds copies of the box's texts, since the box itself may be gone by the time a test looks at
// them.
struct Dialog {
  std::string title;
  std::string text;
};

// Runs `action`, which is expected to open one modal message box, and closes that box.
template <typename F>
std::optional<Dialog> dialog_from(F action) {
  // Stays empty if no box comes up, which is how a test sees that an action went through without a
  // dialog.
  std::optional<Dialog> seen;
  QTimer poll;
  poll.setInterval(10);
  // A modal box holds up `action` in an event loop of its own, and the timer goes on firing inside
  // that loop. That is how this code reaches the box while the call that opened it has not
  // returned.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      seen = Dialog{box->windowTitle().toStdString(), box->text().toStdString()};
      // Ends the box's event loop so that `action` can return. The texts are copied first.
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
  // Stands in for the system's folder dialog and notes what it was asked. The dialog must belong
  // to the window and start from the folder now in the field.
  w->set_folder_chooser([&](QWidget* parent, const QString& title, const QString& start) {
    EXPECT_EQ(parent, w.get());
    asked_title = title;
    asked_start = start;
    return answer;
  });
  w->browse();
  EXPECT_EQ(asked_title.toStdString(), "Choose your GlenFallow folder");
  EXPECT_EQ(asked_start.toStdString(), "/old/place");
  // The chooser answers with forward slashes; the field shows the platform's own, so on Windows
  // the expected text has backslashes.
  EXPECT_EQ(probe(w).install_dir->text(), QDir::toNativeSeparators("/chosen/folder"));

  // The lambda holds `answer` by reference, so clearing it changes what the second browse() gets.
  answer.clear();  // cancelled
  w->browse();
  EXPECT_EQ(probe(w).install_dir->text(), QDir::toNativeSeparators("/chosen/folder"));
}

TEST_F(WindowTest, BrowseButtonOpensTheChooser) {
  auto w = make_window();
  int calls = 0;
  w->set_folder_chooser([&](QWidget*, const QString&, const QString&) { ++calls; return QString(); });
  // A real click, so the connection from the button to the chooser is tested and not just browse()
  // itself.
  QTest::mouseClick(probe(w).browse_btn, Qt::LeftButton);
  EXPECT_EQ(calls, 1);
}

TEST_F(WindowTest, FieldTextAsGameFolder) {
  // Which variable names the home folder depends on the platform, so both point into the test's
  // own folder. They are set before home_dir() is asked below.
  EnvGuard home("HOME", path_to_utf8(tmp / "home"));
  EnvGuard profile("USERPROFILE", path_to_utf8(tmp / "home"));
  auto w = make_window();
  const fs::path h = home_dir();
  struct Case { const char* text; fs::path folder; };
  // The platform's normal form, compared as text: on Windows "\\" separators, no trailing
  // one, no "." components and no doubled separators.
#ifdef _WIN32
  const std::vector<Case> cases = {
      {"", "."},
      {"~", h},
      {"~\\x", h / "x"},
      {"~/x/../y/", h / "y"},
      {"C:/Games//Glen/./x/..", "C:\\Games\\Glen"},
      {"C:\\Games\\Glen\\", "C:\\Games\\Glen"},
      {"a/./b//", "a\\b"},
      {"a\\..", "."},
      {".\\", "."},
      {"C:\\", "C:\\"},
      {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir"},
      {"//server/share/a/../dir", "\\\\server\\share\\dir"},
      {" spaced ", " spaced "},  // not trimmed
      {"~user\\x", "~user\\x"},
  };
#else
  // Only a "~" that stands alone or before a separator means the home folder, so "~user/x" stays
  // as typed. "~/x/../y/" becomes home/x/../y/, then the ".." takes away "x" and the last slash
  // goes, leaving home/y. A path that cancels out, like "a/..", becomes ".", as does an empty
  // field.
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
#endif
  for (const Case& c : cases) {
    probe(w).install_dir->setText(QString::fromUtf8(c.text));
    // Compared as strings because fs::path compares by components and would take "a//b" and "a/b"
    // for equal.
    EXPECT_EQ(path_to_utf8(probe(w)._game_folder_from_field()), path_to_utf8(c.folder)) << '"' << c.text << '"';
  }
}

TEST_F(WindowTest, LaunchWithoutTheGameSaysSoAndStartsNothing) {
  auto w = make_window();
  const fs::path folder = tmp / "empty game";
  fs::create_directories(folder);
  // The slash at the end must not reach the message: the expected text below names the folder
  // without it.
  probe(w).install_dir->setText(to_qstring(folder) + "/");
  const auto dialog = dialog_from([&] { w->launch_game(); });
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(dialog->title, "Game not found");
  EXPECT_EQ(dialog->text, "Could not find gh.exe in " + folder.string() + ".\n\nPatch first?");
}

// The game as a stand-in that notes, in its working directory, that it was started there
// and with how many arguments.
void install_fake_game(const fs::path& folder) { install_stand_in(folder / "gh.exe", "record launched.txt\n"); }

// A gh.exe the system refuses to start: not executable here, not a program on Windows.
void write_unstartable_game(const fs::path& folder) {
#ifdef _WIN32
  write_file(folder / "gh.exe", "not a program");
#else
  install_fake_game(folder);
  fs::permissions(folder / "gh.exe", fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(WindowTest, LaunchStartsTheGameInItsFolderWithoutArguments) {
  const fs::path folder = fs::canonical(tmp.path()) / "GlenFallow";
  install_fake_game(folder);
  struct Case { const char* how; QString field; };
  // Relative to the working directory, and absolute.
  const QString cwd = QDir::currentPath();
  // The field "GlenFallow" is relative, so it leads to the game only from this working directory.
  // The old directory is put back at the end, since it belongs to the whole process and later
  // tests would inherit the change.
  ASSERT_TRUE(QDir::setCurrent(to_qstring(fs::canonical(tmp.path()))));
  for (const Case& c : {Case{"relative", "GlenFallow"}, Case{"absolute", to_qstring(folder)}}) {
    SCOPED_TRACE(c.how);
    // Clears the note left by the case before. Otherwise the wait below would succeed on the old
    // file without any start.
    fs::remove(folder / "launched.txt");
    auto w = make_window();
    probe(w).install_dir->setText(c.field);
    const auto dialog = dialog_from([&] { w->launch_game(); });
    // The dialog's texts are read only when the expectation fails, which is just when there is a
    // dialog to read.
    EXPECT_FALSE(dialog.has_value()) << dialog->title << ": " << dialog->text;
    // launch_game() does not wait for the game, so its note turns up some time after the call has
    // returned.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(folder / "launched.txt"), 10000);
    std::istringstream launched(read_file(folder / "launched.txt"));
    std::string started_in, arguments;
    std::getline(launched, started_in);
    std::getline(launched, arguments);
    // Asks whether both names lead to the same directory, because the started program may spell it
    // differently, for example with a symbolic link resolved.
    EXPECT_TRUE(fs::equivalent(path_from_utf8(started_in), folder)) << started_in;
    EXPECT_EQ(arguments, "0");
  }
  QDir::setCurrent(cwd);
}

TEST_F(WindowTest, LaunchThatCannotStartShowsWhy) {
  const fs::path folder = tmp / "game";
  write_unstartable_game(folder);
  auto w = make_window();
  probe(w).install_dir->setText(to_qstring(folder));
  const auto dialog = dialog_from([&] { w->launch_game(); });
  ASSERT_TRUE(dialog.has_value());
  EXPECT_EQ(dialog->title, "Launch failed");
  // The wording of the reason is left open; the box must merely give one.
  EXPECT_FALSE(dialog->text.empty());
  EXPECT_FALSE(fs::exists(folder / "launched.txt"));
}

}  // namespace
}  // namespace gf::test
