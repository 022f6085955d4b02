#pragma once
#include <filesystem>

#include "engine/run/command_runner.h"
#include "engine/base/constants.h"
#include "engine/run/status_sink.h"

namespace gf {

struct KillOptions {
  bool windows = ON_WINDOWS;  // the game only runs on Windows; elsewhere there is nothing to close
  int timeout_ms = 10000;     // each taskkill
  int pause_ms = 500;         // afterwards, so the system releases the closed game's files
};

// Closes running game processes through taskkill before a run replaces their files.
// Statuses for what it closed; a taskkill that can't start or hangs is a diagnostic line.
// Never throws.
void kill_running_game(CommandRunner& runner, StatusSink& sink, const KillOptions& options = {});

// Removes leftovers of earlier releases from `target`: the patcher's executables from its
// earlier name and a stray nested "Glenfallow" folder. Each removal failure is a diagnostic
// line; only a nested-folder test that fails for another reason than absence throws.
void cleanup_old_files(const std::filesystem::path& target, StatusSink& sink);

}  // namespace gf
