/*
 * Guards settings writes in two layers: a process-wide recursive mutex, then a file lock that only
 * a thread's outermost SettingsWriteLock takes, as counted by held.
 */
#include "state/settings_lock.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "engine/base/utf8_path.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

std::recursive_mutex& writers() {
  static std::recursive_mutex m;
  return m;
}

thread_local int held = 0;  // this thread's nested locks

}  // namespace

SettingsWriteLock::SettingsWriteLock(const fs::path& settings_file) : threads_(writers()) {
  if (held++ > 0) return;
  try {
    fs::path name = settings_file.filename();
    name += ".lock";
    const fs::path folder = settings_file.parent_path();
    std::error_code ec;
    if (!folder.empty()) fs::create_directories(folder, ec);
    lock_ = FileLock::take(folder, name);
    if (!lock_.taken())
      throw std::runtime_error("Could not lock " + path_to_utf8(lock_.file()) + ": " +
                               (lock_.state() == LockState::NotAFile ? "it is not a regular file"
                                                                      : lock_.error().message()));
  } catch (...) {
    // No destructor runs after a constructor throws, so the count is taken back here; left raised,
    // it would make this thread's next lock skip the file lock.
    --held;
    throw;
  }
}

SettingsWriteLock::~SettingsWriteLock() {
  lock_.release();
  --held;
}

}  // namespace gf
