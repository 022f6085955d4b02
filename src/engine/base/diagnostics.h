#pragma once
#include <string>

namespace gf {

// One line on standard error, written in one piece and flushed, so lines from the UI
// thread and a worker never interleave. No time stamp, no level.
void diagnostic(const std::string& line);

}  // namespace gf
