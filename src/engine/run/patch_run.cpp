// Check & Patch after the button press: from the leftovers of old releases to the
// recorded version, reported step by step to whoever shows the run.

#include "engine/run/patch_run.h"

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <system_error>

#include "engine/files/check.h"
#include "engine/files/delta_transfer.h"
#include "engine/files/destinations.h"
#include "engine/files/disk_space.h"
#include "engine/files/download.h"
#include "engine/base/diagnostics.h"
#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/base/format.h"
#include "engine/run/housekeeping.h"
#include "engine/run/preload.h"
#include "engine/release/manifest.h"
#include "engine/files/paths.h"
#include "engine/release/release_signature.h"
#include "engine/files/transfer_plan.h"
#include "engine/files/transfers.h"
#include "engine/files/url_path.h"
#include "engine/base/utf8_path.h"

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

// Seconds of the slow-drip guard: a transfer below 1 KiB/s for this long fails as a time-out
// (the manifest's window, 30 s, is the fetch's own default).
constexpr int FILE_SLOW_WINDOW = 60;

std::string retrying_text(const RetryNotice& n) {
  return n.cause + ", retrying (" + std::to_string(n.retry) + "/" + std::to_string(n.of) + ")";
}

// "b.example:8080" of "https://b.example:8080/gf/": how a mirror is named on the status line.
std::string host_of(const std::string& url) {
  const std::string base = without_credentials(url);
  const std::size_t scheme = base.find("://");
  const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  return base.substr(from, base.find('/', from) - from);
}

// The download plan's transfers on the status lines and the bar: "[i/n] rel" when file i
// starts, "{done} / {total} MB" counting the bytes in flight, and the wait before a retry.
class DownloadView : public TransferObserver {
 public:
  // `mirrors`: the hosts of the bases after the one that served the list, in the order the
  // transfers' mirror_urls name them; `list_mirror`: that base's host when it is a mirror.
  DownloadView(RunObserver& observer, const std::vector<ManifestEntry>& files, std::uint64_t total,
               std::vector<std::string> mirrors, std::string list_mirror)
      : observer_(observer), files_(files), total_mb_(mb_text(total)), mirrors_(std::move(mirrors)),
        mirror_(std::move(list_mirror)) {}

  void file_started(std::size_t index) override {
    text_ = "[" + std::to_string(index + 1) + "/" + std::to_string(files_.size()) + "] " + files_[index].path();
    observer_.status(text_, detail());
  }
  void progress(std::uint64_t bytes) override {
    done_ = already + bytes;
    observer_.progress(done_);
  }
  void retry_waiting(std::size_t, const RetryNotice& notice) override {
    observer_.status(text_, detail() + ", " + retrying_text(notice));
  }
  void retry_started(std::size_t) override { observer_.status(text_, detail()); }
  void mirror_started(std::size_t, std::size_t mirror) override {
    mirror_ = mirrors_.at(mirror);
    observer_.status(text_, detail());
  }
  void index_unavailable(std::size_t) override {
    observer_.status(text_, detail() + ", no chunk index: fetching the whole file");
  }
  void connection_notice(const std::string& text) override { observer_.status(text_, detail() + ", " + text); }
  void protocol_used(const std::string& origin, const std::string& protocol) override {
    observer_.connection_used(origin, protocol);
  }
  void file_installed(std::size_t index, const FileStamp& stamp) override { installed.emplace_back(index, stamp); }

 private:
  std::string detail() const {
    return mb_text(done_) + " / " + total_mb_ + " MB" + (mirror_.empty() ? "" : ", from mirror " + mirror_);
  }


 public:
  std::uint64_t already = 0;  // bytes in place before the transfers began (the pre-load's)
  std::vector<std::pair<std::size_t, FileStamp>> installed;  // by plan index, as they were put in place

 private:
  RunObserver& observer_;
  const std::vector<ManifestEntry>& files_;
  const std::string total_mb_;
  const std::vector<std::string> mirrors_;
  std::string mirror_;  // the latest mirror a file came from
  std::string text_;
  std::uint64_t done_ = 0;
};

std::string lowercase(std::string hex) {
  for (char& c : hex)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return hex;
}

// The record is what spares the next check its reading; one that can't be written costs
// that reading, not the run.
void save_verified(const RunRequest& request, const VerifiedFiles& files) {
  try {
    request.verified->save(request.target, files);
  } catch (const std::exception& e) {
    diagnostic(std::string("could not keep the record of verified files: ") + e.what());
  }
}

// The folder checked, with the record of what was verified when the run has one: files it
// still describes aren't read. What the check read goes into `learnt`, and the record is
// written again when it changed.
DownloadPlan check_with_record(const RunRequest& request, const std::vector<ManifestEntry>& entries,
                               RunObserver& observer, VerifiedFiles& learnt, std::stop_token stop) {
  VerifiedFiles known;
  const bool use_record = request.verified && !request.verify_all;
  if (use_record) known = request.verified->load(request.target);
  CheckOptions options;
  options.known = use_record ? &known : nullptr;
  options.learnt = request.verified ? &learnt : nullptr;
  options.progress_after = request.check_progress_after;
  bool ranged = false;
  options.progress = [&observer, &ranged](std::uint64_t done, std::uint64_t total) {
    if (!ranged) observer.progress_range(total);
    ranged = true;
    observer.checking(done, total);
  };
  const DownloadPlan plan = check_folder(request.target, entries, options, stop);
  observer.checked(!known.empty(), plan.trusted, plan.hashed);
  if (request.verified && (plan.hashed > 0 || learnt.size() != known.size() || request.verify_all))
    save_verified(request, learnt);
  return plan;
}

void record_version(const RunRequest& request, RunObserver& observer, const VersionLabel& version) {
  observer.installed_version(version);
  request.record->record_installed_version(*version);
  observer.version_recorded();
}

// The run's steps; throws what fails.
RunEnding patch(const RunRequest& request, RunObserver& observer, std::stop_token stop) {
  if (!request.record) throw std::logic_error("A run needs a record to keep what it installs");

  observer.status("Fetching manifest" + ELLIPSIS);
  if (const std::size_t ignored = ignored_mirrors(request.server_base))
    diagnostic("Only the first " + std::to_string(MAX_MIRRORS) + " mirrors are used; " + std::to_string(ignored) +
               " more ignored");
  // The run's connections: the release list's is kept for the files that follow it.
  HttpMulti connections(stop);
  connections.on_protocol([&observer](const std::string& origin, const std::string& protocol) {
    observer.connection_used(origin, protocol);
  });
  connections.on_notice([&observer](const std::string& text) {
    observer.status("Fetching manifest" + ELLIPSIS, text);
  });
  // In a signed build nothing of the list is used, and no file requested, before its
  // signature and freshness have passed.
  const ManifestSource source{request.server_base, request.manifest_timeout, request.manifest_keys,
                              request.record, request.tls, request.retry,
                              [&observer](const RetryNotice& n) {
                                observer.status("Fetching manifest" + ELLIPSIS, retrying_text(n));
                              },
                              request.manifest_refetch_wait, ListRole::Live, &connections};
  const AcceptedList list = fetch_release_list(
      source, request.clock(), true, stop, [&observer](std::size_t, const std::string& base, const std::string&) {
        observer.status("Fetching manifest" + ELLIPSIS, "trying mirror " + host_of(base));
      });
  const Manifest manifest = read_manifest(list.body, list.server_base);
  // Each file comes from the base that served the list; one that fails there is tried on
  // the bases after it.
  const ListBases bases = list_bases(request.server_base, list, manifest);
  // The run's own version: whatever a start-up check does to the view's latest version
  // meanwhile never changes what this run records or reports.
  const VersionLabel run_version = manifest.game_version;
  observer.latest_version(run_version);

  // Every destination is settled before anything is fetched and before the folder changes
  // at all; the leftovers go only once a list has been accepted, so a refused list leaves
  // the folder exactly as it was.
  std::vector<ManifestEntry> entries;
  std::unordered_map<std::string, std::string> places;  // entry path -> where it lands, links resolved
  for (CheckedDestination& d :
       checked_places(request.target, manifest.files, ON_WINDOWS || folder_ignores_case(request.target))) {
    places.emplace(d.entry.path(), std::move(d.place));
    entries.push_back(std::move(d.entry));
  }
  cleanup_old_files(request.target, observer);

  observer.status("Manifest loaded (" + std::to_string(manifest.files.size()) + " files). Comparing" + ELLIPSIS);
  VerifiedFiles verified;
  const DownloadPlan plan = check_with_record(request, entries, observer, verified, stop);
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

  // Files pre-loaded for this release go into place first, each verified; only the rest
  // is fetched.
  std::vector<CheckedDestination> placed;
  for (const ManifestEntry& entry : plan.to_download) placed.push_back({entry, places.at(entry.path())});
  const PreloadApplied preloaded = apply_preload(request.target, placed, request.before_preload_move, stop);
  const std::vector<ManifestEntry>& fetch_list = preloaded.still_to_fetch;

  // A disk too small for the patch fails here, before anything is fetched or replaced.
  require_free_space(request.target, space_needed(request.target, fetch_list, request.connections));

  const std::uint64_t total = plan.total_bytes;
  observer.progress_range(total > 0 ? total : 1);
  const auto started = std::chrono::steady_clock::now();
  const std::string total_mb = mb_text(total);

  // Written at its place, entered from the game folder without following a link.
  std::vector<PlannedFile> files;
  files.reserve(fetch_list.size());
  for (const ManifestEntry& entry : fetch_list)
    files.push_back({entry, local_file(request.target, places.at(entry.path()))});
  // Only what changed travels when the release indexes the file and an old copy is here.
  const TransferList transfers = build_transfers(bases, request.target, files, request.deltas);
  TransferOptions options =
      transfer_options(request.connections, {request.download_timeout, FILE_SLOW_WINDOW, 1024, request.tls},
                       request.retry, request.download_limit);
  options.multi = &connections;
  std::vector<std::string> mirror_hosts;
  for (const std::string& mirror : bases.mirrors) mirror_hosts.push_back(host_of(mirror));
  DownloadView view(observer, fetch_list, total, mirror_hosts, list.base > 0 ? host_of(list.server_base) : "");
  view.already = preloaded.bytes;
  if (preloaded.bytes > 0) observer.progress(preloaded.bytes);
  const PlanOutcome outcome = download_plan(transfers.transfers, transfers.deltas, view, options, stop);
  // What was put in place is known as verified, failure or not; each entry's moment is
  // this write's, after every one of them was stamped.
  if (request.verified && (!view.installed.empty() || !preloaded.installed.empty())) {
    const std::int64_t now = clock_now_ns();
    for (const auto& [index, stamp] : view.installed)
      verified[fetch_list[index].path()] = VerifiedFile{stamp, lowercase(fetch_list[index].sha256()), now};
    // Pre-loaded copies were read in full as they went in: the next check needn't again.
    std::unordered_map<std::string, const ManifestEntry*> listed;
    for (const ManifestEntry& entry : plan.to_download) listed.emplace(entry.path(), &entry);
    for (const auto& [rel, stamp] : preloaded.installed)
      if (const auto it = listed.find(rel); it != listed.end())
        verified[rel] = VerifiedFile{stamp, lowercase(it->second->sha256()), now};
    save_verified(request, verified);
  }
  if (const auto& failure = outcome.failure) {
    const std::string rel = fetch_list[failure->index].path();
    try {
      std::rethrow_exception(failure->error);
    } catch (const Stopped&) {
      throw;
    } catch (const std::exception& e) {
      observer.status("Error.", rel + ": " + e.what());
      throw;
    }
  }
  // The manifest's sizes, not the bytes received, so the bar ends exactly full.
  observer.progress(total);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const VersionLabel previous = request.installed_version;
  if (label_known(run_version)) record_version(request, observer, run_version);

  std::string ver_summary;
  if (label_known(previous) && label_known(run_version) && !labels_equal(previous, run_version))
    ver_summary = "  Version " + label_text(previous) + " \u2192 " + label_text(run_version) + ".";
  else if (label_known(run_version))
    ver_summary = "  Version " + label_text(run_version) + ".";

  // Once the pre-loaded release is live, what is left of it is stale. A release that took
  // nothing from it (a fix to the current one) leaves it for the release still to come.
  if (preloaded.files > 0) clear_preload(request.target);
  const std::string from_preload =
      preloaded.files > 0 ? "  " + mb_text(preloaded.bytes) + " MB (" + std::to_string(preloaded.files) +
                                (preloaded.files == 1 ? " file" : " files") + ") came from the pre-load."
                          : "";
  observer.status("Patch complete.", std::to_string(n) + " files updated, " + total_mb + " MB in " +
                                         seconds_text(elapsed) + "s." + ver_summary + from_preload);
  observer.fetched(outcome.fetched, total);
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

std::string RunObserver::checking_text(std::uint64_t done, std::uint64_t total) {
  constexpr std::uint64_t GIB = 1ull << 30;
  if (total >= GIB) return "Checking files: " + mb_text(done / 1024) + " / " + mb_text(total / 1024) + " GB";
  return "Checking files: " + mb_text(done) + " / " + mb_text(total) + " MB";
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

}  // namespace gf
