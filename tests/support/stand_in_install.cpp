/*
 * Puts a copy of a prebuilt helper program at a path the test chooses, with the test's plan text
 * in a file beside it.
 */
#include "support/stand_in.h"

#include <stdexcept>

#include "engine/base/utf8_path.h"
#include "state/program_dir.h"
#include "support/temp_dir.h"

namespace gf::test {

namespace fs = std::filesystem;

#ifdef _WIN32
const char* const EXE_SUFFIX = ".exe";
#else
const char* const EXE_SUFFIX = "";
#endif

fs::path install_stand_in(const fs::path& target, const std::string& plan) {
  // Built beside every test program.
  const fs::path source = gf::program_dir().value_or(fs::path()) / (std::string("gf_stand_in") + EXE_SUFFIX);
  // If the program folder is unknown, this is a bare file name, looked up in the working
  // directory.
  if (!fs::is_regular_file(source)) throw std::runtime_error("stand-in program missing: " + path_to_utf8(source));
  fs::create_directories(target.parent_path());
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::path plan_file = target;
  // Added to the whole name: "tool.exe" gets "tool.exe.plan".
  plan_file += ".plan";
  write_file(plan_file, plan);
  return target;
}

}  // namespace gf::test
