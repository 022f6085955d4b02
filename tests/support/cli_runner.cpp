/*
 * Starts the command-line patcher as a child process with its own APPDATA and output files, then
 * collects its exit status and text. run_cli chains the steps: start_cli spawns, wait_for reaps,
 * and the two output files are read back once the child has ended. A caller of start_cli gets a
 * bare pid and must pass it to wait_for, or the ended child stays a zombie.
 */
#include "support/cli_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "state/program_dir.h"
#include "support/temp_dir.h"

extern char** environ;

namespace gf::test {

namespace fs = std::filesystem;

namespace {

fs::path cli() {
  if (const char* bin = std::getenv("GF_BIN_DIR"); bin && *bin) return fs::path(bin) / "gfpatcher-cli";
  return gf::program_dir().value_or(fs::path()) / "gfpatcher-cli";
}

}  // namespace

pid_t start_cli(const std::vector<std::string>& args, const fs::path& appdata, const fs::path& out,
                const fs::path& err, bool as_nobody) {
  std::vector<std::string> argv;
  // The program spawned is then setpriv, which runs the patcher named after "--".
  if (as_nobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  argv.push_back(cli().string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  // These pointers borrow argv's strings, so argv must not change from here until the spawn.
  c_argv.push_back(nullptr);

  std::vector<std::string> env;
  // An inherited APPDATA is dropped first, so the child sees a single value for it.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "APPDATA=", 8) != 0) env.emplace_back(*e);
  env.push_back("APPDATA=" + appdata.string());
  std::vector<char*> c_env;
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_for(pid_t pid) {
  int raw = 0;
  // A signal handled by the test interrupts the wait without the child having ended, so EINTR just
  // waits again.
  while (::waitpid(pid, &raw, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

CliRun run_cli(const std::vector<std::string>& args, const fs::path& appdata, bool as_nobody) {
  TempDir io;
  fs::permissions(io.path(), fs::perms::all);  // nobody writes its output here
  CliRun r;
  r.status = wait_for(start_cli(args, appdata, io / "out", io / "err", as_nobody));
  r.out = read_file(io / "out");
  r.err = read_file(io / "err");
  return r;
}

}  // namespace gf::test
