#pragma once
// The pre-load folder inside the game folder: made and kept as a plain folder of this
// user's, pruned of what the next release no longer needs, emptied into the game on the day
// the release goes live, and removed once nothing in it is of use. Every step goes through
// folder handles: a link in it, or standing for it, is removed as an entry and never followed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/file_stamp.h"
#include "engine/base/folder_handle.h"
#include "engine/files/destinations.h"
#include "engine/release/manifest.h"

namespace gf {

// The folder of the game folder the pre-loaded files wait in, one of the never-touched
// places, so no game list touches it.
inline constexpr std::string_view PRELOAD_FOLDER = "patcher-preload";

std::filesystem::path preload_folder(const std::filesystem::path& game_folder);

// "/"-separated, cleaned and lowercased where the folder ignores case: how two names of one
// file compare.
std::string name_key(std::string_view rel, bool fold_case);

// The pre-load folder opened from the game folder `game`, made when missing. Anything else
// standing at its name (a link, a file, a folder of another user's) is removed first, as
// an entry. Throws std::runtime_error when it can't be had.
FolderHandle open_preload_folder(const FolderHandle& game);

// What is in the pre-load folder and no longer wanted goes: copies of files the next list
// doesn't change (any more), their ".part"s, and anything that is no file or folder.
void prune_preload(const FolderHandle& preload, const std::set<std::string>& wanted, bool fold_case);

// Whether the pre-load folder holds a file at one of `entries`' paths with its size: a copy
// the run may take (the run checks it in full).
bool preload_holds_any(const std::filesystem::path& game_folder, const std::vector<ManifestEntry>& entries);

// ---- on the day: the run's side ----

struct PreloadApplied {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<ManifestEntry> still_to_fetch;  // the rest, in the plan's order
  // Each file put in place, by its entry's path, stamped where it now stands (only when that
  // is still the copy that passed), for the record of verified files.
  std::vector<std::pair<std::string, FileStamp>> installed;
};

// Moves into place, through move_in, every file of `to_download` whose pre-loaded copy
// passes its checks (the listed size and SHA-256, read through the handle that is renamed),
// at the place the run resolved for it; the rest is returned to be fetched. A copy that
// fails is removed. `before_move(rel)` is called once a copy has passed, before its rename.
// A stop throws gf::Stopped between files. Throws the folder's failure when a folder of the
// game on the way is now a link.
PreloadApplied apply_preload(const std::filesystem::path& game_folder, const std::vector<CheckedDestination>& to_download,
                             const std::function<void(const std::string&)>& before_move = {},
                             std::stop_token stop = {});

// Nothing pre-loaded is of use any more: the folder goes (links in it removed, never
// followed, on every system).
void clear_preload(const std::filesystem::path& game_folder);

}  // namespace gf
