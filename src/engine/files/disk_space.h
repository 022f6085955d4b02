#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/release/manifest.h"

namespace gf {

// The volume holding `folder` as the player knows it: the drive ("C:") on Windows, the
// mount point elsewhere ("/games"). Falls back to the folder itself.
std::string volume_name(const std::filesystem::path& folder);

// "Not enough free space for the patch: it needs {needed} MB, {free} MB are free on {volume}."
// Whole MB, the need rounded up and the free space down, so the two never read as equal.
std::string not_enough_space_text(std::uint64_t needed, std::uint64_t available, const std::string& volume);

// What replacing `to_download` in order takes from the volume at its fullest, with up to
// `in_flight` files fetched at once: each new file is written whole beside the old one,
// which goes only when the new one takes its name. Files start in order but may finish in
// any order, so at any moment the volume holds every finished replacement plus, for each
// file still in flight, its new bytes beside its old ones. One at a time, a patch that
// replaces 1 GB with 1 GB needs no more than its largest file.
std::uint64_t space_needed(const std::filesystem::path& game_folder, const std::vector<ManifestEntry>& to_download,
                           int in_flight);

// The same from (new size, size of the file it replaces, 0 when none) pairs in order.
struct Replacement {
  std::uint64_t new_size = 0;
  std::uint64_t old_size = 0;
};
std::uint64_t space_needed(const std::vector<Replacement>& replacements, int in_flight);

// a + b, or the largest count when that doesn't fit: a list's sizes are the server's word,
// and a sum that wraps would read as a small need.
inline std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Bytes this user may still write on the volume of `folder`; none when unknown.
std::optional<std::uint64_t> available_space(const std::filesystem::path& folder);

// Throws std::runtime_error with that text when the volume of `folder` has fewer than
// `bytes_needed` bytes available to this user. A volume whose free space can't be read
// lets the run go on: its writes will say what is wrong.
void require_free_space(const std::filesystem::path& folder, std::uint64_t bytes_needed);

}  // namespace gf
