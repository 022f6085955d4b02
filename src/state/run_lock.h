#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "engine/base/file_lock.h"

namespace gf {

// One run per game folder on this computer: a run holds this from before it writes the
// settings until it ends. It is two operating-system locks (engine/base/file_lock.h), so it
// goes with its process however that ends: one on a file in this user's settings folder,
// and one in the folder itself ("patcher.lock", there while held), which another user, or
// another spelling of the folder (a link, a junction, a substituted drive), meets as well.
// The second needs write access to the folder: a user who can only read it holds none and
// keeps nobody out (nor can such a run change the folder).
class RunLock {
 private:
  RunLock() = default;
  friend std::optional<RunLock> try_lock_folder(const std::filesystem::path&, const std::filesystem::path&,
                                                const std::filesystem::path&, const char*);
  FileLock user_;
  FileLock folder_;  // none when the folder isn't there or this user can't write in it
};

// The lock on `folder`'s runs, kept in `settings_dir`/locks as one file per folder (named
// after a hash of its absolute form, letter case folded on Windows). None when another
// patcher holds it. Throws std::runtime_error when the lock file can't be made or locked.
std::optional<RunLock> try_lock_folder(const std::filesystem::path& settings_dir, const std::filesystem::path& folder);

// The same lock for other work on a folder: `key` names it in the settings folder, and its
// file in `folder` is `lock_name`. The patcher's updates of its installation lock it so,
// apart from the runs on a game folder that holds the patcher.
std::optional<RunLock> try_lock_folder(const std::filesystem::path& settings_dir, const std::filesystem::path& key,
                                       const std::filesystem::path& folder, const char* lock_name);

// The file that lock lives in.
std::filesystem::path folder_lock_file(const std::filesystem::path& settings_dir, const std::filesystem::path& folder);

// The messages when a run finds its folder locked: the console's line, the window's
// dialog and status.
std::string folder_busy_message(const std::filesystem::path& folder);
inline constexpr const char* FOLDER_BUSY_TITLE = "Patcher already running";
inline constexpr const char* FOLDER_BUSY_STATUS = "Another patcher is updating this folder.";

}  // namespace gf
