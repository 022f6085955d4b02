// One run per game folder: the lock a run takes on its folder, kept in the settings folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/base/utf8_path.h"
#include "state/run_lock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using gf::test::TempDir;
using gf::test::write_file;

// Checks the lock that lets one run at a time work on a game folder. try_lock_folder returns an
// optional RunLock: empty means the folder is already held, a lock that can't be made throws, and
// the folder is free once the holding object is destroyed. The tests hold one lock and ask again
// under other names or from another settings folder, or block the lock file's place. files_below
// lists a folder's contents, sorted because directory iteration has no fixed order.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) found.push_back(fs::relative(e.path(), root));
  std::sort(found.begin(), found.end());
  return found;
}

TEST(RunLock, OneHolderPerFolderUntilItGoes) {
  TempDir tmp;
  const fs::path settings_dir = tmp / "appdata" / "GlenFallowPatcher";
  const fs::path game = tmp / "game";
  const fs::path other = tmp / "other";
  write_file(game / "gh.exe", "exe");
  write_file(other / "gh.exe", "exe");

  std::optional<gf::RunLock> first = gf::try_lock_folder(settings_dir, game);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(gf::try_lock_folder(settings_dir, game).has_value()) << "a second holder in the same process";
  // The lock taken here is a temporary, released at the end of the statement.
  EXPECT_TRUE(gf::try_lock_folder(settings_dir, other).has_value()) << "another folder is free";

  // Moved, it is still held; gone, it is free again.
  std::optional<gf::RunLock> moved = std::move(first);
  // Moving from an optional leaves it engaged, so this destroys a moved-from RunLock, which must
  // not release the lock that moved now holds.
  first.reset();
  EXPECT_FALSE(gf::try_lock_folder(settings_dir, game).has_value());
  moved.reset();
  EXPECT_TRUE(gf::try_lock_folder(settings_dir, game).has_value());

  // Nothing of it in the game folder.
  EXPECT_EQ(files_below(game), std::vector<fs::path>{"gh.exe"});
  EXPECT_EQ(gf::folder_lock_file(settings_dir, game).parent_path(), settings_dir / "locks");
}

TEST(RunLock, EveryNameOfAFolderIsOneLock) {
  TempDir tmp;
  const fs::path settings_dir = tmp / "settings";
  const fs::path game = tmp / "Game";
  // The spelling "/sub/.." below resolves on disk only if sub exists.
  fs::create_directories(game / "sub");
  const std::string g = gf::path_to_utf8(game);
  std::vector<std::string> names = {g, g + "/", g + "/.", g + "/sub/..", g + "//"};
#ifdef _WIN32
  names.push_back(gf::path_to_utf8(tmp / "GAME"));
  names.push_back(gf::path_to_utf8(tmp / "game") + "\\");
#else
  fs::create_directory_symlink(game, tmp / "link");
  names.push_back(gf::path_to_utf8(tmp / "link"));
#endif
  const fs::path file = gf::folder_lock_file(settings_dir, game);
  std::optional<gf::RunLock> held = gf::try_lock_folder(settings_dir, game);
  ASSERT_TRUE(held.has_value());
  for (const std::string& name : names) {
    EXPECT_EQ(gf::folder_lock_file(settings_dir, gf::path_from_utf8(name)), file) << name;
    EXPECT_FALSE(gf::try_lock_folder(settings_dir, gf::path_from_utf8(name)).has_value()) << name;
  }
  // Relative to the working directory, as the console patcher may be given it.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  const fs::path relative = gf::folder_lock_file(settings_dir, "Game");
  // The working directory belongs to the whole process, so it is put back before anything is
  // compared.
  fs::current_path(cwd);
  EXPECT_EQ(relative, file);
  EXPECT_NE(gf::folder_lock_file(settings_dir, tmp / "Game2"), file);
}

// The lock belongs to the folder: another user (another settings folder) meets it too,
// under every name of the folder.
TEST(RunLock, AnotherUsersPatcherOnTheSameFolderIsRefused) {
  TempDir tmp;
  const fs::path game = tmp / "game";
  write_file(game / "gh.exe", "exe");
  std::vector<std::pair<const char*, fs::path>> names = {{"the same name", game}};
#ifdef _WIN32
  names.push_back({"another letter case", tmp / "GAME"});
#else
  fs::create_directory_symlink(game, tmp / "link");
  names.push_back({"a link to it", tmp / "link"});
#endif
  // The two settings folders differ, so a lock kept only there would not stop the second user; the
  // refusal has to come through the game folder.
  std::optional<gf::RunLock> held = gf::try_lock_folder(tmp / "one user", game);
  ASSERT_TRUE(held.has_value());
  for (const auto& [what, name] : names) {
    EXPECT_FALSE(gf::try_lock_folder(tmp / "another user", name).has_value()) << what;
  }
  held.reset();
  EXPECT_TRUE(gf::try_lock_folder(tmp / "another user", game).has_value()) << "free once it goes";
  // No holder is left, since the lock just taken was a temporary, so the game folder must be back
  // to its one file.
  EXPECT_EQ(files_below(game), std::vector<fs::path>{"gh.exe"});
}

#ifndef _WIN32
// The folder's lock file is made there, never through something planted at its name.
TEST(RunLock, ALinkOrFolderAtTheFoldersLockFileIsNeverFollowed) {
  TempDir tmp;
  const fs::path game = tmp / "game";
  write_file(game / "gh.exe", "exe");
  for (const char* planted : {"link", "folder"}) {
    SCOPED_TRACE(planted);
    const fs::path lock = game / "patcher.lock";
    if (std::string(planted) == "link")
      fs::create_symlink(tmp / "elsewhere", lock);
    else
      fs::create_directory(lock);
    try {
      gf::try_lock_folder(tmp / "settings", game);
      ADD_FAILURE() << "locked through " << planted;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Could not lock " + gf::path_to_utf8(lock) + ": it is not a regular file");
    }
    // The link dangles: creating a file through it would make its target, so the target's absence
    // shows it was not followed.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
    // Removes the link, not its target, and frees the name for the next pass.
    fs::remove(lock);
  }
}
#endif

// A regular file stands where a folder is needed, so no lock file can be made below it. This must
// throw, as an empty result would read as a folder held by someone else.
TEST(RunLock, ALockFileThatCantBeMadeIsAFailure) {
  TempDir tmp;
  write_file(tmp / "settings", "a file where the settings folder belongs");
  try {
    gf::try_lock_folder(tmp / "settings", tmp / "game");
    ADD_FAILURE() << "locked without a lock file";
  } catch (const std::runtime_error& e) {
    // A backward search from position 0 can match only there, so this tests just the start of the
    // message.
    EXPECT_EQ(std::string(e.what()).rfind("Could not lock ", 0), 0u) << e.what();
  }
}

}  // namespace
