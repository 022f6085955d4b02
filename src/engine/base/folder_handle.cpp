/*
 * Works on the entries of a folder that is held open, so that a path is resolved once and later
 * steps stay in that folder. On POSIX the calls go relative to fd_; on Windows child() first
 * checks that final_ still leads to the held folder, then builds the full path the system call
 * gets. open follows a link at the path it is given, whereas open_below goes down one name at a
 * time and refuses links. On Windows remove_tree is built from look, open_below, names and remove;
 * on POSIX it hands the descriptor to remove_tree_at. Each handle has one owner, which closes it.
 */
#include "engine/base/folder_handle.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/os_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gf {

namespace fs = std::filesystem;

namespace {

// The names of `rel`, one per folder; "." and empty ones dropped. ".." is refused: every
// step goes down.
bool names_of(const fs::path& rel, std::vector<fs::path>& names, std::error_code& ec) {
  // relative_path drops any root, so "/a/./b/" gives "a" and "b" below this folder, never a path
  // from the root.
  for (const fs::path& part : rel.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ec = std::make_error_code(std::errc::invalid_argument);
      return false;
    }
    names.push_back(part);
  }
  return true;
}

}  // namespace

// The source is left with the empty mark (null or -1), so its destructor closes nothing and the
// handle keeps a single owner.
FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : path_(std::move(other.path_)),
#ifdef _WIN32
      handle_(std::exchange(other.handle_, nullptr)),
      final_(std::move(other.final_)),
      followed_(other.followed_)
#else
      fd_(std::exchange(other.fd_, -1))
#endif
{
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    // Takes over the handle held so far and closes it at the end of this block; overwriting the
    // member alone would leak it.
    FolderHandle old(std::move(*this));
    path_ = std::move(other.path_);
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, nullptr);
    final_ = std::move(other.final_);
    followed_ = other.followed_;
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
  }
  return *this;
}

#ifdef _WIN32

namespace {

std::error_code last_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

// The system's present name of what `h` has open; empty on failure, with `ec` set.
fs::path final_path(HANDLE h, std::error_code& ec) {
  // MAX_PATH is only a first guess. A name of 300 characters makes the first call return 301, null
  // included; the second, with 301 to write in, returns 300, which is less than the size and ends
  // the loop.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      ec = last_error();
      return {};
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

// Held without delete sharing: nobody renames or removes the folder, or puts a link in its
// place, while it is open. A link is opened as itself when `follow` is false.
HANDLE open_folder(const fs::path& path, bool follow) {
  // Backup semantics are what lets CreateFileW open a folder at all. It opens plain files too, so
  // callers check the directory attribute afterwards.
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// Volume serial number and file index together name a file. Both handles are open during the
// comparison, and a query that fails counts as "not the same".
bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// Whether `path` is the folder `held` has open; a link there is followed only when `follow`.
bool names_this_folder(const fs::path& path, HANDLE held, bool follow) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr);
  // A name that can't be opened counts as no longer leading here, so child() refuses it.
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool same = same_file(h, held);
  CloseHandle(h);
  return same;
}

}  // namespace

FolderHandle::~FolderHandle() {
  // Null is the empty mark for handle_, so INVALID_HANDLE_VALUE must be sorted out before a handle
  // is stored, as open and open_below do.
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

bool FolderHandle::is_open() const { return handle_ != nullptr; }

FolderHandle FolderHandle::open(const fs::path& path, std::error_code& ec) {
  ec.clear();
  FolderHandle out;
  out.path_ = path;
  HANDLE h = open_folder(path, true);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return {};
  }
  // Stored before the checks below, so that each early return closes it through the destructor of
  // `out`.
  out.handle_ = h;
  // Remembered for child(), which opens final_ again with links treated the same way.
  out.followed_ = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    ec = last_error();
    return {};
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ec = std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  out.final_ = final_path(h, ec);
  if (ec) return {};
  return out;
}

// The check holds for the moment of the call, so the methods ask for a fresh path each time and
// don't keep one. An empty name gives the folder itself, which open_below uses.
fs::path FolderHandle::child(const fs::path& name, std::error_code& ec) const {
  ec.clear();
  if (!handle_) {
    ec = std::make_error_code(std::errc::bad_file_descriptor);
    return {};
  }
  // The name must still lead to this very folder: what stands there is opened and compared.
  // (Asking the handle for its path is not enough: Wine lets an open folder be moved, and
  // goes on naming it by where it was opened.)
  if (!names_this_folder(final_, static_cast<HANDLE>(handle_), followed_)) {
    ec = std::make_error_code(std::errc::not_a_directory);  // moved away, or swapped under us
    return {};
  }
  return final_ / name;
}

FolderHandle FolderHandle::open_below(const fs::path& rel, bool create, std::error_code& ec) const {
  ec.clear();
  std::vector<fs::path> names;
  if (!names_of(rel, names, ec)) return {};
  FolderHandle at;
  const FolderHandle* current = this;
  // Two names run side by side: this one continues the path the caller gave, while final_ is what
  // the system calls the folder. Only the second is used for opening.
  fs::path named = path_;
  for (const fs::path& name : names) {
    named /= name;
    const fs::path full = current->child(name, ec);
    if (ec) return {};
    // Making the folder is tried without looking first, so another process making it at the same
    // time does no harm. A plain file of that name also reports ERROR_ALREADY_EXISTS and is turned
    // away by the directory check below.
    if (create && !CreateDirectoryW(full.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      ec = last_error();
      return {};
    }
    FolderHandle next;
    next.path_ = named;
    // Opened as itself, so that a link shows its reparse attribute and is refused instead of
    // entered.
    HANDLE h = open_folder(full, false);
    if (h == INVALID_HANDLE_VALUE) {
      ec = last_error();
      return {};
    }
    next.handle_ = h;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
      ec = last_error();
      return {};
    }
    // The name is asked as well: Wine opens a link there as the folder it leads to, and
    // reports the link only by its name.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || is_reparse_point(full)) {
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return {};
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ec = std::make_error_code(std::errc::not_a_directory);
      return {};
    }
    next.final_ = final_path(h, ec);
    if (ec) return {};
    // The level above is closed only now, with the next one already held, so no step of the way is
    // open to a swap. `current` points to `at` from the first step on and stays valid as `at` is
    // replaced.
    at = std::move(next);
    current = &at;
  }
  // Reached for an empty `rel` and for one such as ".", whose parts names_of drops.
  if (names.empty()) {
    // This folder once more, under a handle of its own.
    const fs::path self = child(fs::path(), ec);
    if (ec) return {};
    HANDLE h = open_folder(self, false);
    if (h == INVALID_HANDLE_VALUE) {
      ec = last_error();
      return {};
    }
    at.path_ = path_;
    at.handle_ = h;
    at.final_ = final_;
    at.followed_ = followed_;
  }
  return at;
}

bool FolderHandle::same_folder(const FolderHandle& other) const {
  return handle_ && other.handle_ && same_file(static_cast<HANDLE>(handle_), static_cast<HANDLE>(other.handle_));
}

// An empty result with `ec` clear means that nothing is there; with `ec` set, that the entry
// couldn't be examined.
EntryInfo FolderHandle::look(const fs::path& name, std::error_code& ec) const {
  const fs::path full = child(name, ec);
  if (ec) return {};
  HANDLE h = CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    ec = std::error_code(static_cast<int>(error), std::system_category());
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = GetFileInformationByHandle(h, &info) != 0;
  const DWORD type = GetFileType(h);
  if (!got) ec = last_error();
  CloseHandle(h);
  if (!got) return {};
  EntryInfo out;
  // The reparse attribute is tested before the directory one: a junction carries both and must
  // come out as Other, or remove_tree would try to enter it.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT || type != FILE_TYPE_DISK)
    out.kind = EntryKind::Other;
  else
    out.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder : EntryKind::File;
  // Two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.links = info.nNumberOfLinks;
  // Fixed values in this half; the POSIX one works them out from owner and mode.
  out.private_to_us = true;
  out.owned = true;
  out.id = {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  // Wine opens a link as what it leads to and tells it only by its name.
  if (out.kind == EntryKind::Folder && is_reparse_point(full)) out.kind = EntryKind::Other;
  return out;
}

std::vector<fs::path> FolderHandle::names(std::error_code& ec) const {
  std::vector<fs::path> out;
  const fs::path pattern = child(L"*", ec);
  if (ec) return out;
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    // No match at all is an empty list, not an error.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) ec = last_error();
    return out;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") out.emplace_back(name);
  } while (FindNextFileW(h, &found));
  // FindNextFileW returns false both at the end and on failure, and only the error code tells them
  // apart. It is read before FindClose can change it. After a failure `out` keeps the names found
  // so far.
  if (GetLastError() != ERROR_NO_MORE_FILES) ec = last_error();
  FindClose(h);
  return out;
}

void FolderHandle::remove(const fs::path& name, std::error_code& ec) const {
  const fs::path full = child(name, ec);
  if (ec) return;
  remove_entry(full, ec);
}

void FolderHandle::rename(const fs::path& from, const FolderHandle& to_folder, const fs::path& to,
                          std::error_code& ec) const {
  const fs::path source = child(from, ec);
  if (ec) return;
  const fs::path target = to_folder.child(to, ec);
  if (ec) return;
  // Both paths have been checked by now, so a refused folder leaves the target untouched. What
  // this call changed on the target is put back only if the rename then fails.
  const bool cleared = prepare_for_replace(target);
  rename_replacing(source, target, ec);
  if (ec && cleared) undo_prepare_for_replace(target);
}

void FolderHandle::link(const fs::path& from, const FolderHandle& to_folder, const fs::path& to,
                        std::error_code& ec) const {
  const fs::path source = child(from, ec);
  if (ec) return;
  const fs::path target = to_folder.child(to, ec);
  if (ec) return;
  // Unlike rename, this replaces nothing: an existing entry at the target makes it fail.
  if (!CreateHardLinkW(target.c_str(), source.c_str(), nullptr)) ec = last_error();
}

void FolderHandle::remove_tree(const fs::path& name, std::error_code& ec) const {
  ec.clear();
  const EntryInfo info = look(name, ec);
  // A tree that is already gone counts as removed.
  if (ec || info.kind == EntryKind::Absent) return;
  if (info.kind == EntryKind::Folder) {
    // Entered through a handle that refuses a reparse point, and emptied name by name, each
    // step checked to be taken in that very folder: a junction put in its place meanwhile
    // is never walked, only removed as the entry it is.
    std::error_code first;
    {
      const FolderHandle sub = open_below(name, false, first);
      if (!first) {
        std::error_code listing;
        // One failure doesn't stop the loop: the other entries are still removed, and the first
        // error is the one kept.
        for (const fs::path& n : sub.names(listing)) {
          std::error_code one;
          sub.remove_tree(n, one);
          if (one && !first) first = one;
        }
        if (listing && !first) first = listing;
      }
    }  // closed first: Windows removes no folder that is held open
    ec = first;
  }
  std::error_code last;
  // Tried even after a failure inside. If a file in the folder can't be deleted, this fails too
  // because the folder isn't empty, but `ec` keeps the file's error, which names the cause.
  remove(name, last);
  if (last && !ec) ec = last;
}

#else

FolderHandle::~FolderHandle() {
  // 0 is a valid descriptor, so only negative values mean empty.
  if (fd_ >= 0) ::close(fd_);
}

bool FolderHandle::is_open() const { return fd_ >= 0; }

FolderHandle FolderHandle::open(const fs::path& path, std::error_code& ec) {
  ec.clear();
  FolderHandle out;
  out.path_ = path;
  // An empty path means the current folder. O_DIRECTORY makes anything but a folder fail, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  out.fd_ = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.fd_ < 0) ec = std::error_code(errno, std::generic_category());
  return out;
}

FolderHandle FolderHandle::open_below(const fs::path& rel, bool create, std::error_code& ec) const {
  ec.clear();
  std::vector<fs::path> names;
  if (!names_of(rel, names, ec)) return {};
  FolderHandle at;
  at.path_ = path_;
  // A descriptor of its own, so the loop can close each level as it goes down without touching
  // this object's. With no names left, this is already the result.
  at.fd_ = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at.fd_ < 0) {
    ec = std::error_code(errno, std::generic_category());
    return {};
  }
  for (const fs::path& name : names) {
    // O_NOFOLLOW: a link here fails (ELOOP or ENOTDIR) instead of being entered.
    int fd = ::openat(at.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Opened first and made only when missing. EEXIST from mkdirat means someone else was quicker;
    // the second open then still refuses a link or a plain file. The umask narrows 0777.
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(at.fd_, name.c_str(), 0777) != 0 && errno != EEXIST) {
        ec = std::error_code(errno, std::generic_category());
        return {};
      }
      fd = ::openat(at.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      ec = std::error_code(errno, std::generic_category());
      return {};
    }
    ::close(at.fd_);
    // `at` owns the new descriptor from here, so a failure at a later name closes it on return.
    at.fd_ = fd;
    at.path_ /= name;
  }
  return at;
}

bool FolderHandle::same_folder(const FolderHandle& other) const {
  struct stat a {};
  struct stat b {};
  // Closed handles are ruled out before fstat; two of them are not the same folder.
  return fd_ >= 0 && other.fd_ >= 0 && ::fstat(fd_, &a) == 0 && ::fstat(other.fd_, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

EntryInfo FolderHandle::look(const fs::path& name, std::error_code& ec) const {
  ec.clear();
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing name is reported as absent with `ec` clear.
    if (errno != ENOENT) ec = std::error_code(errno, std::generic_category());
    return {};
  }
  EntryInfo out;
  out.kind = S_ISREG(st.st_mode) ? EntryKind::File : S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  // Ours, and writable by neither group nor others: mode 0644 passes, 0664 doesn't.
  out.private_to_us = st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  out.owned = st.st_uid == ::geteuid();
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  out.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return out;
}

std::vector<fs::path> FolderHandle::names(std::error_code& ec) const {
  ec.clear();
  std::vector<fs::path> out;
  // Opened afresh, because reading through fd_ would move its position and closedir would close
  // it. Once fdopendir succeeds the stream owns `listing`; only when it fails is it closed by
  // hand.
  const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    ec = std::error_code(errno, std::generic_category());
    if (listing >= 0) ::close(listing);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

void FolderHandle::remove(const fs::path& name, std::error_code& ec) const {
  ec.clear();
  // A name that is already gone counts as removed.
  if (::unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT) return;
  // unlinkat without AT_REMOVEDIR refuses a folder, with EISDIR on Linux and EPERM by POSIX, so
  // both lead to a second try as a folder. That removes only an empty one.
  if (errno == EISDIR || errno == EPERM) {
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
  }
  ec = std::error_code(errno, std::generic_category());
}

void FolderHandle::rename(const fs::path& from, const FolderHandle& to_folder, const fs::path& to,
                          std::error_code& ec) const {
  ec.clear();
  // An existing file at `to` is replaced in one step. Both folders must lie on the same file
  // system, otherwise this fails with EXDEV.
  if (::renameat(fd_, from.c_str(), to_folder.fd_, to.c_str()) != 0)
    ec = std::error_code(errno, std::generic_category());
}

void FolderHandle::link(const fs::path& from, const FolderHandle& to_folder, const fs::path& to,
                        std::error_code& ec) const {
  // An existing entry at `to` is not replaced; the call fails with EEXIST.
  ec.clear();
  // No AT_SYMLINK_FOLLOW: a link at `from` is given the name itself, never what it points to.
  if (::linkat(fd_, from.c_str(), to_folder.fd_, to.c_str(), 0) != 0)
    ec = std::error_code(errno, std::generic_category());
}

void FolderHandle::remove_tree(const fs::path& name, std::error_code& ec) const {
  // Starts from the open descriptor, so `name` is looked up in this folder wherever it has been
  // moved.
  remove_tree_at(fd_, name.native(), ec);
}

#endif

}  // namespace gf
