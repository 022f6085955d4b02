#pragma once
#include <optional>
#include <string>
#include <vector>

namespace gf {

// True on Windows builds. Tests may force either answer to exercise the other path.
bool is_windows();
void force_windows_for_tests(std::optional<bool> forced);

struct CommandResult {
  bool started = false;    // the program could be found and started
  int exit_code = -1;      // meaningful when it started and ran to its end
  bool timed_out = false;  // ran past the limit and was stopped
  std::string error;       // why it didn't start or was stopped
};

// Runs `program` (looked up on PATH) with `args`, discards its output and waits at most
// `timeout_ms`; past that the process is killed. Never throws.
CommandResult run_command(const std::string& program, const std::vector<std::string>& args,
                          int timeout_ms);

void pause_ms(int ms);

}  // namespace gf
