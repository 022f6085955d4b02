#pragma once
// The paths build refuses to list and verify reports as problems: both commands judge a
// path by the same rules.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace gf::tool {

// The longest path a release may list. Windows' classic limit is 259 characters for the
// whole path, and the patcher writes "{game folder}\{path}.part": 160 leaves 94 for a game
// folder as deep as "C:\Users\{name}\AppData\Local\Games\GlenFallow Online\".
inline constexpr std::size_t MAX_RELEASE_PATH_LENGTH = 160;

// Why a path is too long for the players' Windows, or none.
std::optional<std::string> length_problem(const std::string& path);

// Why a path is a ".part" name (in any letter case): the patcher's unfinished downloads.
std::optional<std::string> part_problem(const std::string& path);

// Why text can't stand in a URL as it is: build's --base-url, which the patcher puts into
// file URLs unescaped (unlike the paths below it, which it percent-encodes).
std::optional<std::string> url_problem(const std::string& text);

// Why a file's name can't be listed whatever the URL: not UTF-8, a control character
// (which the patcher refuses), a backslash (which it reads as a folder separator) or a
// character no Windows file name holds ("<>:\"|?*"). Spaces, "#", "%" and letters outside
// ASCII are fine.
std::optional<std::string> name_problem(const std::string& path);

// Why the patcher would never write this path into a game folder.
std::optional<std::string> delivery_problem(const std::string& path);

// Why the patcher's own release list may not name this path: it leaves the folder, Windows
// reads it as another name, or it lies in the folder where the patcher stages its updates
// (which the update would overwrite while using it). The patcher's files and the player's
// locations are what such a list is for, so they are no problem here.
std::optional<std::string> patcher_file_problem(const std::string& path);

// Why a manifest path could never be written as a file of its own on Windows: it leaves the
// game folder or Windows reads it as another name. The player's locations don't count here.
std::optional<std::string> windows_name_problem(const std::string& path);

// One line per path of `paths` (in their order) that would share a file with an earlier
// one on Windows: the same file after the path rules' cleaning ("x//a", "x/./a", "x\\a")
// in any letter case, the ".part" file the patcher downloads another into, or a file where
// another needs a folder. Paths that name no file of the game folder are left to
// windows_name_problem.
std::vector<std::string> collision_problems(const std::vector<std::string>& paths);

// A path as one printable line: control characters escaped.
std::string shown(const std::string& path);

}  // namespace gf::tool
