#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace gf {

// The executable file `program` names: an absolute path as it is, a bare name searched in
// the absolute entries of PATH in order. Never the working directory, which may be a folder
// the player downloaded things into: a bare name isn't looked up there, a relative path is
// refused, and empty or relative PATH entries (which would mean it) are skipped.
// On Windows a name is tried with the .exe and .com extensions PATHEXT lists unless it
// already has one of them. Nothing when there is no such file.
std::optional<std::filesystem::path> find_program(const std::string& program);

}  // namespace gf
