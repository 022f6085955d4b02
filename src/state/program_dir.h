#pragma once
#include <filesystem>
#include <optional>

namespace gf {

// The folder holding the running program's executable (platform call; no Qt needed).
std::optional<std::filesystem::path> program_dir();

// The running program's executable itself.
std::optional<std::filesystem::path> program_file();

// The user's home directory, from the platform's usual variables.
std::filesystem::path home_dir();

}  // namespace gf
