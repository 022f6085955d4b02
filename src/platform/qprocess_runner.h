#pragma once
#include "engine/command_runner.h"

namespace gf {

// Runs commands through QProcess: the program looked up on PATH only (never the working
// directory), output discarded, killed past its time limit.
class QProcessRunner : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    int timeout_ms) override;
};

}  // namespace gf
