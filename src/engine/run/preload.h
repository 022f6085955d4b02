#pragma once
// Pre-loading: the coming release's files fetched ahead of its day into a folder of their
// own inside the game folder, and taken from there by the run once that release is live.
//
// The next release's list lies at {base}next/manifest.json (its signature beside it) with
// an optional "liveAt"; it is checked as the live list is, against a serial kept apart
// from the live one. Only a folder current with the live release pre-loads, and only the
// files that will change; nothing of the live game is written.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/release/manifest.h"
#include "engine/release/release_record.h"
#include "engine/run/patch_run.h"
#include "engine/run/status_sink.h"

namespace gf {

// The folder of the game folder the pre-loaded files wait in, one of the never-touched
// places, so no game list touches it.
inline constexpr std::string_view PRELOAD_FOLDER = "patcher-preload";

std::filesystem::path preload_folder(const std::filesystem::path& game_folder);

// "next/" below each of the bases ("A;B" -> "A/next/;B/next/").
std::string next_release_bases(const std::string& server_base);

enum class PreloadEnding {
  NoNextRelease,  // the server has no next list (404)
  NotCurrent,     // the folder isn't current with the live release: patch first
  NoSpace,        // the free space after it would fall below what the live run needs
  Refused,        // the next list failed a check (signature, serial, expiry, paths)
  Preloaded,      // every file that will change is in the pre-load folder
  Failed,         // the network or the disk failed; what was fetched stays for the next try
  Stopped,
};

struct PreloadOutcome {
  PreloadEnding ending = PreloadEnding::Failed;
  std::string message;   // what the player is told (the status line)
  std::string version;   // the next release's version, as shown
  std::string live_at;   // "liveAt" in the player's local time; empty when not given
  std::size_t files = 0;  // pre-loaded files
  std::uint64_t bytes = 0;
};

// The view of a pre-load: status lines ("Pre-loading 1.5: 312 / 1,204 MB"); a view going
// away throws gf::Stopped.
using PreloadObserver = StatusSink;

// Pre-loads the next release for `request`'s folder: the live list fetched and checked
// (its serial is never kept here), the folder compared with it, the next list fetched
// and checked against `next_record`'s serial (kept there once accepted; the live record's
// serial is a floor, never written), and the files that will change fetched into the
// pre-load folder, by chunk updates against the current copies where the list indexes
// them, within request.download_limit. Never throws.
PreloadOutcome run_preload(const RunRequest& request, const std::shared_ptr<ReleaseRecord>& next_record,
                           PreloadObserver& observer, std::stop_token stop = {});

// ---- on the day: the run's side ----

struct PreloadApplied {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<ManifestEntry> still_to_fetch;  // the rest, in the plan's order
};

// Moves into place every file of `to_download` whose pre-loaded copy has the listed size and
// SHA-256 (a rename on the same volume); the rest is returned to be fetched. A copy that
// doesn't match is left where it is; a stop throws gf::Stopped between files.
PreloadApplied apply_preload(const std::filesystem::path& game_folder, const std::vector<ManifestEntry>& to_download,
                             std::stop_token stop = {});

// Once a release has gone live in full, nothing pre-loaded before it is of use: the
// folder is removed (links in it removed, never followed).
void clear_preload(const std::filesystem::path& game_folder);

// "1,204": whole MB (MiB, rounded) with thousands separated, as the pre-load line shows them.
std::string whole_mb_text(std::uint64_t bytes);

}  // namespace gf
