#pragma once
// The gfmanifest commands. Each takes the arguments after its name, returns the exit
// status, and throws UsageError (exit 2, with a hint) or another exception (exit 2) for the
// dispatcher in gfmanifest.cpp to report.

#include <string>
#include <vector>

namespace gf::tool {

int run_build(const std::vector<std::string>& argv);
int run_keygen(const std::vector<std::string>& argv);
int run_sign(const std::vector<std::string>& argv);
int run_verify(const std::vector<std::string>& argv);
int run_lint(const std::vector<std::string>& argv);

}  // namespace gf::tool
