/*
 * Writes files through handles rather than through paths that could change underneath, and
 * replaces whole files so that a reader finds either the old content or the new. An opening call
 * looks the name up in an already open folder, then either continues the file found there or
 * creates one exclusively. Writing, reading, syncing and closing all go through that one handle.
 * Replacing a file chains these steps: create under a temporary name, write, sync, close, rename
 * over the target. The Windows and POSIX halves keep the same contract, returning false on
 * failure, mostly with the reason left in error_.
 */
#include "engine/base/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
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
  // Cleared so that a nonzero errno after a null result comes from this call and not from an
  // earlier one.
  errno = 0;
#ifdef _WIN32
  // Each char is widened on its own, which is right only for ASCII; fopen modes such as "rb" are.
  const std::string m(mode);
  return FilePtr(_wfopen(path.c_str(), std::wstring(m.begin(), m.end()).c_str()));
#else
  return FilePtr(std::fopen(path.c_str(), mode));
#endif
}

NoFollowFile::~NoFollowFile() { close(); }

bool NoFollowFile::open(const fs::path& path, bool append) {
  close();
  error_.clear();
  std::error_code ec;
  const FolderHandle folder = FolderHandle::open(path.parent_path(), ec);
  if (ec) {
    error_ = ec;
    return false;
  }
  return open_in(folder, path.filename(), append);
}

bool NoFollowFile::open_in(const FolderHandle& folder, const fs::path& name, bool append) {
  // One object can be reused for several files. The error is cleared after the close, so a failed
  // close of the previous file is not taken for a failure of this open.
  close();
  error_.clear();
  std::error_code ec;
  const EntryInfo there = folder.look(name, ec);
  if (ec) {
    error_ = ec;
    return false;
  }
  if (there.kind == EntryKind::Absent) return open_fresh(folder, name);
  if (there.kind == EntryKind::Folder) {
    error_ = std::make_error_code(std::errc::is_a_directory);  // someone's folder: left alone
    return false;
  }
  // Only a file nobody else can reach is continued: another name for it (a hard link), a
  // link, or a file another user may write would have us write, and rename, what they hold.
  const bool ours = there.kind == EntryKind::File && there.links == 1 && there.private_to_us;
  if (ours) {
#ifdef _WIN32
    // The look above and the open below are separate steps, and the entry can be swapped between
    // them. So type and link count are checked again on the open handle, which can no longer
    // change to another file. The reparse flag opens a link itself, and the attribute check then
    // turns it down.
    const fs::path full = folder.child(name, error_);
    if (error_) return false;
    HANDLE h = CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (GetFileInformationByHandle(h, &info) && GetFileType(h) == FILE_TYPE_DISK && info.nNumberOfLinks == 1 &&
          !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        handle_ = h;
        return place(append);
      }
      CloseHandle(h);
    }
#else
    // O_NONBLOCK: a FIFO swapped in since the look fails or opens at once, never hangs.
    const int fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      // Repeats the look's conditions on the descriptor itself, since the name may lead elsewhere
      // by now. A mode of 0664 fails on the group write bit, 0644 passes. A file that fails is
      // closed and replaced below.
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
          (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        fd_ = fd;
        return place(append);
      }
      ::close(fd);
    }
#endif
  }
  // The entry goes, never what it leads to.
  folder.remove(name, ec);
  // The outcome of the removal needs no check: if the entry is still there, the exclusive create
  // fails and sets the error.
  return open_fresh(folder, name);
}

bool NoFollowFile::create_in(const FolderHandle& folder, const fs::path& name, unsigned mode) {
  close();
  error_.clear();
  return open_fresh(folder, name, mode);
}

#ifdef _WIN32

// The mode is unused on Windows.
bool NoFollowFile::open_fresh(const FolderHandle& folder, const fs::path& name, unsigned) {
  const fs::path full = folder.child(name, error_);
  if (error_) return false;
  // CREATE_NEW fails on anything there, a link included; no write sharing: nothing else
  // writes into it while it is open.
  HANDLE h = CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return false;
  }
  handle_ = h;
  return true;
}

// Sets where the first write lands on a file that was kept. On failure the handle is closed, so a
// false result never leaves the object open.
bool NoFollowFile::place(bool append) {
  HANDLE h = static_cast<HANDLE>(handle_);
  LARGE_INTEGER zero{};
  // SetEndOfFile cuts at the current position, so the move to the beginning has to come first.
  const bool placed = append ? SetFilePointerEx(h, zero, nullptr, FILE_END) != 0
                             : SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  if (!placed) {
    error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    close();
  }
  return placed;
}

bool NoFollowFile::write(const char* data, std::size_t size) {
  if (!handle_) return false;
  while (size > 0) {
    // WriteFile takes a 32-bit count, so a larger size goes out in pieces of at most 1 GiB: 2.5
    // GiB takes at least three calls.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    // Zero bytes written counts as a failure, otherwise the loop would never end.
    if (!WriteFile(static_cast<HANDLE>(handle_), data, piece, &written, nullptr) || written == 0) {
      error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool NoFollowFile::read_at(std::uint64_t offset, char* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (!handle_) return false;
  HANDLE h = static_cast<HANDLE>(handle_);
  OVERLAPPED at{};
  // The offset is split into two 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const BOOL ok = ReadFile(h, data, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, &at);
  // Taken before the pointer is moved, because that call can overwrite the last error.
  const DWORD error = ok ? 0 : GetLastError();
  // A read with an offset moves the file pointer: writes go on at the end.
  LARGE_INTEGER zero{};
  SetFilePointerEx(h, zero, nullptr, FILE_END);
  // Reading at or past the end is reported as an error by Windows but is a success here, with
  // `got` 0 as on POSIX.
  if (!ok && error != ERROR_HANDLE_EOF) {
    error_ = std::error_code(static_cast<int>(error), std::system_category());
    return false;
  }
  got = n;
  return true;
}

// A failure leaves error() as it was; only the return value tells.
bool NoFollowFile::file_size(std::uint64_t& size) {
  LARGE_INTEGER n{};
  if (!handle_ || !GetFileSizeEx(static_cast<HANDLE>(handle_), &n)) return false;
  size = static_cast<std::uint64_t>(n.QuadPart);
  return true;
}

bool NoFollowFile::file_id(FileId& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle_ || !GetFileInformationByHandle(static_cast<HANDLE>(handle_), &info)) return false;
  // The 64-bit file index comes in two halves: high 2 and low 5 make 0x200000005. It is unique
  // only within a volume, hence the serial number beside it.
  id = {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

bool NoFollowFile::sync() {
  if (!handle_) return false;
  if (FlushFileBuffers(static_cast<HANDLE>(handle_))) return true;
  error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  return false;
}

// False also when nothing was open, so a second close returns false without touching error_.
bool NoFollowFile::close() {
  if (!handle_) return false;
  const bool ok = CloseHandle(static_cast<HANDLE>(handle_)) != 0;
  if (!ok) error_ = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  handle_ = nullptr;
  return ok;
}

bool NoFollowFile::is_open() const { return handle_ != nullptr; }

#else

bool NoFollowFile::open_fresh(const FolderHandle& folder, const fs::path& name, unsigned mode) {
  // O_EXCL fails on anything there, a dangling link included; nobody else may write it.
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode & 0755));
  if (fd < 0) {
    error_ = std::error_code(errno, std::generic_category());
    return false;
  }
  fd_ = fd;
  return true;
}

bool NoFollowFile::place(bool append) {
  // Emptying needs no seek: the descriptor was just opened, so its position is already 0.
  const bool placed = append ? ::lseek(fd_, 0, SEEK_END) >= 0 : ::ftruncate(fd_, 0) == 0;
  if (!placed) {
    error_ = std::error_code(errno, std::generic_category());
    close();
  }
  return placed;
}

bool NoFollowFile::write(const char* data, std::size_t size) {
  if (fd_ < 0) return false;
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    // Interrupted before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is meaningful only for a negative result, so a zero result is reported as EIO.
      error_ = std::error_code(n < 0 ? errno : EIO, std::generic_category());
      return false;
    }
    // A write may take only part: of 1000 bytes with 600 taken, the next round sends the remaining
    // 400.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool NoFollowFile::read_at(std::uint64_t offset, char* data, std::size_t size, std::size_t& got) {
  got = 0;
  if (fd_ < 0) return false;
  for (;;) {
    // pread leaves the file position alone, so later writes carry on where they were. It may
    // return fewer bytes than asked for.
    const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::error_code(errno, std::generic_category());
      return false;
    }
    got = static_cast<std::size_t>(n);
    return true;
  }
}

bool NoFollowFile::file_size(std::uint64_t& size) {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool NoFollowFile::file_id(FileId& id) {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

bool NoFollowFile::sync() {
  if (fd_ < 0) return false;
  if (::fsync(fd_) == 0) return true;
  error_ = std::error_code(errno, std::generic_category());
  return false;
}

bool NoFollowFile::close() {
  if (fd_ < 0) return false;
  const bool ok = ::close(fd_) == 0;
  if (!ok) error_ = std::error_code(errno, std::generic_category());
  // Forgotten even when close reports an error: the number may already belong to another file,
  // which a second close would hit.
  fd_ = -1;
  return ok;
}

bool NoFollowFile::is_open() const { return fd_ >= 0; }

#endif

void rename_over(const fs::path& from, const fs::path& to, std::error_code& ec) {
  // `cleared` remembers whether the preparation changed `to`, so a failed rename undoes only what
  // this call did.
  const bool cleared = prepare_for_replace(to);
  rename_replacing(from, to, ec);
  if (ec && cleared) undo_prepare_for_replace(to);  // the old file stays, as it was
}

fs::path temporary_name(const fs::path& name, const std::string& tag) {
  // One generator per thread, so threads need no lock to draw names.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // Room for 16 hex digits, zero-padded to full width, and the terminating null.
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(generator()));
  return path_from_utf8(path_to_utf8(name.filename()) + "." + tag + "-" + suffix);
}

void replace_file_contents(const fs::path& file, const std::string& text) {
  std::error_code ec;
  const FolderHandle folder = FolderHandle::open(file.parent_path(), ec);
  if (ec)
    throw std::runtime_error("Could not create " + path_to_utf8(file) + ": " + ec.message());
  replace_file_contents(folder, file.filename(), text);
}

void replace_file_contents(const FolderHandle& folder, const fs::path& name, const std::string& text) {
  const fs::path file = folder.path() / name;
  const auto fail = [&file](const std::error_code& ec, const char* what = "write") {
    throw std::runtime_error(std::string("Could not ") + what + " " + path_to_utf8(file) + ": " + ec.message());
  };
  // A fresh name each time, created exclusively: a link planted at a temporary name is never
  // followed, and two processes writing one file never share a temporary file.
  NoFollowFile out;
  fs::path temp;
  // Only a name already taken is worth another try. Any other error ends the loop at once, and
  // after eight taken names the last error is reported.
  for (int tries = 0; tries < 8; ++tries) {
    temp = temporary_name(name);
    // Readable by others as the files it replaces were (a published list, the settings),
    // writable by the owner alone.
    if (out.create_in(folder, temp, 0644) || out.error() != std::errc::file_exists) break;
  }
  if (!out.is_open()) fail(out.error(), "create");
  // Synced before the rename, so the final name never points at content that is not yet on disk.
  const bool written = out.write(text.data(), text.size()) && out.sync();
  std::error_code why = out.error();
  // The close runs whether or not the write succeeded, and before the rename, since the Windows
  // handle allows no renaming while open. Its error counts only after a good write; otherwise the
  // earlier error is kept as the cause.
  if (!out.close() && written) why = out.error();
  else if (written) folder.rename(temp, folder, name, why);
  if (!written || why) {
    // A separate error code, so that cleaning up does not overwrite the reason about to be thrown.
    std::error_code ignored;
    folder.remove(temp, ignored);
    fail(why ? why : std::make_error_code(std::errc::io_error));
  }
#ifndef _WIN32
  ::fsync(folder.fd());  // the rename itself on disk; NTFS journals it
#endif
}

}  // namespace gf
