#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace gf::test {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs one of the built programs (from GF_BIN_DIR, else beside the test binary; ".exe"
// added on Windows) with `args` (UTF-8), capturing both output streams; its standard
// input is the test's.
ToolRun run_tool(const std::string& name, const std::vector<std::string>& args);
// The built program's path, as run_tool finds it.
std::filesystem::path tool_path(const std::string& name);
// The program at `exe` itself, the same way.
ToolRun run_program(const std::filesystem::path& exe, const std::vector<std::string>& args);
ToolRun gfmanifest(const std::vector<std::string>& args);
ToolRun gfpatcher_cli(const std::vector<std::string>& args);

}  // namespace gf::test
