#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "engine/base/folder_handle.h"

namespace gf {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// fopen that takes the path as it is on every platform (wide on Windows, where a narrow
// name would be read in the ANSI code page). Null on failure, with errno set.
FilePtr open_file(const std::filesystem::path& path, const char* mode);

// A file written through one unbuffered handle that never goes through a link: a
// transfer's ".part", which must not write wherever a planted link points, nor into a file
// that another name (a hard link) or another user shares.
class NoFollowFile {
 public:
  NoFollowFile() = default;
  ~NoFollowFile();  // closes, errors ignored
  NoFollowFile(const NoFollowFile&) = delete;
  NoFollowFile& operator=(const NoFollowFile&) = delete;

  // `name` in `folder`, continued or started: a regular file there with one link, this
  // user's own and writable by nobody else, is kept (written at its end with `append`,
  // emptied without); anything else of that name but a folder (which fails) is removed
  // as an entry, never followed, and the file created afresh, exclusively, writable by its owner only and on Windows
  // shared with no other writer. False on failure, with error() telling why.
  bool open_in(const FolderHandle& folder, const std::filesystem::path& name, bool append);
  // open_in the folder `path` names (links in that folder's path followed).
  bool open(const std::filesystem::path& path, bool append);
  // A new file `name` in `folder`, as open_in creates one but with `mode` (POSIX, before
  // the umask); fails when anything is there.
  bool create_in(const FolderHandle& folder, const std::filesystem::path& name, unsigned mode = 0600);
  bool write(const char* data, std::size_t size);
  // Reads up to `size` bytes at `offset` through the same handle (`got` 0 at the end);
  // writes still go to the end.
  bool read_at(std::uint64_t offset, char* data, std::size_t size, std::size_t& got);
  bool file_size(std::uint64_t& size);
  // Which file this handle has open, so the one moved in later is known to be this one.
  bool file_id(FileId& id);
  bool sync();   // flushed to disk
  bool close();  // true when open and closed cleanly
  bool is_open() const;
  const std::error_code& error() const { return error_; }

 private:
  bool open_fresh(const FolderHandle& folder, const std::filesystem::path& name, unsigned mode = 0600);
  bool place(bool append);
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE, null when closed
#else
  int fd_ = -1;
#endif
  std::error_code error_;
};

// Renames `from` over `to` in one step (rename(2); MoveFileExW with REPLACE_EXISTING on
// Windows). A read-only `to` is replaced as well, as rename(2) does: Windows refuses to
// rename over a file with the read-only attribute, so that attribute is cleared first
// (and set again when the rename still fails).
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// A name beside `name` that nothing uses yet: "{name}.{tag}-{random}".
std::filesystem::path temporary_name(const std::filesystem::path& name, const std::string& tag = "tmp");

// The one writer of our own files: `file` replaced with `text` through a fresh temporary
// name beside it, created exclusively with no link followed, flushed to disk, then renamed
// over it in one step (both through a handle on the folder), so a program that dies leaves
// the old content or the new, never a mix. The folder must exist. Throws
// std::runtime_error ("Could not create {file}: {reason}" when no temporary file could be
// made there, "Could not write {file}: {reason}" after).
void replace_file_contents(const std::filesystem::path& file, const std::string& text);
// The same for the file `name` in the folder `folder` has open.
void replace_file_contents(const FolderHandle& folder, const std::filesystem::path& name, const std::string& text);

}  // namespace gf
