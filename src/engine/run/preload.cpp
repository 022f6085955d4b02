// Pre-loading the next release, and taking its files on the day it goes live.

#include "engine/run/preload.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "engine/base/errors.h"
#include "engine/base/file_io.h"
#include "engine/base/os_files.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/check.h"
#include "engine/files/delta_transfer.h"
#include "engine/files/destinations.h"
#include "engine/files/digest.h"
#include "engine/files/disk_space.h"
#include "engine/files/download.h"
#include "engine/files/paths.h"
#include "engine/files/url_path.h"
#include "engine/release/release_signature.h"
#include "engine/net/token_bucket.h"

namespace gf {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The next list's serial is kept on its own; the live list's kept serial is its floor, so
// a next list older than the release already live is refused, and accepting one never
// moves the live list's serial.
class NextListRecord final : public ReleaseRecord {
 public:
  NextListRecord(std::shared_ptr<ReleaseRecord> live, std::shared_ptr<ReleaseRecord> next)
      : live_(std::move(live)), next_(std::move(next)) {}
  std::uint64_t kept_serial() const override {
    return std::max(live_ ? live_->kept_serial() : 0, next_ ? next_->kept_serial() : 0);
  }
  void keep_serial(std::uint64_t serial) override {
    if (next_) next_->keep_serial(serial);
  }
  void record_installed_version(const Json&) override {
    throw std::logic_error("A next release is never recorded as installed");
  }

 private:
  std::shared_ptr<ReleaseRecord> live_, next_;
};

// "2027-01-31 14:00" in the player's time zone.
std::string local_time_text(UtcTime t) {
  const std::time_t when = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &when) != 0) return describe_utc_time(t);
#else
  if (!localtime_r(&when, &local)) return describe_utc_time(t);
#endif
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) == 0) return describe_utc_time(t);
  return buf;
}

std::string version_text(const VersionLabel& v) { return label_known(v) ? label_text(v) : "the next release"; }

// The key that tells two entries apart as files: what the folder would have to hold.
std::string file_key(const ManifestEntry& e) {
  return lower(e.sha256()) + ":" + std::to_string(e.size());
}

// "/"-separated, cleaned and lowercased where the folder ignores case: how two names of one
// file compare.
std::string name_key(std::string_view rel, bool fold_case) {
  const auto parts = path_components(rel);
  std::string name = parts ? joined(*parts) : std::string(rel);
  return fold_case ? lower(name) : name;
}

class PreloadView : public TransferObserver {
 public:
  PreloadView(PreloadObserver& observer, std::string version, std::uint64_t done, std::uint64_t total)
      : observer_(observer), version_(std::move(version)), done_(done), total_(total) {}

  void progress(std::uint64_t bytes) override { show(done_ + bytes); }
  void show(std::uint64_t bytes) {
    // About a hundred lines over a whole pre-load: a console keeps every one of them.
    const std::uint64_t step = std::max<std::uint64_t>(1 << 20, total_ / 100);
    if (!last_.empty() && bytes < total_ && bytes < shown_ + step) return;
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

// A folder of its own: not a link, junction or anything else standing in for one.
bool plain_folder(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st) && !is_reparse_point(p);
}

bool something_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// What is in the pre-load folder and no longer wanted goes: copies of files the next list
// doesn't change (any more), and their ".part"s. Links are removed, never followed.
void prune(const fs::path& root, const std::set<std::string>& wanted, bool fold_case) {
  std::error_code ec;
  std::vector<fs::path> unwanted;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (plain_folder(p)) continue;
    if (is_link_or_special(p)) {
      it.disable_recursion_pending();
      unwanted.push_back(p);
      continue;
    }
    const std::u8string generic = p.lexically_relative(root).generic_u8string();
    std::string rel(generic.begin(), generic.end());
    if (rel.size() > 5 && rel.ends_with(".part")) rel.resize(rel.size() - 5);
    if (!wanted.contains(name_key(rel, fold_case))) unwanted.push_back(p);
  }
  for (const fs::path& p : unwanted) remove_entry(p, ec);
}

PreloadOutcome preload(const RunRequest& request, const std::shared_ptr<ReleaseRecord>& next_record,
                       PreloadObserver& observer, std::stop_token stop) {
  PreloadOutcome out;
  const bool fold_case = ON_WINDOWS || folder_ignores_case(request.target);

  // The next list: the same checks as the live one, its serial kept apart.
  const auto record = std::make_shared<NextListRecord>(request.record, next_record);
  const ManifestSource next_source{next_release_bases(request.server_base), request.manifest_timeout,
                                   request.manifest_keys, record, request.tls, request.retry, {},
                                   request.manifest_refetch_wait, ListRole::Next};
  AcceptedList next_list;
  try {
    next_list = fetch_release_list(next_source, request.clock(), false, stop);
  } catch (const HttpStatusError& e) {
    if (e.status() != 404) throw;
    // No release to come: nothing pre-loaded before is of use.
    clear_preload(request.target);
    out.ending = PreloadEnding::NoNextRelease;
    return out;
  }
  const Manifest next = read_manifest(next_list.body, next_list.server_base);
  out.version = version_text(next.game_version);
  {
    const Json doc = parse_manifest_document(next_list.body);
    if (const auto it = doc.find("liveAt"); it != doc.end()) {
      const auto when = it->is_string() ? parse_utc_time(it->get_ref<const std::string&>()) : std::nullopt;
      if (!when) throw ReleaseRefused(ReleaseRefused::Reason::NoExpiry, "The next release's list has no valid \"liveAt\" time.");
      out.live_at = local_time_text(*when);
    }
  }
  // The live release, checked as a run checks it but without keeping its serial: only a
  // folder current with it pre-loads.
  const ManifestSource live_source{request.server_base, request.manifest_timeout, request.manifest_keys,
                                   request.record, request.tls, request.retry, {}, request.manifest_refetch_wait};
  const AcceptedList live_list = fetch_release_list(live_source, request.clock(), false, stop);
  const Manifest live = read_manifest(live_list.body, live_list.server_base);
  const std::vector<ManifestEntry> live_entries =
      checked_destinations(request.target, live.files, fold_case);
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
  if (!request.manifest_keys.empty() && next_record) {
    const std::uint64_t serial = read_freshness(parse_manifest_document(next_list.body)).serial;
    if (serial > next_record->kept_serial()) next_record->keep_serial(serial);
  }

  // The files that will change: those the live release doesn't already hold as listed.
  std::map<std::string, std::string> live_files;
  for (const ManifestEntry& e : live_entries) live_files[name_key(e.path(), fold_case)] = file_key(e);
  std::vector<ManifestEntry> changed;
  std::set<std::string> wanted;
  for (const ManifestEntry& e : next_entries) {
    const auto it = live_files.find(name_key(e.path(), fold_case));
    if (it != live_files.end() && it->second == file_key(e)) continue;
    changed.push_back(e);
    wanted.insert(name_key(e.path(), fold_case));
  }

  const fs::path root = preload_folder(request.target);
  std::error_code ec;
  if (something_at(root) && !plain_folder(root)) remove_entry(root, ec);
  if (changed.empty()) {
    clear_preload(request.target);
  } else {
    fs::create_directories(root, ec);
    if (ec) throw std::runtime_error("Could not create the folder " + path_to_utf8(root) + ": " + ec.message());
    prune(root, wanted, fold_case);
  }
  const std::vector<ManifestEntry> staged = checked_destinations(root, changed, fold_case);
  const DownloadPlan plan = check_folder(root, staged, 0, stop);

  std::uint64_t total = 0;
  for (const ManifestEntry& e : changed) total += e.size();
  if (!plan.to_download.empty()) {
    // Room for what is fetched now and, after it, for the day's run as if nothing had been
    // pre-loaded: a pre-load never leaves the player unable to patch.
    std::uint64_t fetch = 0;
    for (const ManifestEntry& e : plan.to_download) {
      fetch += e.size();
      if (const auto have = fs::file_size(part_path(local_file(root, e.path())), ec); !ec) fetch -= std::min(fetch, have);
    }
    const std::uint64_t needed = fetch + space_needed(request.target, changed, request.connections);
    if (const auto free = available_space(request.target); free && *free < needed) {
      out.ending = PreloadEnding::NoSpace;
      out.message = "Not pre-loading " + out.version + ": it needs " + whole_mb_text(needed) +
                    " MB with room to install it, " + whole_mb_text(*free) + " MB are free on " +
                    volume_name(request.target) + ".";
      observer.status(out.message);
      return out;
    }

    std::vector<FileTransfer> transfers;
    std::vector<std::optional<DeltaSource>> deltas;
    for (const ManifestEntry& entry : plan.to_download) {
      const std::string rel = entry.path();
      FileTransfer t{next.base_url + file_url_path(entry), local_file(root, rel), entry};
      // A chunk update writes its ".part" where the file goes, and that folder may be new.
      fs::create_directories(t.dest.parent_path(), ec);
      const fs::path current = local_file(request.target, rel);
      if (!is_link_or_special(current) && fs::is_regular_file(current, ec)) t.old_copy = current;
      std::optional<DeltaSource> delta;
      if (const auto index = entry.chunk_index(); index && request.deltas && !t.old_copy.empty())
        delta = DeltaSource{next.server_base + index->path, *index};
      transfers.push_back(std::move(t));
      deltas.push_back(std::move(delta));
    }
    TransferOptions options;
    options.connections = request.connections;
    options.limits = {request.download_timeout, 60, 1024, request.tls};
    options.retry = request.retry;
    if (request.download_limit > 0) options.rate_limit = std::make_shared<TokenBucket>(request.download_limit);
    PreloadView view(observer, out.version, total - plan.total_bytes, total);
    view.show(total - plan.total_bytes);
    const PlanOutcome outcome = download_plan(transfers, deltas, view, options, stop);
    if (outcome.failure) std::rethrow_exception(outcome.failure->error);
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

fs::path preload_folder(const fs::path& game_folder) { return game_folder / fs::path(std::string(PRELOAD_FOLDER)); }

std::string next_release_bases(const std::string& server_base) {
  std::string out;
  for (const std::string& base : split_server_bases(server_base)) out += (out.empty() ? "" : ";") + base + "next/";
  return out;
}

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

PreloadApplied apply_preload(const fs::path& game_folder, const std::vector<ManifestEntry>& to_download,
                             std::stop_token stop) {
  PreloadApplied applied;
  const fs::path root = preload_folder(game_folder);
  std::error_code ec;
  if (!plain_folder(root)) {
    applied.still_to_fetch = to_download;
    return applied;
  }
  ReadBuffer buffer;
  for (const ManifestEntry& entry : to_download) {
    if (stop.stop_requested()) throw Stopped();
    const std::string rel = entry.path();
    const fs::path copy = local_file(root, rel);
    bool taken = false;
    if (!is_link_or_special(copy) && fs::is_regular_file(copy, ec) && fs::file_size(copy, ec) == entry.size() && !ec) {
      // Verified as every download is: the listed size and digest, just before the rename.
      if (sha256_file(copy, buffer, stop) == lower(entry.sha256())) {
        const fs::path dest = local_file(game_folder, rel);
        fs::create_directories(dest.parent_path(), ec);
        rename_over(copy, dest, ec);
        taken = !ec;
      }
    }
    if (taken) {
      ++applied.files;
      applied.bytes += entry.size();
    } else {
      applied.still_to_fetch.push_back(entry);
    }
  }
  return applied;
}

void clear_preload(const fs::path& game_folder) {
  const fs::path root = preload_folder(game_folder);
  std::error_code ec;
  if (!plain_folder(root)) {
    if (something_at(root)) remove_entry(root, ec);
    return;
  }
  fs::remove_all(root, ec);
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
