// The patcher's update of its own installation: the list fetched and checked, what differs
// staged, then swapped in by journalled renames and handed to the new program.

#include "engine/run/patcher_update.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/base/constants.h"
#include "engine/base/errors.h"
#include "engine/base/format.h"
#include "engine/base/inbound_file.h"
#include "engine/base/os_files.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/digest.h"
#include "engine/files/disk_space.h"
#include "engine/files/paths.h"
#include "engine/files/transfer_plan.h"
#include "engine/files/transfers.h"
#include "engine/run/swap_journal.h"
#include "engine/run/swap_settle.h"
#include "engine/run/swap_steps.h"

namespace gf {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace swap;

namespace {

const std::string ELLIPSIS = "\u2026";

// Where a destination in the installation would really be written: each folder on the way
// must be a folder of its own, and the file a file or nothing. Throws otherwise.
void check_destination(const fs::path& install, const std::string& rel) {
  fs::path p = install;
  const auto parts = *path_components(rel);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    p /= path_from_utf8(parts[i]);
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (st.type() == fs::file_type::not_found) return;
    const bool last = i + 1 == parts.size();
    if (!last && is_plain_folder(p)) continue;
    if (last && st.type() == fs::file_type::regular && !is_reparse_point(p)) return;
    throw std::runtime_error(path_to_utf8(p) + (last ? " is not a plain file" : " is not a plain folder") +
                             "; the patcher's update leaves it alone.");
  }
}

// Downloads shown as "{done} / {total} MB" under the update's status line.
class StagingView : public TransferObserver {
 public:
  StagingView(StatusSink& status, std::string text, std::uint64_t total)
      : status_(status), text_(std::move(text)), total_(mb_text(total)) {}
  // At most one line a second: the patcher's files are small, and a console that is no
  // terminal keeps every line.
  void progress(std::uint64_t bytes) override {
    const auto now = std::chrono::steady_clock::now();
    if (now - shown_ < std::chrono::seconds(1)) return;
    shown_ = now;
    status_.status(text_, mb_text(bytes) + " / " + total_ + " MB");
  }

 private:
  StatusSink& status_;
  std::string text_;
  std::string total_;
  std::chrono::steady_clock::time_point shown_ = std::chrono::steady_clock::now();
};

// The serial the record keeps, raised to the one the running program was released with: a
// computer that kept none still refuses a list older than the program itself.
class AtLeastRecord : public ReleaseRecord {
 public:
  AtLeastRecord(std::shared_ptr<ReleaseRecord> inner, std::uint64_t floor) : inner_(std::move(inner)), floor_(floor) {}
  std::uint64_t kept_serial() const override { return std::max(inner_->kept_serial(), floor_); }
  void keep_serial(std::uint64_t serial) override { inner_->keep_serial(serial); }
  void record_installed_version(const nlohmann::ordered_json& version) override {
    inner_->record_installed_version(version);
  }

 private:
  std::shared_ptr<ReleaseRecord> inner_;
  std::uint64_t floor_;
};

bool is_program(const std::string& rel) {
  return rel.size() >= 4 && iequals(std::string_view(rel).substr(rel.size() - 4), ".exe");
}

// What the update changes: the files to fetch and swap in, and the installation's own files
// the new list no longer has.
struct UpdatePlan {
  std::vector<ManifestEntry> fetch;
  std::vector<SwapFile> swap;     // one per file of `fetch`, in the same order
  std::vector<SwapFile> dropped;  // set aside with the old release
  std::uint64_t total = 0;
};

UpdatePlan plan_update(const fs::path& install, const PatcherList& list, std::stop_token stop) {
  UpdatePlan plan;
  std::error_code ec;
  for (const ManifestEntry& e : list.files) {
    const std::string rel = joined(*path_components(e.path()));
    check_destination(install, rel);
    const fs::path target = below(install, rel);
    const bool exists = fs::exists(fs::symlink_status(target, ec));
    if (exists && fs::file_size(target, ec) == e.size() && !ec && iequals(sha256_file(target, stop), e.sha256()))
      continue;
    plan.fetch.push_back(e);
    plan.swap.push_back({rel, exists});
    plan.total = saturated_sum(plan.total, e.size());
  }
  // The installation's own files that the new release no longer has go with the old
  // release: set aside like the replaced ones, so an undone swap puts them back.
  for (std::string_view own : INSTALLATION_FILES) {
    const std::string rel(own);
    const bool listed = std::any_of(list.files.begin(), list.files.end(), [&](const ManifestEntry& e) {
      return iequals(joined(*path_components(e.path())), rel);
    });
    if (listed || !fs::exists(fs::symlink_status(below(install, rel), ec))) continue;
    check_destination(install, rel);
    plan.dropped.push_back({rel, true, true});
  }
  return plan;
}

// The files to fetch, staged in the update folder: each from the base that served the list,
// then from the mirrors after it, through folders entered from the installation without
// following a link, kept their owner's alone until they go in.
void stage_files(const PatcherUpdateRequest& request, const std::string& bases, const AcceptedList& accepted,
                 const PatcherList& list, const UpdatePlan& plan, StatusSink& status, const std::string& text,
                 std::stop_token stop) {
  const fs::path& install = request.install_dir;
  std::vector<PlannedFile> files;
  for (std::size_t i = 0; i < plan.fetch.size(); ++i)
    files.push_back({plan.fetch[i], below(staged_dir(install), plan.swap[i].path)});
  const TransferList transfers =
      build_transfers(list_bases(bases, accepted, list.base_url, accepted.server_base), install, files, false, true);
  StagingView view(status, text, plan.total);
  const TransferOptions options = transfer_options(4, {request.timeout * 2, 60, 1024, request.tls}, request.retry, 0);
  if (const auto failure = download_files(transfers.transfers, view, options, stop)) std::rethrow_exception(failure->error);
}

// The swap's order: the dropped files first (the old programs still find what they load
// until the end), the programs last, the one to start last of all.
std::vector<SwapFile> swap_order(const UpdatePlan& plan, const std::string& program) {
  std::vector<SwapFile> swap = plan.swap;
  std::stable_sort(swap.begin(), swap.end(), [&](const SwapFile& a, const SwapFile& b) {
    auto rank = [&](const SwapFile& f) { return iequals(f.path, program) ? 2 : is_program(f.path) ? 1 : 0; };
    return rank(a) < rank(b);
  });
  swap.insert(swap.begin(), plan.dropped.begin(), plan.dropped.end());
  return swap;
}

// A new file takes the mode of the one it replaces, so a program stays runnable; one new to
// the installation the user's usual mode (runnable when it is the program to start). Given
// as it goes in: until then a staged file stays its owner's alone.
std::map<std::string, unsigned> modes_for(const FolderHandle& home, const std::vector<SwapFile>& swap,
                                          const std::string& program) {
  std::map<std::string, unsigned> modes;
  for (const SwapFile& f : swap) {
    if (f.dropped) continue;
    unsigned mode = default_file_mode();
    std::error_code ec;
    if (f.had_old) {
      const Spot target = spot(home, target_rel(f.path), false, ec);
      const EntryInfo old = ec ? EntryInfo{} : target.folder.look(target.name, ec);
      if (!ec && old.kind == EntryKind::File && old.mode != 0) mode = old.mode;
    } else if (iequals(f.path, program)) {
      mode |= 0111;
    }
    modes[f.path] = mode;
  }
  return modes;
}

// The renames. Each is a step: a kill between any two leaves what the journal can undo.
// Each goes through the installation's handle, its folders entered afresh without following
// a link: one swapped for a link mid-swap fails the step, and the swap is undone.
void swap_in(const FolderHandle& home, const std::vector<SwapFile>& swap, const std::map<std::string, ManifestEntry>& listed,
             const std::map<std::string, unsigned>& modes, const PatcherUpdateRequest& request,
             const std::function<void()>& at_step) {
  const auto patience = request.rename_patience;
  for (const SwapFile& f : swap) {
    const fs::path target = target_rel(f.path);
    const fs::path staged = staged_rel(f.path);
    const fs::path aside = aside_rel(f.path);
    if (f.dropped) {
      move_within(home, target, aside, patience);
      at_step();
      continue;
    }
    const ManifestEntry& entry = listed.at(f.path);
    const unsigned mode = modes.at(f.path);
    if (!f.had_old) {
      verified_move(home, staged, target, entry, mode, patience);
      at_step();
      continue;
    }
    // Where the system allows it the old file keeps a second name aside and the new one
    // replaces it in one rename: the file is never missing.
    if (request.second_names && second_name(home, target, aside)) {
      at_step();
      verified_move(home, staged, target, entry, mode, patience);
      at_step();
      continue;
    }
    // Otherwise it is renamed aside and the new one in right after.
    verified_move(home, staged, target, entry, mode, patience, [&] {
      move_within(home, target, aside, patience);
      at_step();
    });
    at_step();
  }
}

// Waits for the new program to say it runs `version`; throws when it doesn't in time.
void await_confirmation(const fs::path& install, const std::string& version, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto said = read_small_file(confirmed_file(install));
    if (said && trim(*said) == std::string_view(version)) return;
    if (std::chrono::steady_clock::now() >= until)
      // Whole seconds, rounded up: a wait under a second is not "0 s".
      throw std::runtime_error("The new patcher did not start within " + std::to_string((within.count() + 999) / 1000) +
                               " s.");
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(100ms, until - std::chrono::steady_clock::now()));
  }
}

}  // namespace

PatcherUpdateOutcome update_patcher(const PatcherUpdateRequest& request, StatusSink& status, std::stop_token stop) {
  PatcherUpdateOutcome out;
  const fs::path& install = request.install_dir;
  int step = 0;
  const std::function<void()> at_step = [&] {
    if (request.at_step) request.at_step(++step);
  };
  bool program_started = false;  // the new program was started
  std::optional<Journal> journal;  // set once the swap began
  FolderHandle home;               // the installation, once the update writes in it
  try {
    if (!request.record) throw std::logic_error("A patcher update needs a record for its list's serial");
    const auto record = std::make_shared<AtLeastRecord>(request.record, request.built_serial);
    const ManifestSource source{patcher_list_bases(request.server_base), request.timeout, request.keys,
                                record, request.tls, request.retry, {}, std::chrono::milliseconds(2000)};
    const AcceptedList accepted = fetch_release_list(source, request.clock(), true, stop);
    const PatcherList list = read_patcher_list(accepted.body, accepted.server_base);
    out.version = list.version;
    if (list.version == request.running_version) {
      out.ending = PatcherUpdateEnding::Current;
      return out;
    }
    // The list this program came with is the only one of its serial.
    if (!request.keys.empty() && request.built_serial != 0 &&
        read_freshness(parse_manifest_document(accepted.body)).serial <= request.built_serial)
      throw std::runtime_error("The patcher's release list is not newer than this program's own (serial " +
                               std::to_string(request.built_serial) + "); it is left alone.");

    // Nothing is written anywhere a link would take it, starting with the update folder.
    home = open_installation(install);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(update_dir(install), ec)) && !is_plain_folder(update_dir(install)))
      throw std::runtime_error(path_to_utf8(update_dir(install)) + " is not a plain folder; the patcher's update "
                               "leaves it alone.");
    const UpdatePlan plan = plan_update(install, list, stop);
    if (plan.fetch.empty() && plan.dropped.empty()) {
      out.ending = PatcherUpdateEnding::Current;
      return out;
    }

    const std::string text = "Updating the patcher to version " + list.version + ELLIPSIS;
    status.status(text);
    // Every staged file stays beside the file it replaces until the new program runs.
    require_free_space(install, plan.total);
    clear_update(home, {"staged"}, false);
    stage_files(request, source.server_base, accepted, list, plan, status, text, stop);
    std::map<std::string, ManifestEntry> listed;  // each staged file's entry, by its path
    for (std::size_t i = 0; i < plan.fetch.size(); ++i) listed.emplace(plan.swap[i].path, plan.fetch[i]);

    if (request.before_swap) request.before_swap();
    if (stop.stop_requested()) throw Stopped();

    std::string program = path_to_utf8(request.program);
    std::replace(program.begin(), program.end(), '\\', '/');
    const std::vector<SwapFile> swap = swap_order(plan, program);
    const std::map<std::string, unsigned> modes = modes_for(home, swap, program);
    clear_update(home, {"aside", "undone", "confirmed"}, false);
    // Kept for the roll back only once it is on disk: until then nothing was moved.
    const Journal started{request.running_version, list.version, program, "swapping", swap};
    write_journal(home, started);
    journal = started;
    at_step();
    swap_in(home, swap, listed, modes, request, at_step);

    journal->phase = "started";
    write_journal(home, *journal);
    at_step();
    // A stop up to here undoes the swap before anything runs from it; once the new program
    // runs, the update goes on to its end whatever is asked: never both.
    if (stop.stop_requested()) throw Stopped();
    status.status("Starting the new patcher" + ELLIPSIS, "version " + list.version);
    if (!request.start || !request.start(install / request.program, request.program_args))
      throw std::runtime_error("The new patcher could not be started.");
    program_started = true;
    at_step();

    await_confirmation(install, list.version, request.confirm_within);
    journal->phase = "confirmed";
    write_journal(home, *journal);
    at_step();
    out.ending = PatcherUpdateEnding::Handed;
    return out;
  } catch (const std::exception& e) {
    const bool stopped = dynamic_cast<const Stopped*>(&e) != nullptr;
    out.ending = stopped ? PatcherUpdateEnding::Stopped : PatcherUpdateEnding::Failed;
    out.message = e.what();
    if (journal) {
      try {
        if (program_started && request.end_started) request.end_started();
        roll_back(install, *journal, request.rename_patience, request.second_names, at_step);
        if (!stopped) out.ending = PatcherUpdateEnding::RolledBack;
      } catch (const std::exception& undo) {
        out.ending = PatcherUpdateEnding::Failed;
        out.message += std::string(" Putting the old files back failed as well: ") + undo.what();
      }
    } else if (home.is_open()) {
      clear_update(home, {"staged"}, true);
    }
    return out;
  }
}

}  // namespace gf
