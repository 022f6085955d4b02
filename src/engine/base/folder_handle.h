#pragma once
// A folder held open, so that what is written below it lands in that folder and nowhere
// else: each folder on the way is opened without following a link, and every later step
// (a look, a new file, a removal, a rename) is taken relative to the handle, not by path.
// A folder swapped for a link after it was opened is then never written through.
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

namespace gf {

enum class EntryKind { Absent, File, Folder, Other };

// Which file an entry is, whatever its name: the volume and the file's number on it.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// One entry of a folder as it stands, judged without following it.
struct EntryInfo {
  EntryKind kind = EntryKind::Absent;  // a link of any kind is Other
  std::uint64_t size = 0;
  std::uint64_t links = 0;  // the file's hard links
  // This user's and writable by nobody else (POSIX); on Windows, where access goes by the
  // folder's rights, always true.
  bool private_to_us = false;
  // This user's (POSIX); always true on Windows, as above.
  bool owned = false;
  unsigned mode = 0;  // the permission bits (POSIX); 0 on Windows
  FileId id;
};

class FolderHandle {
 public:
  FolderHandle() = default;
  ~FolderHandle();
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  // Opens `path` itself, links in it followed: the caller named it (the game folder may
  // be a link the player made).
  static FolderHandle open(const std::filesystem::path& path, std::error_code& ec);

  // Opens `rel` below this folder one name at a time, never through a link: a name that
  // is a link or no folder fails. Missing folders are made when `create`.
  FolderHandle open_below(const std::filesystem::path& rel, bool create, std::error_code& ec) const;

  bool is_open() const;
  // The folder as it was named, for messages.
  const std::filesystem::path& path() const { return path_; }

  // Whether `other` has this very folder open (same volume, same file ID).
  bool same_folder(const FolderHandle& other) const;

  EntryInfo look(const std::filesystem::path& name, std::error_code& ec) const;
  // The names of the entries in this folder ("." and ".." left out), read through the handle.
  std::vector<std::filesystem::path> names(std::error_code& ec) const;
  // The entry itself, never what a link there points to; a folder only when empty.
  void remove(const std::filesystem::path& name, std::error_code& ec) const;
  // Renames `from` here over `to` in `to_folder` in one step.
  void rename(const std::filesystem::path& from, const FolderHandle& to_folder, const std::filesystem::path& to,
              std::error_code& ec) const;
  // A second name `to` in `to_folder` for the file `from` here (a hard link).
  void link(const std::filesystem::path& from, const FolderHandle& to_folder, const std::filesystem::path& to,
            std::error_code& ec) const;
  // The entry and, for a real folder, everything in it, never following a link (remove_tree).
  void remove_tree(const std::filesystem::path& name, std::error_code& ec) const;

#ifdef _WIN32
  // `name` below this folder, once the folder's name is checked to lead to this very folder
  // still: Windows opens and renames by path, so the check comes just before each step.
  std::filesystem::path child(const std::filesystem::path& name, std::error_code& ec) const;
  void* native() const { return handle_; }
#else
  int fd() const { return fd_; }
#endif

 private:
  std::filesystem::path path_;
#ifdef _WIN32
  void* handle_ = nullptr;
  std::filesystem::path final_;  // the system's name for it when opened
  bool followed_ = false;         // opened through a link the caller named
#else
  int fd_ = -1;
#endif
};

}  // namespace gf
