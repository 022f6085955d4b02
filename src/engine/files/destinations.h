#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "engine/release/manifest.h"

namespace gf {

// Whether the game folder's volume reaches one file under names that differ only in letter
// case. Probed by looking a name of the folder up with its case swapped; nothing is written.
// With no name to probe, the system's usual rule (ignored on Windows).
bool folder_ignores_case(const std::filesystem::path& game_folder);

// The manifest's entries that the run may write, in manifest order, each checked against
// the game folder as it stands, before anything is fetched:
// - never-touched entries are left out, and so is an entry whose destination a link of the
//   folder (a symlink, junction or other reparse point) takes into a never-touched place;
// - an entry listed again for the same file (after the path rules' cleaning, through links,
//   and without regard to letter case when `fold_case`) counts once when size and SHA-256
//   agree.
// Throws std::runtime_error naming the entries when two entries are one file with
// different contents, when one entry is another's ".part", when a path holds a control
// character, when a destination leads outside the game folder through a link, or when a
// folder stands where a file is to go.
std::vector<ManifestEntry> checked_destinations(const std::filesystem::path& game_folder,
                                                const std::vector<ManifestEntry>& entries, bool fold_case);

// An entry the run may write and where it lands: its "/"-separated place below the game
// folder once the folder's links (which checked_destinations found to stay inside) are
// resolved, so the writes go there without following any link.
struct CheckedDestination {
  ManifestEntry entry;
  std::string place;
};

// checked_destinations, each entry with its place.
std::vector<CheckedDestination> checked_places(const std::filesystem::path& game_folder,
                                               const std::vector<ManifestEntry>& entries, bool fold_case);

}  // namespace gf
