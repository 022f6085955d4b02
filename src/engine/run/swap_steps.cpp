#include "engine/run/swap_steps.h"

#include <stdexcept>

#include "engine/base/errors.h"
#include "engine/base/held_rename.h"
#include "engine/base/patient_rename.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/dest_folder.h"
#include "engine/files/move_in.h"

namespace gf::swap {

// The update folder's parts.
fs::path update_dir(const fs::path& install) { return install / fs::path(std::string(UPDATE_FOLDER)); }
fs::path journal_file(const fs::path& install) { return update_dir(install) / "swap.json"; }
fs::path confirmed_file(const fs::path& install) { return update_dir(install) / "confirmed"; }
fs::path staged_dir(const fs::path& install) { return update_dir(install) / "staged"; }
fs::path aside_dir(const fs::path& install) { return update_dir(install) / "aside"; }

fs::path below(const fs::path& folder, const std::string& rel) { return folder / path_from_utf8(rel); }

// The same parts relative to the installation, for the steps taken through its handle.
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
bool present(const FolderHandle& home, const fs::path& rel, bool link_holds_nothing) {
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
                   unsigned mode, std::chrono::milliseconds patience, const std::function<void()>& clear) {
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

}  // namespace gf::swap
