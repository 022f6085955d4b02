// Check & Patch after the button press: from the leftovers of old releases to the
// recorded version, reported step by step to whoever shows the run.

#include "engine/patch_run.h"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include "engine/check.h"
#include "engine/disk_space.h"
#include "engine/download.h"
#include "engine/errors.h"
#include "engine/format.h"
#include "engine/housekeeping.h"
#include "engine/manifest.h"
#include "engine/paths.h"
#include "engine/release_signature.h"
#include "engine/utf8_path.h"
#include "state/settings.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

const std::string ELLIPSIS = "\u2026";

RunFailure network_failure(const std::string& description) {
  return {FailureKind::Network, "Network error", "Could not reach the patch server.\n\n" + description,
          description};
}

RunFailure other_failure(const std::string& description) {
  return {FailureKind::Other, "Patch failed", description, description};
}

void report(RunObserver& observer, const RunFailure& failure) {
  observer.failed(failure);
  if (failure.kind == FailureKind::Network)
    observer.status("Network error.");
  else
    observer.status("Patch failed.", failure.description);
}

void record_version(const RunRequest& request, RunObserver& observer, const VersionLabel& version) {
  observer.installed_version(version);
  update_settings(request.settings_file, "installed_version", *version);
  observer.version_recorded();
}

// Steps after the leftovers; throws what fails.
RunEnding patch(const RunRequest& request, RunObserver& observer, std::stop_token stop) {
  cleanup_old_files(request.target, observer);

  observer.status("Fetching manifest" + ELLIPSIS);
  // In a signed build nothing of the list is used, and no file requested, before its
  // signature and freshness have passed.
  const ManifestSource source{request.server_base, request.manifest_timeout, request.manifest_keys,
                              request.settings_file, request.tls};
  const Manifest manifest =
      read_manifest(fetch_checked_manifest(source, request.clock(), true, stop), request.server_base);
  // The run's own version: whatever a start-up check does to the view's latest version
  // meanwhile never changes what this run records or reports.
  const VersionLabel run_version = manifest.game_version;
  observer.latest_version(run_version);

  observer.status("Manifest loaded (" + std::to_string(manifest.files.size()) + " files). Comparing" + ELLIPSIS);
  const DownloadPlan plan = check_folder(request.target, manifest.files);
  const std::size_t n = plan.to_download.size();
  observer.status(std::to_string(plan.ok) + " files up to date, " + std::to_string(n) + " need patching (" +
                  mb_text(plan.total_bytes) + " MB).");

  if (n == 0) {
    observer.progress_range(1);
    observer.progress(1);
    observer.status("Already up to date.", "Nothing to download.");
    if (label_known(run_version) && !labels_equal(run_version, request.installed_version))
      record_version(request, observer, run_version);
    observer.up_to_date();
    return RunEnding::UpToDate;
  }

  // A disk too small for the patch fails here, before anything is fetched or replaced.
  require_free_space(request.target, space_needed(request.target, plan.to_download));

  const std::uint64_t total = plan.total_bytes;
  observer.progress_range(total > 0 ? total : 1);
  std::uint64_t done_bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  const std::string total_mb = mb_text(total);

  for (std::size_t i = 0; i < n; ++i) {
    const ManifestEntry& entry = plan.to_download[i];
    const std::string rel = entry.path();
    observer.status("[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + rel,
                    mb_text(done_bytes) + " / " + total_mb + " MB");
    const std::uint64_t start = done_bytes;
    try {
      download_to(
          manifest.base_url + rel, local_file(request.target, rel), entry,
          [&observer, start](std::uint64_t read, std::uint64_t) { observer.progress(start + read); },
          request.download_timeout, stop, request.tls);
    } catch (const Stopped&) {
      throw;
    } catch (const std::exception& e) {
      observer.status("Error.", rel + ": " + e.what());
      throw;
    }
    // The manifest's size, not the bytes received, so the bar ends exactly full.
    done_bytes = start + entry.size();
    observer.progress(done_bytes);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const VersionLabel previous = request.installed_version;
  if (label_known(run_version)) record_version(request, observer, run_version);

  std::string ver_summary;
  if (label_known(previous) && label_known(run_version) && !labels_equal(previous, run_version))
    ver_summary = "  Version " + label_text(previous) + " \u2192 " + label_text(run_version) + ".";
  else if (label_known(run_version))
    ver_summary = "  Version " + label_text(run_version) + ".";

  observer.status("Patch complete.", std::to_string(n) + " files updated, " + total_mb + " MB in " +
                                         seconds_text(elapsed) + "s." + ver_summary);
  observer.completed();
  return RunEnding::Completed;
}

}  // namespace

RunEnding run_patch(const RunRequest& request, RunObserver& observer, std::stop_token stop) {
  try {
    try {
      return patch(request, observer, stop);
    } catch (const Stopped&) {
      return RunEnding::Stopped;
    } catch (const NetworkError& e) {
      report(observer, network_failure(e.what()));
    } catch (const std::exception& e) {
      report(observer, other_failure(e.what()));
    } catch (...) {
      report(observer, other_failure("Unexpected failure."));
    }
  } catch (const Stopped&) {
    return RunEnding::Stopped;
  } catch (...) {
    // Reporting the failure failed as well; there is no one left to tell.
  }
  return RunEnding::Failed;
}

std::string game_exe_missing_message(const fs::path& target) {
  return "gh.exe was not found in:\n\n" + path_to_utf8(target) +
         "\n\nCheck the path and make sure you've selected your GlenFallow folder (the one that contains "
         "gh.exe).\n\nIf you don't have GlenFallow installed yet, download a fresh client from the website "
         "first, extract it, then point the patcher at that folder.";
}

bool has_game_exe(const fs::path& target) {
  std::error_code ec;
  return fs::is_regular_file(target / GAME_EXE_REL, ec);
}

void remember_game_folder(const fs::path& settings_file, const fs::path& target) {
  update_settings(settings_file, "install_dir", path_to_utf8(target));
}

}  // namespace gf
