#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace gf {

// One run per game folder on this computer: a run holds this from before it writes the
// settings until it ends. It is two operating-system locks, so it goes with its process
// however that ends: one on a file in this user's settings folder, and one that belongs to
// the folder itself (on POSIX a lock on the folder's own handle; on Windows a system-wide
// name made of the folder's volume and file ID), which another user, or another spelling
// of the folder (a link, a junction, a substituted drive), meets as well. Neither puts
// anything in the game folder.
class RunLock {
 public:
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

 private:
  friend std::optional<RunLock> try_lock_folder(const std::filesystem::path&, const std::filesystem::path&);
#ifdef _WIN32
  using Handle = void*;  // a HANDLE; an open one is never null
  static constexpr Handle NONE = nullptr;
#else
  using Handle = int;
  static constexpr Handle NONE = -1;
#endif
  explicit RunLock(Handle handle) : handle_(handle) {}
  void release() noexcept;

  Handle handle_ = NONE;
  Handle folder_ = NONE;  // the folder's own lock; none when the folder isn't there
};

// The lock on `folder`'s runs, kept in `settings_dir`/locks as one file per folder (named
// after a hash of its absolute form, letter case folded on Windows). None when another
// patcher holds it. Throws std::runtime_error when the lock file can't be made or locked.
std::optional<RunLock> try_lock_folder(const std::filesystem::path& settings_dir, const std::filesystem::path& folder);

// The file that lock lives in.
std::filesystem::path folder_lock_file(const std::filesystem::path& settings_dir, const std::filesystem::path& folder);

// The messages when a run finds its folder locked: the console's line, the window's
// dialog and status.
std::string folder_busy_message(const std::filesystem::path& folder);
inline constexpr const char* FOLDER_BUSY_TITLE = "Patcher already running";
inline constexpr const char* FOLDER_BUSY_STATUS = "Another patcher is updating this folder.";

}  // namespace gf
