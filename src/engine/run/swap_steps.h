#pragma once
// The single steps of the patcher's swap, each taken through the installation's folder
// handle: where its parts lie, a look, a rename, a second name, a staged file moved in
// through move_in, a removal. Each folder on the way is entered afresh without following a
// link, so one swapped for a link since the last step fails this one instead of taking a
// file outside.
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <system_error>

#include "engine/base/constants.h"
#include "engine/base/folder_handle.h"
#include "engine/files/paths.h"
#include "engine/release/manifest.h"

namespace gf::swap {

namespace fs = std::filesystem;

// The update folder's parts.
fs::path update_dir(const fs::path& install);
fs::path journal_file(const fs::path& install);
fs::path confirmed_file(const fs::path& install);
fs::path staged_dir(const fs::path& install);
fs::path aside_dir(const fs::path& install);
fs::path below(const fs::path& folder, const std::string& rel);

// The same parts relative to the installation.
inline const fs::path UPDATE_REL = fs::path(std::string(UPDATE_FOLDER));
fs::path target_rel(const std::string& rel);
fs::path staged_rel(const std::string& rel);
fs::path aside_rel(const std::string& rel);
fs::path undone_rel(const std::string& rel);

// The installation folder, held for the swap: every rename and removal of the update goes
// through it.
FolderHandle open_installation(const fs::path& install);

// An entry below the installation: its folder entered from the installation one name at a
// time without following a link, afresh for each step.
struct Spot {
  FolderHandle folder;
  fs::path name;
};
Spot spot(const FolderHandle& home, const fs::path& rel, bool create, std::error_code& ec);

bool is_link_failure(const std::error_code& ec);
std::string reason(const std::error_code& ec);
std::string step_failure(const FolderHandle& home, const fs::path& from, const fs::path& to, const std::error_code& ec);

// Whether anything stands at `rel`, judged without following it. A folder on the way that
// is missing holds nothing; one that became a link is not looked into: that throws, or
// counts as holding nothing of ours when `link_holds_nothing`.
bool present(const FolderHandle& home, const fs::path& rel, bool link_holds_nothing = false);

// Renames `from` over `to`, both below the installation, trying again while something holds
// the file; the folders on `to`'s way are made. Throws naming both.
void move_within(const FolderHandle& home, const fs::path& from, const fs::path& to, std::chrono::milliseconds patience);

// A second name `to` for the file `from`; false where the system gives none.
bool second_name(const FolderHandle& home, const fs::path& from, const fs::path& to);

// Moves `from` to `to`, where nothing stands, once `to`'s old file has moved out of the way
// by `clear`: the file to move is held first, so every wait comes before anything moves.
void held_move(const FolderHandle& home, const fs::path& from, const fs::path& to, std::chrono::milliseconds patience,
               const std::function<void()>& clear);

// A staged file moved into place through move_in, checked once more against `entry` and
// given `mode`; `clear` runs once it is checked and held, before its rename.
void verified_move(const FolderHandle& home, const fs::path& from, const fs::path& to, const ManifestEntry& entry,
                   unsigned mode, std::chrono::milliseconds patience, const std::function<void()>& clear = {});

// The update folder's entries `names` removed through a handle on it (never followed), and
// the folder itself when `folder_too` and it is empty. False when something stayed.
bool clear_update(const FolderHandle& home, std::initializer_list<const char*> names, bool folder_too);

}  // namespace gf::swap
