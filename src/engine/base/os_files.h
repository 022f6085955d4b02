#pragma once
// The few file operations whose rules differ per operating system and that the download
// makes itself, without Qt: making a file replaceable and naming why replacing it failed.
#include <filesystem>
#include <string>
#include <system_error>

namespace gf {

// Makes `dest` replaceable by a rename: on Windows a read-only file can't be replaced
// ("access denied"), so its read-only attribute is cleared. Nothing elsewhere, where the
// folder's permissions decide. Never throws; a failure shows in the rename that follows.
// True when it cleared the attribute, which undo_prepare_for_replace sets again.
bool prepare_for_replace(const std::filesystem::path& dest);
void undo_prepare_for_replace(const std::filesystem::path& dest);

// Renames `from` over `to` in one step, as the system does it (MoveFileExW with
// REPLACE_EXISTING on Windows, its own error code kept for replace_failure_text; rename(2)
// elsewhere).
void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// True when something other than a regular file stands at `path`, judged without
// following it: a link of any kind (a junction or other reparse point on Windows), a
// folder, a device. False when nothing is there.
bool is_link_or_special(const std::filesystem::path& path);

// True when `path` is a reparse point on Windows (a junction, a symbolic link, a mount
// point), which the library may report as a plain folder; false elsewhere.
bool is_reparse_point(const std::filesystem::path& path);

// A folder of its own at `path`: not a link, junction or other reparse point standing in
// for one, and no file. The one test of that for a path the caller named.
bool is_plain_folder(const std::filesystem::path& path);

// Removes the entry at `path` itself, never what a link there points to; a folder only
// when empty; a read-only file too (Windows refuses one otherwise). Nothing there is no
// failure. Never throws; `ec` tells why it failed.
void remove_entry(const std::filesystem::path& path, std::error_code& ec);

// Removes `path` and, for a real folder, everything in it; a link at any depth is removed
// itself, never followed (each folder is entered without following a link), so nothing
// outside is ever deleted. Goes on past what can't be removed; `ec` tells the first failure.
void remove_tree(const std::filesystem::path& path, std::error_code& ec);
#ifndef _WIN32
// remove_tree for `name` in the folder `dir` has open.
void remove_tree_at(int dir, const std::string& name, std::error_code& ec);
#else
// Renames the file open as `handle` (opened with DELETE access) to the full path `target`,
// through the handle itself: no name is looked up for the source. `replace`: over a file
// already there. `ec` holds the system's error when it fails.
void rename_open_file(void* handle, const std::filesystem::path& target, bool replace, std::error_code& ec);
#endif

// The system's reason why replacing a file failed, in the player's terms: on Windows a
// sharing violation or denied access almost always means a running program holds the
// file open, so it says so and asks to close the game (unless a folder stands at `dest`).
std::string replace_failure_text(const std::filesystem::path& dest, const std::error_code& ec);

}  // namespace gf
