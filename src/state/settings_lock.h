#pragma once
// One read-modify-write of the settings at a time, across threads and processes: two
// patchers (or a patcher and its own update) each writing a key would otherwise undo each
// other, and a kept serial could go down.
#include <filesystem>
#include <mutex>

#include "engine/base/file_lock.h"

namespace gf {

class SettingsWriteLock {
 public:
  // Waits for the lock on `settings_file`'s writes: an operating-system lock on a file
  // beside it ("{name}.lock", there while held; engine/base/file_lock.h). Taken again by
  // the thread holding it, it is already held.
  // Throws std::runtime_error ("Could not lock {file}: {reason}").
  explicit SettingsWriteLock(const std::filesystem::path& settings_file);
  ~SettingsWriteLock();
  SettingsWriteLock(const SettingsWriteLock&) = delete;
  SettingsWriteLock& operator=(const SettingsWriteLock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> threads_;
  FileLock lock_;  // taken by the outermost holder of this thread
};

}  // namespace gf
