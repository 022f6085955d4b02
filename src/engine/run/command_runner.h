#pragma once
#include <string>
#include <vector>

namespace gf {

struct CommandResult {
  bool started = false;    // the program could be found and started
  int exit_code = -1;      // meaningful when it started and ran to its end
  bool timed_out = false;  // ran past the limit and was stopped
  std::string error;       // why it didn't start or was stopped
};

// Runs outside programs for the engine. The engine knows nothing of how processes are
// started on a system; the window and the console patcher hand it an implementation.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` (looked up on PATH) with `args`, discards its output and waits at most
  // `timeout_ms`; past that the process is killed. Never throws.
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args,
                            int timeout_ms) = 0;
};

}  // namespace gf
