#pragma once
// What a file's metadata says about it, in full resolution, for deciding whether a digest
// taken earlier still describes it: size, modification and change times, and which file it
// is (volume and file ID), read through one call per file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/base/folder_handle.h"

namespace gf {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // last write, ns since the Unix epoch
  std::int64_t ctime_ns = 0;  // last change of content or metadata (a rename, new times)
  std::uint64_t volume = 0;
  std::uint64_t file_id = 0;
  std::uint64_t file_id_high = 0;  // the upper half of 128-bit IDs (ReFS); 0 elsewhere
  bool operator==(const FileStamp&) const = default;
};

enum class StampKind { Absent, File, Other };

// The file at `path`, links followed as the check follows them. Absent when nothing is
// there (or a file stands where a folder of the path should be); Other for a folder,
// device or the like (`out` still tells which one it is); `ec` set when it can't be examined.
StampKind stamp_path(const std::filesystem::path& path, FileStamp& out, std::error_code& ec);

// The entry `name` in `folder` itself, no link followed; false with `ec` when it isn't a
// regular file there or can't be examined.
bool stamp_entry(const FolderHandle& folder, const std::filesystem::path& name, FileStamp& out, std::error_code& ec);

// `name` in `folder` just after the file stamped `before` (its ".part") was renamed to it:
// true, with `out`, when it is still that very file (the same volume, ID, size and write
// time; the rename moves only its change time).
bool stamp_renamed(const FolderHandle& folder, const std::filesystem::path& name, const FileStamp& before,
                   FileStamp& out);

// The time, in ns, by which a stamp set by a file system on the volume of `folder` may lie
// before the moment of the change that set it (its clock's tick and how finely it stores
// times); 0 when times on it can't be trusted to show every change: no change time (FAT,
// exFAT), a network or user-space file system whose clock isn't ours, or one unknown.
std::int64_t stamp_granularity_ns(const std::filesystem::path& folder);

// The same moment as the file systems take it: the system clock, ns since the Unix epoch.
std::int64_t clock_now_ns();

// Who runs this program: the user ID on POSIX, the user's SID on Windows; "" when unknown.
std::string current_user_id();

}  // namespace gf
