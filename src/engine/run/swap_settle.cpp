// Whatever program of the installation starts next settles what an update left: a swap
// confirmed is finished, one cut short is undone.

#include "engine/run/swap_settle.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/base/file_io.h"
#include "engine/base/os_files.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/run/patcher_update.h"
#include "engine/run/swap_steps.h"

namespace gf {

namespace swap {

using namespace std::chrono_literals;

namespace {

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

}  // namespace

// Every step goes through the installation's handle, as the swap's do.
void roll_back(const fs::path& install, Journal journal, std::chrono::milliseconds patience,
               bool second_names, const std::function<void()>& at_step) {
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

}  // namespace swap

using namespace swap;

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

}  // namespace gf
