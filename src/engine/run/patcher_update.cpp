#include "engine/run/patcher_update.h"

#include <algorithm>
#include <map>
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
#include "engine/base/inbound_file.h"
#include "engine/base/os_files.h"
#include "engine/base/patient_rename.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/digest.h"
#include "engine/files/dest_folder.h"
#include "engine/files/disk_space.h"
#include "engine/files/move_in.h"
#include "engine/files/paths.h"
#include "engine/files/transfer_plan.h"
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

fs::path below(const fs::path& folder, const std::string& rel) { return folder / path_from_utf8(rel); }

// The same parts relative to the installation, for the steps taken through its handle.
const fs::path UPDATE_REL = fs::path(std::string(UPDATE_FOLDER));
fs::path target_rel(const std::string& rel) { return path_from_utf8(rel); }
fs::path staged_rel(const std::string& rel) { return UPDATE_REL / "staged" / path_from_utf8(rel); }
fs::path aside_rel(const std::string& rel) { return UPDATE_REL / "aside" / path_from_utf8(rel); }
fs::path undone_rel(const std::string& rel) { return UPDATE_REL / "undone" / path_from_utf8(rel); }

// The installation folder, held for the swap: every rename and removal of the update goes
// through it.
FolderHandle open_installation(const fs::path& install) {
  std::error_code ec;
  FolderHandle home = FolderHandle::open(install, ec);
  if (ec) throw std::runtime_error("Could not open the folder " + path_to_utf8(install) + ": " + ec.message());
  return home;
}

// An entry below the installation: its folder entered from the installation one name at a
// time without following a link, afresh for each step, so that a folder swapped for a link
// since the last step fails this one instead of taking a file outside.
struct Spot {
  FolderHandle folder;
  fs::path name;
};

Spot spot(const FolderHandle& home, const fs::path& rel, bool create, std::error_code& ec) {
  return {home.open_below(rel.parent_path(), create, ec), rel.filename()};
}

bool is_link_failure(const std::error_code& ec) {
  return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory;
}

std::string reason(const std::error_code& ec) {
  return is_link_failure(ec) ? "a folder on the way is now a link or no folder, and is not followed" : ec.message();
}

std::string step_failure(const FolderHandle& home, const fs::path& from, const fs::path& to,
                         const std::error_code& ec) {
  return "Could not rename " + path_to_utf8((home.path() / from).make_preferred()) + " to " +
         path_to_utf8((home.path() / to).make_preferred()) + ": " + reason(ec);
}

// Whether anything stands at `rel`, judged without following it. A folder on the way that
// is missing holds nothing; one that became a link is not looked into: that throws, or
// counts as holding nothing of ours when `link_holds_nothing`.
bool present(const FolderHandle& home, const fs::path& rel, bool link_holds_nothing = false) {
  std::error_code ec;
  const Spot at = spot(home, rel, false, ec);
  if (!ec) {
    const EntryInfo info = at.folder.look(at.name, ec);
    if (!ec) return info.kind != EntryKind::Absent;
  }
  if (is_link_failure(ec) && !link_holds_nothing)
    throw std::runtime_error("Could not look at " + path_to_utf8((home.path() / rel).make_preferred()) + ": " +
                             reason(ec));
  return false;
}

// Renames `from` over `to`, both below the installation, trying again while something holds
// the file; the folders on `to`'s way are made. Throws naming both.
void move_within(const FolderHandle& home, const fs::path& from, const fs::path& to,
                 std::chrono::milliseconds patience) {
  std::error_code ec;
  const Spot a = spot(home, from, false, ec);
  Spot b;
  if (!ec) b = spot(home, to, true, ec);
  if (!ec) retry_patiently([&](std::error_code& e) { a.folder.rename(a.name, b.folder, b.name, e); }, patience, ec);
  if (ec) throw std::runtime_error(step_failure(home, from, to, ec));
}

// A second name `to` for the file `from`; false where the system gives none.
bool second_name(const FolderHandle& home, const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const Spot a = spot(home, from, false, ec);
  Spot b;
  if (!ec) b = spot(home, to, true, ec);
  if (!ec) a.folder.link(a.name, b.folder, b.name, ec);
  return !ec;
}

// Moves `from` to `to`, where nothing stands, once `to`'s old file has moved out of the way
// by `clear`: the file to move is held first, so every wait comes before anything moves and
// the name is missing only between two renames that nothing can refuse or delay.
void held_move(const FolderHandle& home, const fs::path& from, const fs::path& to, std::chrono::milliseconds patience,
               const std::function<void()>& clear) {
  std::error_code ec;
  const Spot a = spot(home, from, false, ec);
  if (ec) throw std::runtime_error(step_failure(home, from, to, ec));
  HeldForRename held(a.folder, a.name, patience, ec);
  if (ec) throw std::runtime_error(step_failure(home, from, to, ec));
  clear();
  const Spot b = spot(home, to, true, ec);
  if (!ec) held.rename_to(b.folder, b.name, ec);
  if (ec) throw std::runtime_error(step_failure(home, from, to, ec));
}

// A staged file moved into its place through move_in: held by one handle, checked once more
// against the list (it lay in the update folder since it was fetched, while the swap may
// have waited for a game to end), and renamed only while its name still holds it. `clear`
// runs once the file is checked and held, before its rename (the old file moves aside there).
void verified_move(const FolderHandle& home, const fs::path& from, const fs::path& to, const ManifestEntry& entry,
                   unsigned mode, std::chrono::milliseconds patience, const std::function<void()>& clear = {}) {
  std::error_code ec;
  const Spot a = spot(home, from, false, ec);
  if (ec) throw std::runtime_error(step_failure(home, from, to, ec));
  try {
    const DestFolder place = open_dest_folder(home.path(), home.path() / to);
    MoveInOptions how;
    how.patience = patience;
    how.checked = clear;
    how.mode = mode;
    move_in(a.folder, a.name, place, to.filename(), {entry.size(), lower(entry.sha256()), {}}, how);
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error("Could not rename " + path_to_utf8((home.path() / from).make_preferred()) + " to " +
                             path_to_utf8((home.path() / to).make_preferred()) + ": " + e.what());
  }
}

// The update folder's entries `names` removed through a handle on it (never followed), and
// the folder itself when `folder_too` and it is empty. Nothing when it is gone or a link.
// False when something stayed.
bool clear_update(const FolderHandle& home, std::initializer_list<const char*> names, bool folder_too) {
  std::error_code ec;
  bool cleared = true;
  {
    const FolderHandle update = home.open_below(UPDATE_REL, false, ec);
    if (ec) return true;
    for (const char* name : names) {
      update.remove_tree(name, ec);
      cleared = cleared && !ec;
    }
  }  // closed first: Windows removes no folder that is held open
  if (folder_too) home.remove(UPDATE_REL, ec);
  return cleared;
}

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

void write_journal(const FolderHandle& home, const Journal& j) {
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
  std::error_code ec;
  const FolderHandle update = home.open_below(UPDATE_REL, false, ec);
  if (ec)
    throw std::runtime_error("Could not write " + path_to_utf8(home.path() / UPDATE_REL / "swap.json") + ": " +
                             reason(ec));
  replace_file_contents(update, "swap.json", doc.dump(1) + "\n");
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

// Puts back what the journal's swap set aside, the last file first, and removes the files
// it added. Each step can be repeated: a kill here leaves a journal that undoes the rest.
// `at_step` is called after each rename, as the swap's are. Every step goes through the
// installation's handle, as the swap's do.
void roll_back(const fs::path& install, Journal journal, std::chrono::milliseconds patience,
               bool second_names = !ON_WINDOWS, const std::function<void()>& at_step = [] {}) {
  const FolderHandle home = open_installation(install);
  if (journal.phase != "rolling back") {
    journal.phase = "rolling back";
    write_journal(home, journal);
    at_step();
  }
  std::vector<SwapFile> files = journal.files;
  if (files.empty()) {
    // No list to go by: whatever lies aside was an installation file.
    std::vector<std::string> aside;
    if (is_plain_folder(aside_dir(install))) list_files(aside_dir(install), "", aside);
    for (std::string& rel : aside) files.push_back({std::move(rel), true});
  }
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const fs::path target = target_rel(it->path);
    const fs::path aside = aside_rel(it->path);
    if (it->had_old || it->dropped) {
      if (!present(home, aside)) continue;  // never set aside, or put back already
      if (!present(home, target) || second_names) {
        // The old file takes its name back in one rename: the name is never missing.
        move_within(home, aside, target, patience);
        at_step();
        continue;
      }
      // A new program still running holds the new file, and Windows renames a running
      // program but doesn't replace it: the new file goes out of the way, and the old one
      // in right after.
      held_move(home, aside, target, patience, [&] {
        move_within(home, target, undone_rel(it->path), patience);
        at_step();
      });
      at_step();
    } else if (present(home, target, true) && !present(home, staged_rel(it->path))) {
      // Added by the swap (its staged copy is gone, so this is it). Never through a link:
      // the swap puts nothing there.
      move_within(home, target, undone_rel(it->path), patience);
      at_step();
    }
  }
  std::error_code ec;
  if (const FolderHandle update = home.open_below(UPDATE_REL, false, ec); !ec) {
    update.remove("swap.json", ec);
    update.remove("confirmed", ec);
  }
  clear_update(home, {"staged", "aside", "undone"}, true);
}

// The swap is over: what was set aside goes. The journal stays until it has all gone (the
// old program may still hold its files for a moment after it ended).
void finish(const fs::path& install, std::chrono::milliseconds patience) {
  const FolderHandle home = open_installation(install);
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const bool gone = clear_update(home, {"aside", "undone"}, false);
    if (gone || std::chrono::steady_clock::now() >= until) {
      clear_update(home, {"staged"}, false);
      if (!gone) return;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  clear_update(home, {"swap.json", "confirmed"}, true);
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
    std::error_code ec;
    const FolderHandle update = open_installation(install).open_below(UPDATE_REL, false, ec);
    if (ec) return false;
    replace_file_contents(update, "confirmed", running_version);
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
    clear_update(open_installation(install), {"staged", "aside", "undone", "confirmed"}, true);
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
    clear_update(home, {"staged"}, false);
    // Each file from the base that served the list, then from the mirrors after it, staged
    // through folders entered from the installation without following a link.
    std::vector<PlannedFile> files;
    for (std::size_t i = 0; i < fetch.size(); ++i)
      files.push_back({fetch[i], below(staged_dir(install), swap[i].path)});
    const TransferList transfers =
        build_transfers(list_bases(source.server_base, accepted, list.base_url, accepted.server_base), install, files,
                        false, true);
    StagingView view(status, text, total);
    const TransferOptions options =
        transfer_options(4, {request.timeout * 2, 60, 1024, request.tls}, request.retry, 0);
    if (const auto failure = download_files(transfers.transfers, view, options, stop)) std::rethrow_exception(failure->error);

    std::map<std::string, ManifestEntry> listed;  // each staged file's entry, by its path
    for (std::size_t i = 0; i < fetch.size(); ++i) listed.emplace(swap[i].path, fetch[i]);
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
    // A new file takes the mode of the one it replaces, so a program stays runnable; one new
    // to the installation the user's usual mode (runnable when it is the program to start).
    // Given as it goes in: until then a staged file stays its owner's alone.
    std::map<std::string, unsigned> modes;
    for (const SwapFile& f : swap) {
      if (f.dropped) continue;
      unsigned mode = default_file_mode();
      if (f.had_old) {
        const Spot target = spot(home, target_rel(f.path), false, ec);
        const EntryInfo old = ec ? EntryInfo{} : target.folder.look(target.name, ec);
        if (!ec && old.kind == EntryKind::File && old.mode != 0) mode = old.mode;
      } else if (iequals(f.path, program)) {
        mode |= 0111;
      }
      modes[f.path] = mode;
    }
    clear_update(home, {"aside", "undone", "confirmed"}, false);
    // Kept for the roll back only once it is on disk: until then nothing was moved.
    const Journal started{request.running_version, list.version, program, "swapping", swap};
    write_journal(home, started);
    journal = started;
    at_step();

    const auto entry_of = [&](const SwapFile& f) -> const ManifestEntry& { return listed.at(f.path); };
    // Each rename is a step: a kill between any two leaves what the journal can undo. Each
    // goes through the installation's handle, its folders entered afresh without following
    // a link: one swapped for a link mid-swap fails the step, and the swap is undone.
    for (const SwapFile& f : swap) {
      const fs::path target = target_rel(f.path);
      const fs::path staged = staged_rel(f.path);
      const fs::path aside = aside_rel(f.path);
      if (!f.had_old || f.dropped) {
        if (f.dropped)
          move_within(home, target, aside, request.rename_patience);
        else
          verified_move(home, staged, target, entry_of(f), modes.at(f.path), request.rename_patience);
        at_step();
        continue;
      }
      // Where the system allows it the old file keeps a second name aside and the new one
      // replaces it in one rename: the file is never missing.
      if (request.second_names && second_name(home, target, aside)) {
        at_step();
        verified_move(home, staged, target, entry_of(f), modes.at(f.path), request.rename_patience);
        at_step();
        continue;
      }
      // Otherwise it is renamed aside and the new one in right after.
      verified_move(home, staged, target, entry_of(f), modes.at(f.path), request.rename_patience, [&] {
        move_within(home, target, aside, request.rename_patience);
        at_step();
      });
      at_step();
    }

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
