/*
 * Replaces, renames and removes files and whole folder trees, with one set of functions for
 * Windows and another for POSIX, chosen at compile time. On Windows a replacement may first clear
 * the destination's read-only attribute, so a caller whose rename then fails can set it again. A
 * tree is removed from its parent folder's handle downward, name by name; on POSIX remove_tree
 * opens the parent, remove_tree_at takes the top entry and remove_contents recurses below it.
 * Failures come back in `ec`, and the POSIX walk keeps the first one while it goes on with the
 * rest.
 */
#include "engine/base/os_files.h"

#include "engine/base/folder_handle.h"

#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace gf {

#ifdef _WIN32

bool prepare_for_replace(const std::filesystem::path& dest) {
  const DWORD attributes = GetFileAttributesW(dest.c_str());
  // False both for a destination that isn't there and for one that was writable already, so a
  // caller undoes only a change made here.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return false;
  return SetFileAttributesW(dest.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0;
}

void undo_prepare_for_replace(const std::filesystem::path& dest) {
  // The attributes are read again, not remembered, so a change to another attribute since the
  // clearing is kept.
  const DWORD attributes = GetFileAttributesW(dest.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(dest.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
}

void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
  ec.clear();
  // The native code tells a file held open by the game (a sharing violation) from others.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

bool is_link_or_special(const std::filesystem::path& path) {
  // Asked natively: the library's view of reparse points differs between runtimes.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // The attributes are those of the entry itself, so a link to a regular file still counts as a
  // link here.
  return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0;
}

bool is_reparse_point(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void remove_entry(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // A read-only file or folder refuses to go; a link's own attributes are left as they are.
  if ((attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  // Both calls act on a link or junction itself, never on its target.
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                               : DeleteFileW(path.c_str());
  if (!removed) ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

void remove_tree(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // Through handles from the parent folder (FolderHandle::remove_tree): mingw's library
  // would walk into a junction, and a check by path can be raced.
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as "mods" has an empty parent path, so its folder is the current one. Links
  // on the way to the parent are followed; only from the entry down are they not.
  const FolderHandle folder = FolderHandle::open(parent.empty() ? std::filesystem::path(".") : parent, ec);
  if (ec) {
    // No parent folder means there is nothing to remove, which counts as success.
    if (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND) ec.clear();
    return;
  }
  folder.remove_tree(path.filename(), ec);
}

bool is_plain_folder(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A junction carries the directory bit as well as the reparse bit, so the directory bit alone
  // would not tell it from a real folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::string replace_failure_text(const std::filesystem::path& dest, const std::error_code& ec) {
  std::error_code ignored;
  // Tested before the error codes: Windows answers a rename over a folder with "access denied",
  // which would otherwise be told as a file in use.
  if (std::filesystem::is_directory(dest, ignored)) return "a folder of that name is in the way (" + ec.message() + ")";
  // MSVC reports Windows error codes; MinGW's library may map them to errno values.
  const bool system = ec.category() == std::system_category();
  const bool in_use = (system && (ec.value() == ERROR_SHARING_VIOLATION || ec.value() == ERROR_LOCK_VIOLATION ||
                                  ec.value() == ERROR_ACCESS_DENIED)) ||
                      ec == std::errc::permission_denied || ec == std::errc::device_or_resource_busy;
  if (in_use)
    return "the file is in use by another program (" + ec.message() +
           "). Close the game and try again.";
  return ec.message();
}


void rename_open_file(void* handle, const std::filesystem::path& target, bool replace, std::error_code& ec) {
  const std::wstring wide = target.wstring();
  const std::size_t bytes = wide.size() * sizeof(wchar_t);
  // The structure ends in a one-character name array, so the name runs on past it into the extra
  // bytes. The vector zeroes them, which leaves a terminator after the name.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  // Counted in bytes without the terminator: a name of 10 characters gives 20.
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, wide.data(), bytes);
  // The handle stays open whether this succeeds or fails; closing it is the caller's part.
  if (!SetFileInformationByHandle(static_cast<HANDLE>(handle), FileRenameInfo, info,
                                  static_cast<DWORD>(buffer.size()))) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return;
  }
  ec.clear();
}

#else

bool prepare_for_replace(const std::filesystem::path&) { return false; }

void undo_prepare_for_replace(const std::filesystem::path&) {}

void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
  std::filesystem::rename(from, to, ec);
}

bool is_link_or_special(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  // A missing entry gives false whether the library reports it as an error or only as the type
  // not_found.
  if (ec) return false;
  return st.type() != std::filesystem::file_type::not_found && st.type() != std::filesystem::file_type::regular;
}

bool is_reparse_point(const std::filesystem::path&) { return false; }

bool is_plain_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // && runs the status call before `ec` is read. A link to a folder has the type symlink, so it
  // gives false.
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory && !ec;
}

void remove_entry(const std::filesystem::path& path, std::error_code& ec) {
  std::filesystem::remove(path, ec);  // unlink(2) or rmdir(2): a link goes, its target stays
}

namespace {

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// Everything in the folder `dir` has open, through handles: a folder swapped for a link
// meanwhile fails to open (O_NOFOLLOW) and is removed as the link it now is.
void remove_contents(int dir, std::error_code& ec) {
  // closedir also closes the descriptor its stream was made from, so the stream gets a duplicate:
  // `dir` is still needed for the removals below and belongs to the caller.
  const int listing = ::dup(dir);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    if (listing >= 0) ::close(listing);
    if (!ec) ec = last_errno();
    return;
  }
  // All names are gathered before the first removal, since deleting during readdir may upset the
  // listing. The stream is also closed before recursing, so each level of depth keeps just one
  // folder descriptor open.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    // Unlinking is tried without asking the type first: files and links go at once, while a folder
    // is refused with EISDIR on Linux or EPERM by POSIX. ENOENT means somebody else removed it
    // already.
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (!ec) ec = last_errno();
      continue;
    }
    // EPERM may also come from a file that can't be deleted; O_DIRECTORY then makes this open
    // fail, and the entry is recorded as a failure.
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (!ec) ec = last_errno();
      continue;
    }
    remove_contents(sub, ec);
    ::close(sub);
    // Tried even when something inside stayed. If a file in it was refused with EACCES, this fails
    // with ENOTEMPTY, but `ec` keeps EACCES, the actual cause.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !ec) ec = last_errno();
  }
}

}  // namespace

void remove_tree(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  const std::filesystem::path parent = path.parent_path();
  const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno != ENOENT) ec = last_errno();
    return;
  }
  // `path` must end in the entry's name, not in a separator: for "mods/old/" filename() is empty.
  remove_tree_at(dir, path.filename().native(), ec);
  ::close(dir);
}

void remove_tree_at(int dir, const std::string& name, std::error_code& ec) {
  // Cleared here because remove_contents never clears it and records an error only while `ec` is
  // empty; an old error would hide a new one.
  ec.clear();
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) {
    ec = last_errno();
    return;
  }
  const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub >= 0) {
    remove_contents(sub, ec);
    ::close(sub);
  } else {
    ec = last_errno();
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !ec) ec = last_errno();
}

std::string replace_failure_text(const std::filesystem::path&, const std::error_code& ec) { return ec.message(); }

#endif

}  // namespace gf
