#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/base/constants.h"
#include "engine/release/verified_files.h"
#include "engine/net/http.h"
#include "engine/release/release_signature.h"
#include "engine/run/status_sink.h"
#include "engine/release/version_label.h"

namespace gf {

enum class FailureKind { Network, Other };

// How a failed run is put to the player: a dialog's title and message in the window, a
// message on standard error in the console patcher.
struct RunFailure {
  FailureKind kind = FailureKind::Other;
  std::string title;        // "Network error" or "Patch failed"
  std::string message;      // the whole text of the dialog
  std::string description;  // the failure's own description
};

enum class RunEnding { Completed, UpToDate, Failed, Stopped };

// How a log names the ending.
inline const char* run_ending_text(RunEnding ending) {
  switch (ending) {
    case RunEnding::Completed: return "completed";
    case RunEnding::UpToDate: return "up to date";
    case RunEnding::Failed: return "failed";
    case RunEnding::Stopped: break;
  }
  return "stopped";
}

// What a run reports, in the order it happens. Every call returns once the view has shown
// it (progress excepted: a view may merge updates that come faster than it can show them).
// A view that is going away throws gf::Stopped from any call; the run then ends quietly.
class RunObserver : public StatusSink {
 public:
  // The progress bar: empty with a new maximum (a byte count, at least 1), then values.
  virtual void progress_range(std::uint64_t maximum) = 0;
  virtual void progress(std::uint64_t value) = 0;
  // The run's manifest was read: its version (none when it has none) is the latest.
  virtual void latest_version(const VersionLabel& version) = 0;
  // The run is about to record `version` as installed; version_recorded follows once the
  // settings file holds it (not when the write fails).
  virtual void installed_version(const VersionLabel& version) = 0;
  virtual void version_recorded() = 0;
  // The folder was up to date: Launch follows the in-sync rule.
  virtual void up_to_date() = 0;
  // Every file was downloaded: Launch is lit whatever the versions are.
  virtual void completed() = 0;
  // Before completed: the bytes received for the files (chunk indexes included) against
  // the size of the files brought up to date.
  virtual void fetched(std::uint64_t /*bytes*/, std::uint64_t /*of*/) {}
  // The files from `origin` came over `protocol` ("HTTP/2", "HTTP/1.1"): for the support log.
  virtual void connection_used(const std::string& /*origin*/, const std::string& /*protocol*/) {}
  // The run failed; returns once the player has seen it (the dialog was dismissed).
  virtual void failed(const RunFailure& failure) = 0;
  // The check is reading files (and has been for a moment): `done` of `total` bytes, after
  // a progress_range(total).
  // A view shows it on the status line and the bar unless it has a better way.
  virtual void checking(std::uint64_t done, std::uint64_t total) {
    status(checking_text(done, total));
    progress(done);
  }
  // The check has ended: whether a record of what was verified was relied on, how many
  // files it vouched for and how many were read: for the support log.
  virtual void checked(bool /*record_used*/, std::uint64_t /*trusted*/, std::uint64_t /*hashed*/) {}

  // "Checking files: 12.3 / 40.1 GB" (MB below a GiB).
  static std::string checking_text(std::uint64_t done, std::uint64_t total);
};

struct RunRequest {
  std::filesystem::path target;  // the game folder, in its normal form
  // The patch server's base URL, or several separated by ";": the primary, then mirrors.
  std::string server_base = SERVER_BASE;
  std::shared_ptr<ReleaseRecord> record;  // keeps the accepted serial and the installed version
  VersionLabel installed_version;  // what the view holds as installed when the run starts
  int manifest_timeout = 30;       // seconds
  int download_timeout = 60;
  int connections = DOWNLOAD_CONNECTIONS;  // files fetched at once
  RetryPolicy retry{3};                    // for the manifest, its signature and each file
  // A signed list whose signature doesn't verify is fetched once more after this wait (it
  // may have been caught mid-upload, or cached apart from its signature).
  std::chrono::milliseconds manifest_refetch_wait{2000};
  // The publisher keys a release list must be signed with; empty in an unsigned build.
  std::vector<PublicKey> manifest_keys = builtin_manifest_keys();
  // Decides whether a signed release list has expired.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  TlsTrust tls;  // https certificates: the system's store unless a CA file is named
  // The player's bandwidth limit for the files, in bytes a second, shared by all of them;
  // 0: none. The release list is never held back by it.
  std::uint64_t download_limit = 0;
  bool deltas = true;  // false: every file fetched whole, chunk indexes or not
  // Where the record of what was verified in `target` is kept, so that a check reads only
  // the files changed since; none: every file of the right size is read, nothing recorded.
  std::shared_ptr<VerifiedStore> verified;
  // Verify files: every file read whatever the record says (which is then made afresh),
  // and what differs fetched.
  bool verify_all = false;
  // How long the check reads before it shows its progress; a quick one says nothing.
  std::chrono::milliseconds check_progress_after{250};
  // Called with a pre-loaded file's path once its copy has passed every check, just before
  // its rename into the game folder (tests change the folder there).
  std::function<void(const std::string&)> before_preload_move;
};

// The run itself, on the caller's thread: manifest read and accepted, every destination
// checked, leftovers removed, folder checked, what differs downloaded, the version
// recorded; every step reported to `observer`. Never throws. A stop request ends it at the next block or report.
RunEnding run_patch(const RunRequest& request, RunObserver& observer, std::stop_token stop = {});

// ---- what comes before a run (the window's Check & Patch, the console patcher) ----

// The dialog text when the folder has no game executable.
std::string game_exe_missing_message(const std::filesystem::path& target);
inline constexpr const char* GAME_EXE_MISSING_TITLE = "gh.exe not found";
inline constexpr const char* GAME_EXE_MISSING_STATUS = "gh.exe not found in selected folder.";

bool has_game_exe(const std::filesystem::path& target);

}  // namespace gf
