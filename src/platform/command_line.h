#pragma once
#include <string>
#include <vector>

namespace gf {

// The command line that makes a Windows program see exactly `args` after its own name:
// programs split it back by the C runtime's rules (the same as CommandLineToArgvW). The
// program's path goes in quotes; an argument that is empty or holds a space, tab, newline
// or quote goes in quotes, with each quote escaped and the backslashes before a quote (or
// before the closing one) doubled; other backslashes stay as they are. UTF-8 in and out.
// Throws std::invalid_argument for a program path holding a quote, which no file can have
// and which would shift every argument after it.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace gf
