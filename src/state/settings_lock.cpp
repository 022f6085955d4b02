/*
 * Serialises settings writers in two layers: a process-wide recursive mutex for threads, then an
 * exclusive system lock on a side file for processes. The mutex is taken first, and a per-thread
 * count lets just the outermost lock touch the file. Destruction undoes this in reverse.
 */
#include "state/settings_lock.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "engine/base/utf8_path.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

std::recursive_mutex& writers() {
  static std::recursive_mutex m;
  return m;
}

thread_local int held = 0;  // this thread's nested locks

fs::path lock_file(const fs::path& settings_file) {
  fs::path p = settings_file;
  p += ".lock";
  return p;
}

[[noreturn]] void fail(const fs::path& file, const std::error_code& ec) {
  throw std::runtime_error("Could not lock " + path_to_utf8(file) + ": " + ec.message());
}

}  // namespace

SettingsWriteLock::SettingsWriteLock(const fs::path& settings_file) : threads_(writers()) {
  // A nested lock, as when keep_serial calls update_settings (held goes 1 to 2), stops here:
  // locking the file through a second handle would wait on this thread's own lock.
  if (held++ > 0) return;
  try {
    const fs::path file = lock_file(settings_file);
    std::error_code ec;
    // The error is dropped because opening the file below then fails and reports why.
    if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
#ifdef _WIN32
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(file, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
      const DWORD error = GetLastError();
      CloseHandle(h);
      fail(file, std::error_code(static_cast<int>(error), std::system_category()));
    }
    handle_ = h;
#else
    int fd;
    do fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(file, std::error_code(errno, std::generic_category()));
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      fail(file, std::error_code(error, std::generic_category()));
    }
    fd_ = fd;
#endif
  } catch (...) {
    // No destructor runs after a throwing constructor, so the count is restored here; threads_
    // still unlocks itself.
    --held;
    throw;
  }
}

SettingsWriteLock::~SettingsWriteLock() {
  --held;
#ifdef _WIN32
  if (handle_) {
    OVERLAPPED at{};
    UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &at);
    CloseHandle(static_cast<HANDLE>(handle_));
  }
#else
  // Closing drops the flock; threads_ is released after this body, so the next thread finds the
  // file unlocked.
  if (fd_ >= 0) ::close(fd_);
#endif
}

}  // namespace gf
