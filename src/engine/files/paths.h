#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/constants.h"

namespace gf {

// Locations that belong to the player or to the patcher itself; prefixes, matched without
// regard to ASCII case.
inline constexpr std::array<std::string_view, 18> PROTECTED_PATTERNS = {
    "userOptions/",  "UserOptions/",          "Macros/",
    "macros/",       "Logs/",                 "logs/",
    "Saves/",        "saves/",                "Config/ArcanePref.cfg",
    "Config/ArcaneLanguage.cfg",              "settingsV5.cfg",
    "DoubleFusion/User.var",                  "DoubleFusion/cache/",
    "GlenFallowPatcher.exe",                  "patcher-update/",
    "patcher-preload/",                       RUN_LOCK_FILE,
    UPDATE_LOCK_FILE,
};

// The folder of the installation where the patcher stages an update of itself and keeps
// what it set aside until the new program runs. A game folder that holds the patcher holds
// it too, so the game's lists never touch it, and the patcher's own list may not name it.
inline constexpr std::string_view UPDATE_FOLDER = "patcher-update";

// The rest of the patcher's Windows installation, as scripts/windows-release ships it (and
// gfmanifest.exe, which publishers keep beside it): players install it into the game folder,
// where a manifest naming one of these must not replace a DLL the running patcher has loaded.
// Whole paths, not prefixes, so a game's other DLLs stay up to date; matched without regard
// to ASCII case. scripts/windows-release refuses to ship a file missing from this list, and
// its installer's uninstaller removes the listed files it shipped and nothing else.
inline constexpr std::array<std::string_view, 11> INSTALLATION_FILES = {
    "gfpatcher-cli.exe", "gfmanifest.exe",     "Qt6Core.dll",         "Qt6Gui.dll",
    "Qt6Widgets.dll",    "libstdc++-6.dll",    "libgcc_s_seh-1.dll",  "libwinpthread-1.dll",
    "platforms/qwindows.dll",                  "data/gf_bg.png",      "GlenFallowPatcher-Uninstall.exe",
};

// One of the installation's files, spelled in any letter case or slash form.
bool is_installation_file(std::string_view rel_path);

// A player's location (PROTECTED_PATTERNS) or one of the patcher's own files.
bool is_protected(std::string_view rel_path);

// The components of a manifest path after "\" -> "/" and dropping empty and "."
// components; none when the path would leave the game folder.
std::optional<std::vector<std::string>> path_components(std::string_view rel_path);

// Components joined with "/": the cleaned form of a path, as the never-touched rules read it.
std::string joined(const std::vector<std::string>& parts);

// A path whose file Windows would reach under another name: a component ending in "." or
// " ", a device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with or without an extension),
// a "~" followed by a digit (a possible short name), or a NUL byte. Judged on every
// system, so the publisher's tool and every build follow the same rules.
bool is_windows_alias(std::string_view rel_path);

// Protected, leaving the game folder, or a Windows alias: the patcher skips such an entry
// entirely.
bool is_never_touched(std::string_view rel_path);

// The game folder joined with the path's components. Only for paths that aren't never-touched.
std::filesystem::path local_file(const std::filesystem::path& game_folder, std::string_view rel_path);

}  // namespace gf
