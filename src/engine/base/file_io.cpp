#include "engine/base/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "engine/base/utf8_path.h"
#include "engine/base/os_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gf {

namespace fs = std::filesystem;

FilePtr open_file(const fs::path& path, const char* mode) {
  errno = 0;
#ifdef _WIN32
  const std::string m(mode);
  return FilePtr(_wfopen(path.c_str(), std::wstring(m.begin(), m.end()).c_str()));
#else
  return FilePtr(std::fopen(path.c_str(), mode));
#endif
}

NoFollowFile::~NoFollowFile() { close(); }

#ifdef _WIN32

bool NoFollowFile::open(const fs::path& path, bool append) {
  close();
  error_.clear();
  // A link or junction is opened as itself, never followed, and refused below.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = GetFileInformationByHandle(h, &info) && GetFileType(h) == FILE_TYPE_DISK &&
                     !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  LARGE_INTEGER zero{};
  const bool placed = plain && (append ? SetFilePointerEx(h, zero, nullptr, FILE_END) != 0
                                       : SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h));
  if (!placed) {
    error_ = plain ? std::error_code(static_cast<int>(GetLastError()), std::system_category())
                   : std::make_error_code(std::errc::invalid_argument);
    CloseHandle(h);
    return false;
  }
  handle_ = h;
  return true;
}

bool NoFollowFile::write(const char* data, std::size_t size) {
  if (!handle_) return false;
  while (size > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), data, piece, &written, nullptr) || written == 0) {
      error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool NoFollowFile::close() {
  if (!handle_) return false;
  const bool ok = CloseHandle(static_cast<HANDLE>(handle_)) != 0;
  if (!ok) error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  handle_ = nullptr;
  return ok;
}

bool NoFollowFile::is_open() const { return handle_ != nullptr; }

#else

bool NoFollowFile::open(const fs::path& path, bool append) {
  close();
  error_.clear();
  // O_NOFOLLOW: a link fails (ELOOP) instead of being written through. O_NONBLOCK: a FIFO
  // without a reader fails instead of hanging; regular files ignore it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                                          (append ? O_APPEND : 0), 0666);
  if (fd < 0) {
    error_ = std::error_code(errno, std::generic_category());
    return false;
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;  // a device or the like: nothing a transfer should write to
  else if (!append && ::ftruncate(fd, 0) != 0)
    err = errno;
  if (err) {
    error_ = std::error_code(err, std::generic_category());
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool NoFollowFile::write(const char* data, std::size_t size) {
  if (fd_ < 0) return false;
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::error_code(n < 0 ? errno : EIO, std::generic_category());
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool NoFollowFile::close() {
  if (fd_ < 0) return false;
  const bool ok = ::close(fd_) == 0;
  if (!ok) error_ = std::error_code(errno, std::generic_category());
  fd_ = -1;
  return ok;
}

bool NoFollowFile::is_open() const { return fd_ >= 0; }

#endif

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw std::runtime_error("Could not " + what + " " + path_to_utf8(path) + ": " +
                           std::strerror(err ? err : EIO));
}

void write_whole(const fs::path& path, const std::string& text) {
  FilePtr f = open_file(path, "wb");
  if (!f) fail("create", path, errno);
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0)
    fail("write", path, errno);
  // No fsync: the rename already means a program that dies leaves the old content or the
  // new one, and forcing the disk here would also flush every file the run just wrote
  // (seen to add a third to a patch run's download time).
  errno = 0;
  if (std::fclose(f.release()) != 0) fail("write", path, errno);
}

}  // namespace

void rename_over(const fs::path& from, const fs::path& to, std::error_code& ec) {
  const bool cleared = prepare_for_replace(to);
  rename_replacing(from, to, ec);
  if (ec && cleared) undo_prepare_for_replace(to);  // the old file stays, as it was
}

void replace_file_contents(const fs::path& file, const std::string& text) {
  fs::path temp = file;
  temp += ".tmp";
  try {
    write_whole(temp, text);
    std::error_code ec;
    rename_over(temp, file, ec);
    if (ec) throw std::runtime_error("Could not write " + path_to_utf8(file) + ": " + ec.message());
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

}  // namespace gf
