/*
 * Opens a file, checks through the open handle that it is a plain one, and then serves reads at
 * given offsets up to the size noted at that moment. Checking the handle instead of the path means
 * that the file checked is the file read. The handle's value is the open state: open() closes any
 * earlier file first and stores the new handle only after the checks pass, so a failed open leaves
 * the reader closed. Reads carry their own offset and may come in any order.
 */
#include "engine/base/regular_file.h"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gf {

namespace fs = std::filesystem;

RegularFileReader::~RegularFileReader() { close(); }

bool RegularFileReader::read_at(std::uint64_t offset, char* data, std::size_t n) {
  if (!is_open()) return false;
  // Compared by subtraction because `offset + n` could overflow. With a size of 10, offset 8 and n
  // 3 are refused as 3 > 2, while offset 10 and n 0 pass and read nothing.
  if (offset > size_ || n > size_ - offset) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // One call may return fewer bytes than asked for, so the loop advances all three values until
  // nothing is left. On failure `data` may already be partly filled.
  while (n > 0) {
#ifdef _WIN32
    OVERLAPPED at{};
    // The 64-bit offset travels as two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // ReadFile counts in 32 bits, so a larger request is cut into pieces of at most 1 GiB instead
    // of being truncated.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!ReadFile(static_cast<HANDLE>(handle_), data, piece, &got, &at)) {
      error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      return false;
    }
#else
    const ssize_t got = ::pread(fd_, data, n, static_cast<off_t>(offset));
    // A signal arrived before any byte was read; nothing has advanced, so the same read is simply
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error_ = std::error_code(errno, std::generic_category());
      return false;
    }
#endif
    if (got == 0) {  // shorter than when it was opened
      error_ = std::make_error_code(std::errc::io_error);
      return false;
    }
    data += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

#ifdef _WIN32

bool RegularFileReader::open(const fs::path& path) {
  close();
  error_.clear();
  // A link or junction is opened as itself and refused below; others may keep writing.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  // The disk check turns away pipes and consoles, which can also be opened by name.
  const bool plain = GetFileInformationByHandle(h, &info) && GetFileType(h) == FILE_TYPE_DISK &&
                     !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  if (!plain || !GetFileSizeEx(h, &size)) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    CloseHandle(h);
    return false;
  }
  handle_ = h;
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

void RegularFileReader::close() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  // Reset so that a second close, or the destructor after one, does nothing.
  handle_ = nullptr;
}

bool RegularFileReader::is_open() const { return handle_ != nullptr; }

#else

bool RegularFileReader::open(const fs::path& path) {
  close();
  error_.clear();
  // O_NOFOLLOW: a link fails (ELOOP). O_NONBLOCK: opening a FIFO returns at once instead
  // of waiting for a writer; it is refused by fstat below. Regular files ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = std::error_code(errno, std::generic_category());
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;  // a FIFO, a device, a folder
    error_ = std::error_code(err, std::generic_category());
    ::close(fd);
    return false;
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

void RegularFileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RegularFileReader::is_open() const { return fd_ >= 0; }

#endif

}  // namespace gf
