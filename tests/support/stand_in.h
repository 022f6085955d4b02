#pragma once
#include <filesystem>
#include <string>

namespace gf::test {

// ".exe" on Windows, where programs are found by that suffix; nothing elsewhere.
extern const char* const EXE_SUFFIX;

// Copies the stand-in program (tests/support/stand_in.cpp) to `target`, executable, with
// `plan` as what it does when started. Returns `target`.
std::filesystem::path install_stand_in(const std::filesystem::path& target, const std::string& plan);

}  // namespace gf::test
