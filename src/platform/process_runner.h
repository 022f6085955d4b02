#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "engine/run/command_runner.h"

namespace gf {

// How much of a program's output is kept; the rest is read and dropped, so that a chatty
// program never waits on a full pipe.
constexpr std::size_t OUTPUT_LIMIT = 64 * 1024;

// Runs programs with the system's own calls (posix_spawn, CreateProcessW): the program
// looked up on PATH only (find_program), standard input empty, standard output and error
// read through a pipe, the program killed past its time limit. It keeps no state between
// runs, so one runner serves any number of threads at once.
class ProcessRunner : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    int timeout_ms) override;

  // The same, keeping in `output` the first OUTPUT_LIMIT bytes the program wrote to its
  // standard output and error (one stream, in the order written).
  CommandResult run_keeping_output(const std::string& program, const std::vector<std::string>& args,
                                   int timeout_ms, std::string& output);
};

}  // namespace gf
