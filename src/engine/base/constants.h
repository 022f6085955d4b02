#pragma once
#include <cstddef>

#include "build_config.h"

namespace gf {

// The game's main executable, relative to the game folder.
inline constexpr const char* GAME_EXE_REL = "gh.exe";

// Block size for hashing and downloading: memory per file stays at one block.
inline constexpr std::size_t CHUNK = 1024 * 1024;

// The lock files a patcher holds in the folder it changes (state/run_lock.h): a game
// folder's runs, and the updates of the patcher's installation. Never-touched names.
inline constexpr const char* RUN_LOCK_FILE = "patcher.lock";
inline constexpr const char* UPDATE_LOCK_FILE = "patcher-install.lock";

inline constexpr const char* USER_AGENT = "GlenFallowPatcher/1.0";

#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif

}  // namespace gf
