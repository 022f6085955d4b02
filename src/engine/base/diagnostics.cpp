/*
 * Sends the text and its newline to standard error in one write.
 */
#include "engine/base/diagnostics.h"

#include <cstdio>

namespace gf {

void diagnostic(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace gf
