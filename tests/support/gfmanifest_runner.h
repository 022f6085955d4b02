#pragma once
#include <string>
#include <vector>

namespace gf::test {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the built gfmanifest (from GF_BIN_DIR, else beside the test binary) with `args`,
// capturing both output streams.
ToolRun gfmanifest(const std::vector<std::string>& args);

}  // namespace gf::test
