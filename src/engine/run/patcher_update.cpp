#include "engine/run/patcher_update.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/base/constants.h"
#include "engine/base/errors.h"
#include "engine/base/file_io.h"
#include "engine/base/format.h"
#include "engine/base/held_rename.h"
#include "engine/base/os_files.h"
#include "engine/base/patient_rename.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/digest.h"
#include "engine/files/disk_space.h"
#include "engine/files/paths.h"
#include "engine/files/transfers.h"
#include "engine/files/url_path.h"

namespace gf {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const std::string ELLIPSIS = "\u2026";

// The update folder's parts.
fs::path update_dir(const fs::path& install) { return install / fs::path(std::string(UPDATE_FOLDER)); }
fs::path journal_file(const fs::path& install) { return update_dir(install) / "swap.json"; }
fs::path confirmed_file(const fs::path& install) { return update_dir(install) / "confirmed"; }
fs::path staged_dir(const fs::path& install) { return update_dir(install) / "staged"; }
fs::path aside_dir(const fs::path& install) { return update_dir(install) / "aside"; }
fs::path undone_dir(const fs::path& install) { return update_dir(install) / "undone"; }

fs::path below(const fs::path& folder, const std::string& rel) { return folder / path_from_utf8(rel); }

struct SwapFile {
  std::string path;  // cleaned, "/"-separated
  bool had_old = false;
  bool dropped = false;  // an installation file the new list no longer names: only set aside
};

struct Journal {
  std::string from;
  std::string to;
  std::string program;  // the one started, which alone may confirm
  std::string phase;
  std::vector<SwapFile> files;
};

void write_journal(const fs::path& install, const Journal& j) {
  Json doc = Json::object();
  doc["from"] = j.from;
  doc["to"] = j.to;
  doc["program"] = j.program;
  doc["phase"] = j.phase;
  Json files = Json::array();
  for (const SwapFile& f : j.files) {
    Json file{{"path", f.path}, {"old", f.had_old}};
    if (f.dropped) file["dropped"] = true;
    files.push_back(std::move(file));
  }
  doc["files"] = std::move(files);
  replace_file_contents(journal_file(install), doc.dump(1) + "\n");
}

std::optional<std::string> read_small_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  FilePtr f = open_file(file, "rb");
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    text.append(buf, n);
    if (text.size() > (1u << 20)) return std::nullopt;
  }
  return text;
}

// None when there is no journal; a journal that can't be read has no files (what was set
// aside is then found by walking the aside folder).
std::optional<Journal> read_journal(const fs::path& install) {
  std::error_code ec;
  if (!fs::exists(journal_file(install), ec)) return std::nullopt;
  Journal j;
  j.phase = "rolling back";
  const auto text = read_small_file(journal_file(install));
  if (!text) return j;
  try {
    const Json doc = Json::parse(*text);
    j.from = doc.at("from").get<std::string>();
    j.to = doc.at("to").get<std::string>();
    j.program = doc.at("program").get<std::string>();
    j.phase = doc.at("phase").get<std::string>();
    for (const Json& f : doc.at("files")) {
      SwapFile s{f.at("path").get<std::string>(), f.at("old").get<bool>(), f.value("dropped", false)};
      if (!path_components(s.path) || is_windows_alias(s.path)) throw std::runtime_error("bad path");
      j.files.push_back(std::move(s));
    }
  } catch (const std::exception&) {
    Journal broken;
    broken.phase = "rolling back";
    return broken;
  }
  return j;
}

// A folder of the installation's own, not a link or junction to somewhere else.
bool is_plain_folder(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() == fs::file_type::directory && !is_reparse_point(p);
}

// Removes `dir` and everything in it without ever following a link. Best effort; false
// when something stayed.
bool remove_tree(const fs::path& dir) {
  std::error_code ec;
  gf::remove_tree(dir, ec);
  return !ec;
}

// Files below `dir` (regular ones, links not followed), relative and "/"-separated.
void list_files(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = prefix + path_to_utf8(it->path().filename());
    if (is_plain_folder(it->path()))
      list_files(it->path(), name + "/", out);
    else
      out.push_back(name);
  }
}

void make_parent(const fs::path& file) {
  std::error_code ec;
  if (const fs::path parent = file.parent_path(); !parent.empty()) fs::create_directories(parent, ec);
}

std::string rename_failure(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return "Could not rename " + path_to_utf8(from) + " to " + path_to_utf8(to) + ": " + ec.message();
}

// Puts back what the journal's swap set aside, the last file first, and removes the files
// it added. Each step can be repeated: a kill here leaves a journal that undoes the rest.
// `at_step` is called after each rename, as the swap's are.
void roll_back(const fs::path& install, Journal journal, std::chrono::milliseconds patience,
               bool second_names = !ON_WINDOWS, const std::function<void()>& at_step = [] {}) {
  if (journal.phase != "rolling back") {
    journal.phase = "rolling back";
    write_journal(install, journal);
    at_step();
  }
  std::vector<SwapFile> files = journal.files;
  if (files.empty()) {
    // No list to go by: whatever lies aside was an installation file.
    std::vector<std::string> aside;
    list_files(aside_dir(install), "", aside);
    for (std::string& rel : aside) files.push_back({std::move(rel), true});
  }
  std::error_code ec;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const fs::path target = below(install, it->path);
    const fs::path aside = below(aside_dir(install), it->path);
    const fs::path staged = below(staged_dir(install), it->path);
    const fs::path undone = below(undone_dir(install), it->path);
    if (it->had_old || it->dropped) {
      if (!fs::exists(fs::symlink_status(aside, ec))) continue;  // never set aside, or put back already
      if (!fs::exists(fs::symlink_status(target, ec))) {
        make_parent(target);
        rename_patiently(aside, target, patience, ec);
        if (ec) throw std::runtime_error(rename_failure(aside, target, ec));
        at_step();
        continue;
      }
      if (second_names) {
        // The old file takes its name back in one rename: the name is never missing.
        rename_over(aside, target, ec);
        if (ec) throw std::runtime_error(rename_failure(aside, target, ec));
        at_step();
        continue;
      }
      // A new program still running holds the new file, and Windows renames a running
      // program but doesn't replace it: the new file goes out of the way, and the old one
      // in right after. The old one is held first, so that every wait comes while the new
      // one still has the name and the second rename can't be refused.
      HeldForRename held(aside, patience, ec);
      if (ec) throw std::runtime_error(rename_failure(aside, target, ec));
      make_parent(undone);
      rename_patiently(target, undone, patience, ec);
      if (ec) throw std::runtime_error(rename_failure(target, undone, ec));
      at_step();
      held.rename_to(target, ec);
      if (ec) throw std::runtime_error(rename_failure(aside, target, ec));
      at_step();
    } else if (!fs::exists(fs::symlink_status(staged, ec)) && fs::exists(fs::symlink_status(target, ec))) {
      // Added by the swap (its staged copy is gone, so this is it).
      make_parent(undone);
      rename_patiently(target, undone, patience, ec);
      if (ec) throw std::runtime_error(rename_failure(target, undone, ec));
      at_step();
    }
  }
  fs::remove(journal_file(install), ec);
  fs::remove(confirmed_file(install), ec);
  remove_tree(staged_dir(install));
  remove_tree(aside_dir(install));
  remove_tree(undone_dir(install));
  fs::remove(update_dir(install), ec);  // when empty
}

// The swap is over: what was set aside goes. The journal stays until it has all gone (the
// old program may still hold its files for a moment after it ended).
void finish(const fs::path& install, std::chrono::milliseconds patience) {
  Journal j;
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const bool gone = remove_tree(aside_dir(install)) && remove_tree(undone_dir(install));
    if (gone || std::chrono::steady_clock::now() >= until) {
      remove_tree(staged_dir(install));
      if (!gone) return;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  std::error_code ec;
  fs::remove(journal_file(install), ec);
  fs::remove(confirmed_file(install), ec);
  fs::remove(update_dir(install), ec);  // when empty
}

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

// The player's locations and the game's program. The patterns also keep the game's lists
// off the patcher's own program and update folder, which its own list may name (the update
// folder is refused on its own).
bool is_players_or_games(const std::string& clean) {
  if (iequals(clean, GAME_EXE_REL)) return true;
  return std::any_of(PROTECTED_PATTERNS.begin(), PROTECTED_PATTERNS.end(), [&](std::string_view pattern) {
    return pattern != "GlenFallowPatcher.exe" && !starts_with_nocase(pattern, UPDATE_FOLDER) &&
           starts_with_nocase(clean, pattern);
  });
}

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

}  // namespace

PatcherList read_patcher_list(const std::string& body, const std::string& list_base) {
  const Json doc = parse_manifest_document(body);
  PatcherList list;
  const auto v = doc.find("patcherVersion");
  if (v == doc.end() || !v->is_string() || v->get<std::string>().empty())
    throw std::runtime_error("the patcher's release list has no \"patcherVersion\" text");
  list.version = v->get<std::string>();
  Manifest m = read_manifest(body, list_base);
  list.base_url = m.base_url;
  std::set<std::string> seen;
  for (ManifestEntry& e : m.files) {
    const std::string rel = e.path();
    e.size();
    e.sha256();
    const auto parts = path_components(rel);
    if (!parts || parts->empty() || is_windows_alias(rel))
      throw std::runtime_error("the patcher's release list names a path outside its installation: " + rel);
    const std::string clean = joined(*parts);
    if (iequals(parts->front(), UPDATE_FOLDER))
      throw std::runtime_error("the patcher's release list names a path in its update folder: " + rel);
    // A publisher's slip (a list built over a game folder) must not replace the player's
    // files or the game: the whole list is refused, since the release it describes is not
    // the patcher's.
    if (is_players_or_games(clean))
      throw std::runtime_error("the patcher's release list names a file of the player's or the game's, which its "
                               "update never touches: " + rel);
    // Windows reaches one file under names that differ in letter case.
    if (!seen.insert(lower(clean)).second)
      throw std::runtime_error("the patcher's release list names one file twice: " + rel);
    list.files.push_back(std::move(e));
  }
  return list;
}

std::string patcher_list_bases(const std::string& server_bases) {
  std::string out;
  for (const std::string& base : split_server_bases(server_bases)) out += (out.empty() ? "" : ";") + base + "patcher/";
  return out;
}

bool confirm_patcher_started(const fs::path& install, const std::string& running_version,
                             const fs::path& program) {
  if (!is_plain_folder(update_dir(install))) return false;
  try {
    const auto j = read_journal(install);
    if (!j || j->phase != "started" || j->to != running_version) return false;
    if (!program.empty() && !iequals(j->program, path_to_utf8(program))) return false;
    replace_file_contents(confirmed_file(install), running_version);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

SwapSettled settle_patcher_update(const fs::path& install, const std::string& running_version,
                                  std::chrono::milliseconds patience, std::string* version_left) {
  if (version_left) *version_left = running_version;
  // A link standing in for the update folder is not ours to read or clear.
  if (!is_plain_folder(update_dir(install))) return SwapSettled::Nothing;
  const auto j = read_journal(install);
  if (!j) {
    // An update that never reached its swap: its staged files are of no use now.
    std::error_code ec;
    remove_tree(staged_dir(install));
    remove_tree(aside_dir(install));
    remove_tree(undone_dir(install));
    fs::remove(confirmed_file(install), ec);
    fs::remove(update_dir(install), ec);  // when empty
    return SwapSettled::Nothing;
  }
  if (j->phase == "confirmed" || (j->phase == "started" && j->to == running_version)) {
    finish(install, patience);
    return SwapSettled::Finished;
  }
  roll_back(install, *j, patience);
  // The program running may be the new one, started before its swap was undone under it.
  if (version_left && !j->from.empty()) *version_left = j->from;
  return SwapSettled::RolledBack;
}

PatcherUpdateOutcome update_patcher(const PatcherUpdateRequest& request, StatusSink& status, std::stop_token stop) {
  PatcherUpdateOutcome out;
  const fs::path& install = request.install_dir;
  int step = 0;
  const std::function<void()> at_step = [&] {
    if (request.at_step) request.at_step(++step);
  };
  bool program_started = false;  // the new program was started
  std::optional<Journal> journal;  // set once the swap began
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
    std::error_code ec;
    if (fs::exists(fs::symlink_status(update_dir(install), ec)) && !is_plain_folder(update_dir(install)))
      throw std::runtime_error(path_to_utf8(update_dir(install)) + " is not a plain folder; the patcher's update "
                               "leaves it alone.");
    std::vector<ManifestEntry> fetch;
    std::vector<SwapFile> swap;
    std::uint64_t total = 0;
    for (const ManifestEntry& e : list.files) {
      const std::string rel = joined(*path_components(e.path()));
      check_destination(install, rel);
      const fs::path target = below(install, rel);
      const bool exists = fs::exists(fs::symlink_status(target, ec));
      if (exists && fs::file_size(target, ec) == e.size() && !ec && iequals(sha256_file(target, stop), e.sha256()))
        continue;
      fetch.push_back(e);
      swap.push_back({rel, exists});
      total += e.size();
    }
    // The installation's own files that the new release no longer has go with the old
    // release: set aside like the replaced ones, so an undone swap puts them back.
    std::vector<SwapFile> dropped;
    for (std::string_view own : INSTALLATION_FILES) {
      const std::string rel(own);
      const bool listed = std::any_of(list.files.begin(), list.files.end(), [&](const ManifestEntry& e) {
        return iequals(joined(*path_components(e.path())), rel);
      });
      if (listed || !fs::exists(fs::symlink_status(below(install, rel), ec))) continue;
      check_destination(install, rel);
      dropped.push_back({rel, true, true});
    }
    if (fetch.empty() && dropped.empty()) {
      out.ending = PatcherUpdateEnding::Current;
      return out;
    }

    const std::string text = "Updating the patcher to version " + list.version + ELLIPSIS;
    status.status(text);
    // Every staged file stays beside the file it replaces until the new program runs.
    require_free_space(install, total);
    remove_tree(staged_dir(install));
    std::vector<FileTransfer> transfers;
    // Each file from the base that served the list, then from the mirrors after it.
    const std::vector<std::string> bases = split_server_bases(source.server_base);
    for (std::size_t i = 0; i < fetch.size(); ++i) {
      const std::string in_url = url_path(fetch[i].path());
      FileTransfer t{list.base_url + in_url, below(staged_dir(install), swap[i].path), fetch[i]};
      t.root = install;  // staged through folders entered without following a link
      for (std::size_t b = accepted.base + 1; b < bases.size(); ++b)
        t.mirror_urls.push_back(bases[b] + list.base_url.substr(accepted.server_base.size()) + in_url);
      transfers.push_back(std::move(t));
    }
    StagingView view(status, text, total);
    TransferOptions options;
    options.connections = 4;
    options.limits = {request.timeout * 2, 60, 1024, request.tls};
    options.retry = request.retry;
    if (const auto failure = download_files(transfers, view, options, stop)) std::rethrow_exception(failure->error);

    if (request.before_swap) request.before_swap();
    if (stop.stop_requested()) throw Stopped();

    // The programs go last, the one to start last of all: until then every program of the
    // installation is the old one.
    std::string program = path_to_utf8(request.program);
    std::replace(program.begin(), program.end(), '\\', '/');
    std::stable_sort(swap.begin(), swap.end(), [&](const SwapFile& a, const SwapFile& b) {
      auto rank = [&](const SwapFile& f) { return iequals(f.path, program) ? 2 : is_program(f.path) ? 1 : 0; };
      return rank(a) < rank(b);
    });
    // The dropped ones first: the old programs still find what they load until the end.
    swap.insert(swap.begin(), dropped.begin(), dropped.end());
#ifndef _WIN32
    // A new file takes the mode of the one it replaces: a program stays runnable.
    for (const SwapFile& f : swap) {
      const fs::path staged = below(staged_dir(install), f.path);
      if (f.dropped) continue;
      if (f.had_old)
        fs::permissions(staged, fs::status(below(install, f.path), ec).permissions(), ec);
      else if (iequals(f.path, program))
        fs::permissions(staged, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
    }
#endif
    remove_tree(aside_dir(install));
    remove_tree(undone_dir(install));
    fs::remove(confirmed_file(install), ec);
    // Kept for the roll back only once it is on disk: until then nothing was moved.
    const Journal started{request.running_version, list.version, program, "swapping", swap};
    write_journal(install, started);
    journal = started;
    at_step();

    // Each rename is a step: a kill between any two leaves what the journal can undo.
    for (const SwapFile& f : swap) {
      const fs::path target = below(install, f.path);
      const fs::path staged = below(staged_dir(install), f.path);
      const fs::path aside = below(aside_dir(install), f.path);
      make_parent(target);
      if (!f.had_old) {
        rename_patiently(staged, target, request.rename_patience, ec);
        if (ec) throw std::runtime_error(rename_failure(staged, target, ec));
        at_step();
        continue;
      }
      make_parent(aside);
      if (f.dropped) {
        rename_patiently(target, aside, request.rename_patience, ec);
        if (ec) throw std::runtime_error(rename_failure(target, aside, ec));
        at_step();
        continue;
      }
      // Where the system allows it the old file keeps a second name aside and the new one
      // replaces it in one rename: the file is never missing.
      bool linked = false;
      if (request.second_names) {
        fs::create_hard_link(target, aside, ec);
        linked = !ec;
      }
      if (linked) {
        at_step();
        rename_over(staged, target, ec);
        if (ec) throw std::runtime_error(rename_failure(staged, target, ec));
        at_step();
        continue;
      }
      // Otherwise it is renamed aside and the new one in right after. The new one is held first and every wait comes before the old one moves, so the
      // name is missing only between two renames that nothing can refuse or delay.
      HeldForRename held(staged, request.rename_patience, ec);
      if (ec) throw std::runtime_error(rename_failure(staged, target, ec));
      rename_patiently(target, aside, request.rename_patience, ec);
      if (ec) throw std::runtime_error(rename_failure(target, aside, ec));
      at_step();
      held.rename_to(target, ec);
      if (ec) throw std::runtime_error(rename_failure(staged, target, ec));
      at_step();
    }

    journal->phase = "started";
    write_journal(install, *journal);
    at_step();
    // A stop up to here undoes the swap before anything runs from it; once the new program
    // runs, the update goes on to its end whatever is asked: never both.
    if (stop.stop_requested()) throw Stopped();
    status.status("Starting the new patcher" + ELLIPSIS, "version " + list.version);
    if (!request.start || !request.start(install / request.program, request.program_args))
      throw std::runtime_error("The new patcher could not be started.");
    program_started = true;
    at_step();

    const auto until = std::chrono::steady_clock::now() + request.confirm_within;
    for (;;) {
      const auto said = read_small_file(confirmed_file(install));
      if (said && trim(*said) == std::string_view(list.version)) break;
      if (std::chrono::steady_clock::now() >= until)
        // Whole seconds, rounded up: a wait under a second is not "0 s".
        throw std::runtime_error("The new patcher did not start within " +
                                 std::to_string((request.confirm_within.count() + 999) / 1000) + " s.");
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(100ms, until - std::chrono::steady_clock::now()));
    }
    journal->phase = "confirmed";
    write_journal(install, *journal);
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
    } else if (is_plain_folder(update_dir(install))) {
      remove_tree(staged_dir(install));
      std::error_code ec;
      fs::remove(update_dir(install), ec);  // when empty
    }
    return out;
  }
}

}  // namespace gf
