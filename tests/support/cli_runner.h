#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace gf::test {

// gfpatcher-cli (from GF_BIN_DIR, else beside the test binary) with `args`, its settings
// below `appdata` (APPDATA), standard output and error into `out` and `err`, started in
// the background. With `as_nobody` it runs as the unprivileged user nobody (setpriv).
pid_t start_cli(const std::vector<std::string>& args, const std::filesystem::path& appdata,
                const std::filesystem::path& out, const std::filesystem::path& err, bool as_nobody = false);

struct CliRun {
  int status = -1;  // exit status; -1 when it didn't exit normally
  std::string out, err;
};

// The same, waiting for it to end.
CliRun run_cli(const std::vector<std::string>& args, const std::filesystem::path& appdata, bool as_nobody = false);

// Waits for `pid`; its exit status, or -1 when a signal ended it.
int wait_for(pid_t pid);

}  // namespace gf::test
