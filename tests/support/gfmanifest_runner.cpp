#include "support/gfmanifest_runner.h"

#include <cstdlib>
#include <filesystem>

#include "state/program_dir.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace gf::test {

namespace {

namespace fs = std::filesystem;

fs::path tool(const std::string& name) {
  if (const char* bin = std::getenv("GF_BIN_DIR"); bin && *bin) return fs::path(bin) / name;
  return gf::program_dir().value_or(fs::path()) / name;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

ToolRun run_tool(const std::string& name, const std::vector<std::string>& args) {
  TempDir io;
  std::string cmd = quoted(tool(name).string());
  for (const std::string& a : args) cmd += " " + quoted(a);
  cmd += " >" + quoted((io / "out").string()) + " 2>" + quoted((io / "err").string());
  const int raw = std::system(cmd.c_str());
  ToolRun r;
#ifdef _WIN32
  r.status = raw;
#else
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
  r.out = read_file(io / "out");
  r.err = read_file(io / "err");
  return r;
}

ToolRun gfmanifest(const std::vector<std::string>& args) { return run_tool("gfmanifest", args); }

ToolRun gfpatcher_cli(const std::vector<std::string>& args) { return run_tool("gfpatcher-cli", args); }

}  // namespace gf::test
