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
#include "engine/run/next_list.h"
#include "engine/run/patch_run.h"
#include "engine/run/preload_folder.h"
#include "engine/run/status_sink.h"

namespace gf {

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
// them, within request.download_limit. With no next list on the server, what is
// pre-loaded stays as long as the live list still needs it (on release day the live list
// is the pre-loaded one). Never throws.
PreloadOutcome run_preload(const RunRequest& request, const std::shared_ptr<ReleaseRecord>& next_record,
                           PreloadObserver& observer, std::stop_token stop = {});

// "1,204": whole MB (MiB, rounded) with thousands separated, as the pre-load line shows them.
std::string whole_mb_text(std::uint64_t bytes);

}  // namespace gf
