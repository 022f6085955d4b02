#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <vector>

#include "engine/release/verified_files.h"
#include "engine/release/manifest.h"

namespace gf {

struct DownloadPlan {
  std::vector<ManifestEntry> to_download;  // manifest order
  std::uint64_t ok = 0;                    // entries already right
  std::uint64_t total_bytes = 0;           // sum of "size" over to_download
  std::uint64_t hashed = 0;                // files read to their end for their digest
  std::uint64_t trusted = 0;               // files the record of what was verified vouched for
};

struct CheckOptions {
  unsigned workers = 0;  // digests at once (0: one per core)
  // What was verified before: a file it still describes (still_verified) isn't read, its
  // recorded digest stands for it. None: every file of the right size is read.
  const VerifiedFiles* known = nullptr;
  // When given, receives an entry for every file read (its stamp before the read, its
  // digest) and a copy of every entry of `known` that was relied on.
  VerifiedFiles* learnt = nullptr;
  // When the check reads files for longer than `progress_after`: (bytes read, bytes to
  // read) on the caller's thread, then every `progress_every` and once at the end. A quick
  // check says nothing. What it throws ends the check, the reading stopped first.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  std::chrono::milliseconds progress_after{250};
  std::chrono::milliseconds progress_every{100};
};

// Compares every entry that isn't never-touched with its file in the game folder: size
// first, digest only when the size matches. Digests run on up to `workers` threads
// (0: one per core); the plan and the failure raised are those of a sequential check.
// Digests are compared without regard to letter case, as the download compares them. A
// stop through `stop` ends it within a block with gf::Stopped.
DownloadPlan check_folder(const std::filesystem::path& game_folder,
                          const std::vector<ManifestEntry>& entries, unsigned workers = 0,
                          std::stop_token stop = {});

// The same, relying on a record of what was verified and reporting progress as `options` say.
DownloadPlan check_folder(const std::filesystem::path& game_folder, const std::vector<ManifestEntry>& entries,
                          const CheckOptions& options, std::stop_token stop = {});

}  // namespace gf
