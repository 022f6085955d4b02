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
void prepare_for_replace(const std::filesystem::path& dest);

// The system's reason why replacing a file failed, in the player's terms: on Windows a
// sharing violation or denied access almost always means a running program holds the
// file open, so it says so and asks to close the game (unless a folder stands at `dest`).
std::string replace_failure_text(const std::filesystem::path& dest, const std::error_code& ec);

}  // namespace gf
