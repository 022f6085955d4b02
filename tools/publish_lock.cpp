/*
 * Opens or creates the lock file, checks through the open handle that it is a regular file, then
 * asks the system for an exclusive lock without waiting. The handle is the lock: the object keeps
 * it open, and its destructor closes it. The Windows and POSIX halves take the same steps, and
 * both sort failures into held (another publish, try later) and unusable (the lock file itself is
 * the trouble).
 */
#include "publish_lock.h"

#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "engine/base/utf8_path.h"

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

std::runtime_error held(const fs::path& webroot, const fs::path& lock) {
  return std::runtime_error("another gfmanifest publish is at work on " + gf::path_to_utf8(webroot) + " (it holds " +
                            gf::path_to_utf8(lock) + "); publish again once it has finished");
}

std::runtime_error unusable(const fs::path& lock, const std::string& why) {
  return std::runtime_error("cannot lock " + gf::path_to_utf8(lock) + ": " + why);
}

}  // namespace

fs::path publish_lock_file(const fs::path& webroot) {
  // += joins text without a separator, so /srv/game gives /srv/game.publish.lock, a sibling; the /
  // operator would name a file inside the folder.
  fs::path lock = webroot;
  lock += ".publish.lock";
  return lock;
}

#ifdef _WIN32

PublishLock::PublishLock(const fs::path& webroot) {
  const fs::path lock = publish_lock_file(webroot);
  // Not following a reparse point: a planted link never makes us create a file elsewhere.
  HANDLE h = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw unusable(lock, std::system_category().message(static_cast<int>(GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(h);
    throw unusable(lock, "it is not a regular file");
  }
  // All zero means offset 0, and the call locks one byte there. Every publish must ask for the
  // same byte to collide; the file may be empty, since Windows lets a lock lie past the end.
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Read before CloseHandle, which may change the last error.
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) throw held(webroot, lock);
    throw unusable(lock, std::system_category().message(static_cast<int>(error)));
  }
  // Stored only once the lock is held. A throwing constructor never runs the destructor, so each
  // failure above closes the handle itself.
  handle_ = h;
}

PublishLock::~PublishLock() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));  // closing the handle releases the lock
}

#else

PublishLock::PublishLock(const fs::path& webroot) {
  const fs::path lock = publish_lock_file(webroot);
  // O_NONBLOCK: a FIFO planted at the name doesn't hang the open; it fails the check below.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) throw unusable(lock, std::generic_category().message(errno));
  struct stat st {};
  // Asked of the descriptor, not the path, so the file judged is the one that gets locked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw unusable(lock, "it is not a regular file");
  }
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) throw held(webroot, lock);
    throw unusable(lock, std::generic_category().message(error));
  }
  fd_ = fd;
}

PublishLock::~PublishLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

#endif

}  // namespace gf::tool
