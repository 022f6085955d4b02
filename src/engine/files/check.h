#pragma once
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "engine/release/manifest.h"

namespace gf {

struct DownloadPlan {
  std::vector<ManifestEntry> to_download;  // manifest order
  std::uint64_t ok = 0;                    // entries already right
  std::uint64_t total_bytes = 0;           // sum of "size" over to_download
};

// Compares every entry that isn't never-touched with its file in the game folder: size
// first, digest only when the size matches. Digests run on up to `workers` threads
// (0: one per core); the plan and the failure raised are those of a sequential check.
// Digests are compared without regard to letter case, as the download compares them. A
// stop through `stop` ends it within a block with gf::Stopped.
DownloadPlan check_folder(const std::filesystem::path& game_folder,
                          const std::vector<ManifestEntry>& entries, unsigned workers = 0,
                          std::stop_token stop = {});

}  // namespace gf
