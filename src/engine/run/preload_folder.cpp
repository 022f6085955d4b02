/*
 * Keeps the files of a coming release in one subfolder of the game folder until they can be
 * renamed into the game. While they are gathered, open_preload_folder hands out the handle and
 * prune_preload deletes what is not in a set of names, which has to be built with name_key under
 * the same fold_case. Later apply_preload moves the copies that pass into place and returns the
 * other entries for download, and clear_preload deletes the folder. The disk is the only state
 * these calls share.
 */
#include "engine/run/preload_folder.h"

#include <stdexcept>
#include <system_error>

#include "engine/base/constants.h"
#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/dest_folder.h"
#include "engine/files/move_in.h"
#include "engine/files/paths.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

const fs::path PRELOAD_NAME = fs::path(std::string(PRELOAD_FOLDER));

// Walks depth first, with `prefix` as the "/"-ended path so far. Subfolders are entered without
// being tested against `wanted`, so one that ends up empty stays. An entry that can't be looked at
// is left alone.
void prune_below(const FolderHandle& folder, const std::string& prefix, const std::set<std::string>& wanted,
                 bool fold_case) {
  std::error_code ec;
  for (const fs::path& name : folder.names(ec)) {
    const std::string rel = prefix + path_to_utf8(name);
    const EntryInfo info = folder.look(name, ec);
    if (ec) continue;
    if (info.kind == EntryKind::Folder) {
      const FolderHandle sub = folder.open_below(name, false, ec);
      if (!ec) {
        prune_below(sub, rel + "/", wanted, fold_case);
        continue;
      }
      // Swapped for something else since the look: removed as whatever it is now.
    }
    std::string file = rel;
    // A partial download lives as long as its file is wanted: "data/a.pak.part" (15 characters) is
    // looked up as "data/a.pak" (10). The size test keeps a bare ".part" from becoming an empty
    // name.
    if (file.size() > 5 && file.ends_with(".part")) file.resize(file.size() - 5);
    if (info.kind == EntryKind::File && wanted.contains(name_key(file, fold_case))) continue;
    folder.remove_tree(name, ec);
  }
}

}  // namespace

fs::path preload_folder(const fs::path& game_folder) { return game_folder / PRELOAD_NAME; }

std::string name_key(std::string_view rel, bool fold_case) {
  const auto parts = path_components(rel);
  std::string name = parts ? joined(*parts) : std::string(rel);
  return fold_case ? lower(name) : name;
}

FolderHandle open_preload_folder(const FolderHandle& game) {
  std::error_code ec;
  const EntryInfo there = game.look(PRELOAD_NAME, ec);
  // Another user's folder (made first in a folder others may write) is theirs to change at
  // any moment: not a place to keep files in.
  if (!ec && there.kind != EntryKind::Absent && !(there.kind == EntryKind::Folder && there.owned))
    game.remove_tree(PRELOAD_NAME, ec);
  FolderHandle folder;
  if (!ec) folder = game.open_below(PRELOAD_NAME, true, ec);
  if (!ec) {
    // The name is looked at again because the folder may have been made or replaced since the
    // first look; one of another user's is now refused, not removed.
    const EntryInfo now = game.look(PRELOAD_NAME, ec);
    if (!ec && !now.owned) ec = std::make_error_code(std::errc::permission_denied);
  }
  if (ec) throw folder_failure(preload_folder(game.path()), ec);
  return folder;
}

void prune_preload(const FolderHandle& preload, const std::set<std::string>& wanted, bool fold_case) {
  prune_below(preload, "", wanted, fold_case);
}

// Compares sizes only and stops at the first match, so a damaged copy of the right size also
// counts. A folder that can't be opened just means no.
bool preload_holds_any(const fs::path& game_folder, const std::vector<ManifestEntry>& entries) {
  std::error_code ec;
  const FolderHandle game = FolderHandle::open(game_folder, ec);
  if (ec) return false;
  const FolderHandle preload = game.open_below(PRELOAD_NAME, false, ec);
  if (ec) return false;
  for (const ManifestEntry& e : entries) {
    const auto parts = path_components(e.path());
    if (!parts || parts->empty()) continue;
    const fs::path rel = path_from_utf8(joined(*parts));
    const FolderHandle folder = preload.open_below(rel.parent_path(), false, ec);
    if (ec) continue;
    const EntryInfo info = folder.look(rel.filename(), ec);
    if (!ec && info.kind == EntryKind::File && info.size == e.size()) return true;
  }
  return false;
}

PreloadApplied apply_preload(const fs::path& game_folder, const std::vector<CheckedDestination>& to_download,
                             const std::function<void(const std::string&)>& before_move, std::stop_token stop) {
  PreloadApplied applied;
  std::error_code ec;
  const FolderHandle game = FolderHandle::open(game_folder, ec);
  FolderHandle preload;
  if (!ec) preload = game.open_below(PRELOAD_NAME, false, ec);  // a link there is not entered
  // When either folder can't be opened, `preload` isn't open and each entry falls through to
  // still_to_fetch: having nothing pre-loaded is no error.
  for (const CheckedDestination& d : to_download) {
    if (stop.stop_requested()) throw Stopped();
    const std::string rel = d.entry.path();
    bool taken = false;
    const auto parts = path_components(rel);
    if (preload.is_open() && parts && !parts->empty()) {
      const fs::path copy = path_from_utf8(joined(*parts));
      // Each folder of the copy's way entered without following a link.
      const FolderHandle from = preload.open_below(copy.parent_path(), false, ec);
      if (!ec && from.look(copy.filename(), ec).kind != EntryKind::Absent && !ec) {
        // Where the run resolved it, never the path joined again.
        const fs::path dest = local_file(game_folder, d.place);
        // Opened outside the try below: what it throws ends the whole call, not just this file.
        const DestFolder to = open_dest_folder(game_folder, dest);
        MoveInOptions how;
        how.stop = stop;
        if (before_move) how.checked = [&] { before_move(rel); };
        FileStamp before;
        std::error_code unstamped;
        // Stamped before the rename so the file at its new name can be matched with it afterwards.
        // The separate error code lets the move go ahead without a stamp; the file then counts in
        // `files` but isn't listed in `installed`.
        const bool stamped = stamp_entry(from, copy.filename(), before, unstamped);
        try {
          move_in(from, copy.filename(), to, dest.filename(), {d.entry.size(), lower(d.entry.sha256()), {}}, how);
          taken = true;
          if (FileStamp placed; stamped && stamp_renamed(to.folder, dest.filename(), before, placed))
            applied.installed.emplace_back(rel, placed);
        } catch (const MoveInRefused&) {
          // Removed: fetched with the rest.
        } catch (const Stopped&) {
          // A stop has to end the whole call; the handler below is for failures that may cost only
          // this one copy.
          throw;
        } catch (const std::exception&) {
          // The folder moved under us: the run fails as a transfer to it would.
          require_in_place(to);
        }
      }
    }
    if (taken) {
      ++applied.files;
      applied.bytes += d.entry.size();
    } else {
      applied.still_to_fetch.push_back(d.entry);
    }
  }
  return applied;
}

void clear_preload(const fs::path& game_folder) {
  std::error_code ec;
  const FolderHandle game = FolderHandle::open(game_folder, ec);
  if (!ec) game.remove_tree(PRELOAD_NAME, ec);
}

}  // namespace gf
