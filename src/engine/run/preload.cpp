// Pre-loading the next release: what will change fetched into the pre-load folder.

#include "engine/run/preload.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "engine/base/errors.h"
#include "engine/base/folder_handle.h"
#include "engine/base/os_files.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/check.h"
#include "engine/files/delta_transfer.h"
#include "engine/files/destinations.h"
#include "engine/files/disk_space.h"
#include "engine/files/download.h"
#include "engine/files/paths.h"
#include "engine/files/transfer_plan.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

std::string version_text(const VersionLabel& v) { return label_known(v) ? label_text(v) : "the next release"; }

// The key that tells two entries apart as files: what the folder would have to hold.
std::string file_key(const ManifestEntry& e) {
  return lower(e.sha256()) + ":" + std::to_string(e.size());
}

class PreloadView : public TransferObserver {
 public:
  PreloadView(PreloadObserver& observer, std::string version, std::uint64_t done, std::uint64_t total)
      : observer_(observer), version_(std::move(version)), done_(done), total_(total) {}

  void progress(std::uint64_t bytes) override { show(saturated_sum(done_, bytes)); }
  void show(std::uint64_t bytes) {
    // About a hundred lines over a whole pre-load: a console keeps every one of them.
    const std::uint64_t step = std::max<std::uint64_t>(1 << 20, total_ / 100);
    if (!last_.empty() && bytes < total_ && bytes < saturated_sum(shown_, step)) return;
    shown_ = bytes;
    const std::string line = "Pre-loading " + version_ + ": " + whole_mb_text(bytes) + " / " + whole_mb_text(total_) + " MB";
    if (line == last_) return;
    last_ = line;
    observer_.status(line);
  }

 private:
  PreloadObserver& observer_;
  const std::string version_;
  const std::uint64_t done_, total_;
  std::uint64_t shown_ = 0;
  std::string last_;
};

// With no release to come, the pre-load is kept while the live list still needs it: the
// release it holds may have gone live (its next list removed) before this folder patched.
// Whatever can't be checked keeps it.
bool live_release_needs_preload(const RunRequest& request, bool fold_case, std::stop_token stop) {
  try {
    const AcceptedList list = fetch_live_list_unkept(request, stop);
    const Manifest live = read_manifest(list.body, list.server_base);
    const std::vector<ManifestEntry> entries = checked_destinations(request.target, live.files, fold_case);
    // Read only where the record of verified files can't vouch: this runs in every idle window.
    const VerifiedFiles known = request.verified ? request.verified->load(request.target) : VerifiedFiles{};
    CheckOptions check;
    check.known = request.verified ? &known : nullptr;
    const DownloadPlan plan = check_folder(request.target, entries, check, stop);
    return !plan.to_download.empty() && preload_holds_any(request.target, plan.to_download);
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception&) {
    return true;
  }
}

// The files that will change: those the live release doesn't already hold as listed.
struct Changes {
  std::vector<ManifestEntry> files;
  std::set<std::string> wanted;                    // their name keys
  std::map<std::string, std::string> live_place;  // name key -> where the current copy is, links resolved
};

Changes changes_between(const std::vector<CheckedDestination>& live, const std::vector<ManifestEntry>& next,
                        bool fold_case) {
  Changes out;
  std::map<std::string, std::string> live_files;
  for (const CheckedDestination& d : live) {
    live_files[name_key(d.entry.path(), fold_case)] = file_key(d.entry);
    out.live_place[name_key(d.entry.path(), fold_case)] = d.place;
  }
  for (const ManifestEntry& e : next) {
    const auto it = live_files.find(name_key(e.path(), fold_case));
    if (it != live_files.end() && it->second == file_key(e)) continue;
    out.files.push_back(e);
    out.wanted.insert(name_key(e.path(), fold_case));
  }
  return out;
}

// `files` fetched into the pre-load folder, written below the game folder with every folder
// on the way entered without following a link; each new file built against the game's
// current copy where the list indexes it. Throws the first failure.
void fetch_into_preload(const RunRequest& request, const NextList& next, const std::vector<ManifestEntry>& files,
                        const std::map<std::string, std::string>& live_place, bool fold_case, TransferObserver& view,
                        std::stop_token stop) {
  const fs::path root = preload_folder(request.target);
  std::vector<PlannedFile> planned;
  std::error_code ec;
  for (const ManifestEntry& entry : files) {
    PlannedFile f{entry, local_file(root, entry.path())};
    if (const auto it = live_place.find(name_key(entry.path(), fold_case)); it != live_place.end()) {
      const fs::path current = local_file(request.target, it->second);
      if (!is_link_or_special(current) && fs::is_regular_file(current, ec)) f.old_copy = current;
    }
    f.delta = request.deltas && !f.old_copy.empty();
    planned.push_back(std::move(f));
  }
  const TransferList transfers = build_transfers(
      list_bases(next_release_bases(request.server_base), next.accepted, next.manifest), request.target, planned, true,
      true);
  const TransferOptions options = transfer_options(request.connections, {request.download_timeout, 60, 1024, request.tls},
                                                   request.retry, request.download_limit);
  const PlanOutcome outcome = download_plan(transfers.transfers, transfers.deltas, view, options, stop);
  if (outcome.failure) std::rethrow_exception(outcome.failure->error);
}

// Room for what is fetched now and, after it, for the day's run as if nothing had been
// pre-loaded: a pre-load never leaves the player unable to patch. Summed without wrapping:
// a list's sizes are the server's word.
std::uint64_t preload_space_needed(const RunRequest& request, const std::vector<ManifestEntry>& to_fetch,
                                   const std::vector<ManifestEntry>& changed) {
  const fs::path root = preload_folder(request.target);
  std::uint64_t fetch = 0;
  std::error_code ec;
  for (const ManifestEntry& e : to_fetch) {
    std::uint64_t size = e.size();
    if (const auto have = fs::file_size(part_path(local_file(root, e.path())), ec); !ec) size -= std::min(size, have);
    fetch = saturated_sum(fetch, size);
  }
  return saturated_sum(fetch, space_needed(request.target, changed, request.connections));
}

PreloadOutcome preload(const RunRequest& request, const std::shared_ptr<ReleaseRecord>& next_record,
                       PreloadObserver& observer, std::stop_token stop) {
  PreloadOutcome out;
  const bool fold_case = ON_WINDOWS || folder_ignores_case(request.target);

  // The next list: the same checks as the live one, its serial kept apart.
  NextList next_list;
  try {
    next_list = fetch_next_list(request, next_record, stop);
  } catch (const HttpStatusError& e) {
    if (e.status() != 404) throw;
    if (!live_release_needs_preload(request, fold_case, stop)) clear_preload(request.target);
    out.ending = PreloadEnding::NoNextRelease;
    return out;
  }
  const Manifest& next = next_list.manifest;
  out.version = version_text(next.game_version);
  out.live_at = next_list.live_at;

  // The live release, checked as a run checks it but without keeping its serial: only a
  // folder current with it pre-loads.
  const AcceptedList live_list = fetch_live_list_unkept(request, stop);
  const Manifest live = read_manifest(live_list.body, live_list.server_base);
  const std::vector<CheckedDestination> live_places = checked_places(request.target, live.files, fold_case);
  std::vector<ManifestEntry> live_entries;
  for (const CheckedDestination& d : live_places) live_entries.push_back(d.entry);
  // Files unchanged since a run verified them aren't read again; the record is only read.
  const VerifiedFiles known = request.verified ? request.verified->load(request.target) : VerifiedFiles{};
  CheckOptions live_check;
  live_check.known = request.verified ? &known : nullptr;
  if (!check_folder(request.target, live_entries, live_check, stop).to_download.empty()) {
    out.ending = PreloadEnding::NotCurrent;
    out.message = "Not pre-loading " + out.version + ": the game folder is not up to date with the current release.";
    return out;
  }

  // The same path rules as the live list, against the game folder and the pre-load folder.
  std::vector<ManifestEntry> next_entries;
  try {
    next_entries = checked_destinations(request.target, next.files, fold_case);
  } catch (const std::runtime_error& e) {
    out.ending = PreloadEnding::Refused;
    out.message = std::string("Not pre-loading ") + out.version + ": " + e.what();
    observer.status(out.message);
    return out;
  }

  // Every check has passed: from now on an older next list is refused.
  keep_next_serial(request, next_record, next_list);

  const Changes changes = changes_between(live_places, next_entries, fold_case);
  const std::vector<ManifestEntry>& changed = changes.files;
  if (changed.empty()) {
    clear_preload(request.target);
  } else {
    // Entered from the game folder without following a link, made when missing, and only
    // ever a plain folder of this user's.
    std::error_code ec;
    const FolderHandle game = FolderHandle::open(request.target, ec);
    if (ec) throw std::runtime_error("Could not open the folder " + path_to_utf8(request.target) + ": " + ec.message());
    prune_preload(open_preload_folder(game), changes.wanted, fold_case);
  }
  const fs::path root = preload_folder(request.target);
  const std::vector<ManifestEntry> staged = checked_destinations(root, changed, fold_case);
  const DownloadPlan plan = check_folder(root, staged, 0, stop);

  std::uint64_t total = 0;
  for (const ManifestEntry& e : changed) total = saturated_sum(total, e.size());
  if (!plan.to_download.empty()) {
    const std::uint64_t needed = preload_space_needed(request, plan.to_download, changed);
    if (const auto free = available_space(request.target); free && *free < needed) {
      out.ending = PreloadEnding::NoSpace;
      out.message = "Not pre-loading " + out.version + ": it needs " + whole_mb_text(needed) +
                    " MB with room to install it, " + whole_mb_text(*free) + " MB are free on " +
                    volume_name(request.target) + ".";
      observer.status(out.message);
      return out;
    }

    PreloadView view(observer, out.version, total - plan.total_bytes, total);
    view.show(total - plan.total_bytes);
    fetch_into_preload(request, next_list, plan.to_download, changes.live_place, fold_case, view, stop);
  }

  out.ending = PreloadEnding::Preloaded;
  out.files = changed.size();
  out.bytes = total;
  out.message = "Version " + out.version + " is pre-loaded" +
                (out.live_at.empty() ? std::string(".") : " and will be ready on " + out.live_at + ".");
  observer.status(out.message);
  return out;
}

}  // namespace

PreloadOutcome run_preload(const RunRequest& request, const std::shared_ptr<ReleaseRecord>& next_record,
                           PreloadObserver& observer, std::stop_token stop) {
  PreloadOutcome out;
  try {
    try {
      return preload(request, next_record, observer, stop);
    } catch (const Stopped&) {
      out.ending = PreloadEnding::Stopped;
      return out;
    } catch (const ReleaseRefused& e) {
      out.ending = PreloadEnding::Refused;
      out.message = std::string("Not pre-loading the next release: ") + e.what();
    } catch (const std::exception& e) {
      out.ending = PreloadEnding::Failed;
      out.message = std::string("Pre-loading stopped: ") + e.what();
    }
    observer.status(out.message);
  } catch (const Stopped&) {
    out.ending = PreloadEnding::Stopped;
  } catch (...) {
  }
  return out;
}

std::string whole_mb_text(std::uint64_t bytes) {
  const std::uint64_t mb = (bytes + 524288) / 1048576;
  std::string digits = std::to_string(mb);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace gf
