#include "engine/base/file_lock.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gf {

namespace fs = std::filesystem;

FileLock::FileLock(FileLock&& other) noexcept
    : state_(std::exchange(other.state_, LockState::Failed)),
      error_(other.error_),
      file_(std::move(other.file_)),
#ifdef _WIN32
      handle_(std::exchange(other.handle_, nullptr)) {
}
#else
      dir_(std::exchange(other.dir_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)) {
}
#endif

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, LockState::Failed);
    error_ = other.error_;
    file_ = std::move(other.file_);
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, nullptr);
#else
    dir_ = std::exchange(other.dir_, -1);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
#endif
  }
  return *this;
}

FileLock FileLock::try_take(const fs::path& folder, const fs::path& name) { return attempt(folder, name, false); }

FileLock FileLock::take(const fs::path& folder, const fs::path& name) { return attempt(folder, name, true); }

#ifdef _WIN32

namespace {

bool absent(const fs::path& file) {
  if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::error_code win_error(DWORD error) { return std::error_code(static_cast<int>(error), std::system_category()); }

}  // namespace

FileLock FileLock::attempt(const fs::path& folder, const fs::path& name, bool wait) {
  FileLock lock;
  lock.file_ = folder / name;
  const DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;
  // Shared with nobody: while held, no one else opens it at all, reader or writer. Made
  // new, which takes the right to add a file to the folder; deleted with its handle.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT;
  for (int round = 0;; ++round) {
    HANDLE h = CreateFileW(lock.file_.c_str(), access, 0, nullptr, CREATE_NEW, flags, nullptr);
    DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      // Held, or left by a holder that never closed it (the computer went down). Opened
      // as it is first: only a plain file is ours to delete.
      h = CreateFileW(lock.file_.c_str(), access, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
      if (error == ERROR_SUCCESS) {
        BY_HANDLE_FILE_INFORMATION info{};
        FILE_DISPOSITION_INFO gone{TRUE};
        if (!GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            !SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) {
          CloseHandle(h);
          lock.state_ = LockState::NotAFile;
          return lock;
        }
      } else if (error == ERROR_FILE_NOT_FOUND) {
        error = ERROR_DELETE_PENDING;  // let go of just now: made again
      } else if (error == ERROR_ACCESS_DENIED) {
        error = ERROR_DELETE_PENDING;  // being deleted by its holder, or not ours to take over
      }
    } else if (error == ERROR_ACCESS_DENIED) {
      // No right to add a file here, or the name is being deleted by its holder.
      if (absent(lock.file_)) {
        lock.state_ = LockState::NotWritable;
        lock.error_ = win_error(error);
        return lock;
      }
      error = ERROR_DELETE_PENDING;
    }
    if (error == ERROR_SUCCESS) {
      lock.handle_ = h;
      lock.state_ = LockState::Taken;
      return lock;
    }
    if (error == ERROR_WRITE_PROTECT) {
      lock.state_ = LockState::NotWritable;
      lock.error_ = win_error(error);
      return lock;
    }
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_DELETE_PENDING) {
      lock.state_ = LockState::Failed;
      lock.error_ = win_error(error);
      return lock;
    }
    // Open elsewhere: held. Being deleted: its holder let go a moment ago, so a few more
    // tries (or one left by a holder we may not take over from, which stays held).
    if (!wait && (error == ERROR_SHARING_VIOLATION || round >= 20)) {
      lock.state_ = LockState::Held;
      return lock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait ? 10 : 1));
  }
}

void FileLock::release() noexcept {
  if (handle_) CloseHandle(std::exchange(handle_, nullptr));  // deletes the file
  if (state_ == LockState::Taken) state_ = LockState::Failed;
}

#else

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

FileLock FileLock::attempt(const fs::path& folder, const fs::path& name, bool wait) {
  FileLock lock;
  lock.file_ = folder / name;
  lock.name_ = name;
  auto fail = [&](LockState state, int error) {
    lock.state_ = state;
    lock.error_ = std::error_code(error, std::generic_category());
    if (lock.fd_ >= 0) ::close(std::exchange(lock.fd_, -1));
    if (lock.dir_ >= 0) ::close(std::exchange(lock.dir_, -1));
    return std::move(lock);
  };
  int dir;
  do dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (dir < 0 && errno == EINTR);
  if (dir < 0) return fail(LockState::Failed, errno);
  lock.dir_ = dir;
  for (;;) {
    // O_NONBLOCK: a FIFO planted at the name doesn't hang the open; it fails the check below.
    int fd;
    do fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int error = errno;
      if (error == EROFS) return fail(LockState::NotWritable, error);
      if (error == EACCES || error == EPERM) {
        struct stat there {};
        // Nothing there: we may not write here. Another user's lock file: held.
        if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
          return fail(LockState::NotWritable, error);
        return fail(LockState::Held, error);
      }
      return fail(error == ELOOP || error == EISDIR ? LockState::NotAFile : LockState::Failed, error);
    }
    lock.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(LockState::Failed, errno);
    if (!S_ISREG(st.st_mode)) return fail(LockState::NotAFile, EINVAL);
    int rc;
    do rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(errno == EWOULDBLOCK ? LockState::Held : LockState::Failed, errno);
    // A holder letting go removes the name first: the lock on a file no longer there is
    // no lock, and the name is made afresh.
    struct stat now {};
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, now)) {
      lock.state_ = LockState::Taken;
      return lock;
    }
    ::close(std::exchange(lock.fd_, -1));
  }
}

void FileLock::release() noexcept {
  if (fd_ >= 0) {
    struct stat mine {}, there {};
    // Removed while still locked, so nobody takes the lock on a file about to go.
    if (::fstat(fd_, &mine) == 0 && ::fstatat(dir_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(mine, there))
      ::unlinkat(dir_, name_.c_str(), 0);
    ::close(std::exchange(fd_, -1));
  }
  if (dir_ >= 0) ::close(std::exchange(dir_, -1));
  if (state_ == LockState::Taken) state_ = LockState::Failed;
}

#endif

}  // namespace gf
