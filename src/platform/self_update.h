#pragma once
// The patcher's update of itself as the window and the console patcher run it: the
// installation is the running program's folder, one update at a time on this computer,
// the new program started with this one's arguments.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/run/patcher_update.h"

namespace gf {

// What the start of a program did about an earlier update, for its status line: empty
// when there was none.
struct StartSettled {
  bool confirmed = false;   // this program is the new one an update started
  SwapSettled settled = SwapSettled::Nothing;
  std::string message;      // a failure to settle, in the player's words
  // The installation's version once settled: this program's, or the one an undone update
  // put back (this program may be the new one, its files gone from under it).
  std::string version;
};

// At the start of a program, before anything else touches the installation: confirms to
// the update that started this program that it runs, then (once that update's program
// has ended and freed the installation, waiting up to `wait`) finishes or undoes what an
// earlier update left. `install` none: the running program's folder. A stop request ends
// the wait, leaving the rest to the next start.
StartSettled settle_at_start(const std::filesystem::path& settings, const std::string& running_version,
                             std::chrono::milliseconds wait = std::chrono::seconds(60),
                             std::optional<std::filesystem::path> install = std::nullopt,
                             std::stop_token stop = {});

// The request for updating the running program's installation from `server_base`, its
// serial kept beside `settings`, the new program started with `args`. None when the
// running program's own file can't be found.
std::optional<PatcherUpdateRequest> self_update_request(const std::filesystem::path& settings,
                                                        const std::string& server_base,
                                                        std::vector<std::string> args);

// update_patcher with the installation's update lock held; when another program holds it
// (a second copy of the patcher updating), it ends Failed at once and says so.
PatcherUpdateOutcome run_self_update(const PatcherUpdateRequest& request, const std::filesystem::path& settings,
                                     StatusSink& status, std::stop_token stop = {});

// True in a program an update started as the new one. Such a program confirms and settles
// but never starts an update of its own: if its update was undone before it could confirm,
// another one would only start the same chain again.
bool started_by_update();

inline constexpr const char* UPDATE_BUSY_MESSAGE = "Another copy of the patcher is updating it.";

}  // namespace gf
