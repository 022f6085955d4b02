#include "engine/base/inbound_file.h"

#include <algorithm>
#include <cerrno>

#include "engine/base/os_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#endif

namespace gf {

namespace fs = std::filesystem;

InboundFile::~InboundFile() { close(); }

#ifdef _WIN32

bool InboundFile::open(const FolderHandle& folder, const fs::path& name) {
  close();
  refusal_.clear();
  swapped_ = false;
  busy_ = false;
  std::error_code ec;
  const fs::path full = folder.child(name, ec);
  if (ec) {
    refusal_ = "its folder is no longer where it was";
    return false;
  }
  // Shared for reading alone: while it is held nobody writes it, renames it or removes it,
  // so the file read is the file renamed. A link is opened as itself and refused below.
  HANDLE h = CreateFileW(full.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    busy_ = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    refusal_ = std::system_category().message(static_cast<int>(error));
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) || is_reparse_point(full)) {
    refusal_ = "it is not a plain file";
  } else if (info.nNumberOfLinks != 1) {
    refusal_ = "it has another name elsewhere (a hard link)";
  }
  if (!refusal_.empty()) {
    CloseHandle(h);
    return false;
  }
  handle_ = h;
  folder_ = &folder;
  name_ = name;
  size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id_ = {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

bool InboundFile::read_at(std::uint64_t offset, char* data, std::size_t n, std::size_t& got) {
  got = 0;
  if (!handle_) return false;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  if (!ReadFile(static_cast<HANDLE>(handle_), data, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &read,
                &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return true;
    return false;
  }
  got = read;
  return true;
}

void InboundFile::take_mode(unsigned) {}

void InboundFile::move_to(const FolderHandle& to_folder, const fs::path& to, std::error_code& ec) {
  if (!handle_) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return;
  }
  // The destination folder's name is checked to lead to the folder held just before.
  const fs::path target = to_folder.child(to, ec);
  if (ec) return;
  // Renamed through the handle it was read through: no name is looked up for the source.
  const bool cleared = prepare_for_replace(target);
  rename_open_file(handle_, target, true, ec);
  if (ec) {
    if (cleared) undo_prepare_for_replace(target);
    return;
  }
  close();
}

void InboundFile::close() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

bool InboundFile::is_open() const { return handle_ != nullptr; }

unsigned default_file_mode() { return 0666; }

#else

namespace {

FileId id_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

bool InboundFile::open(const FolderHandle& folder, const fs::path& name) {
  close();
  refusal_.clear();
  swapped_ = false;
  busy_ = false;
  // O_NOFOLLOW: a link fails; O_NONBLOCK: a FIFO opens at once and is refused below.
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    refusal_ = errno == ELOOP ? "it is a link" : std::error_code(errno, std::generic_category()).message();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    refusal_ = "it is not a plain file";
  else if (st.st_nlink != 1)
    refusal_ = "it has another name elsewhere (a hard link)";
  else if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    refusal_ = "it is not this user's alone";
  if (!refusal_.empty()) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  folder_ = &folder;
  name_ = name;
  size_ = static_cast<std::uint64_t>(st.st_size);
  id_ = id_of(st);
  return true;
}

bool InboundFile::read_at(std::uint64_t offset, char* data, std::size_t n, std::size_t& got) {
  got = 0;
  if (fd_ < 0) return false;
  for (;;) {
    const ssize_t r = ::pread(fd_, data, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    got = static_cast<std::size_t>(r);
    return true;
  }
}

void InboundFile::take_mode(unsigned mode) {
  if (fd_ >= 0) (void)::fchmod(fd_, static_cast<mode_t>(mode & 07777));
}

void InboundFile::move_to(const FolderHandle& to_folder, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (fd_ < 0) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return;
  }
  // The name must hold the file read, just before the rename...
  struct stat there {};
  if (::fstatat(folder_->fd(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || id_of(there) != id_) {
    swapped_ = true;
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return;
  }
  if (::renameat(folder_->fd(), name_.c_str(), to_folder.fd(), to.c_str()) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return;
  }
  // ...and what took the destination's name must be it: one swapped in between the two
  // steps is taken out again, the entry itself, and the file is fetched anew.
  struct stat landed {};
  if (::fstatat(to_folder.fd(), to.c_str(), &landed, AT_SYMLINK_NOFOLLOW) != 0 || id_of(landed) != id_) {
    swapped_ = true;
    (void)::unlinkat(to_folder.fd(), to.c_str(), 0);
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
}

void InboundFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool InboundFile::is_open() const { return fd_ >= 0; }

unsigned default_file_mode() {
  // Asked of the system where it tells, each time (the player's umask may change): setting
  // the umask to read it would race with every thread creating a file meanwhile.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end != line.c_str() + 6) return 0666u & ~static_cast<unsigned>(mask);
  }
  static const unsigned fallback = [] {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
  }();
  return fallback;
}

#endif

}  // namespace gf
