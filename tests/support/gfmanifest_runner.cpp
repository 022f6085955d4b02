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

fs::path tool() {
  if (const char* bin = std::getenv("GF_BIN_DIR"); bin && *bin) return fs::path(bin) / "gfmanifest";
  return gf::program_dir().value_or(fs::path()) / "gfmanifest";
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

ToolRun gfmanifest(const std::vector<std::string>& args) {
  TempDir io;
  std::string cmd = quoted(tool().string());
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

}  // namespace gf::test
