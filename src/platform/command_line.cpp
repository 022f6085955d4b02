#include "platform/command_line.h"

#include <stdexcept>

namespace gf {

namespace {

void append_argument(std::string& line, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n backslashes read back as n; one more makes the quote a character.
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // Before the closing quote they must not escape it.
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::string& program, const std::vector<std::string>& args) {
  // The program's name is read up to the next quote, backslashes and all.
  if (program.find('"') != std::string::npos) throw std::invalid_argument("a program path with a quote in it");
  std::string line = "\"" + program + "\"";
  for (const auto& arg : args) {
    line += ' ';
    append_argument(line, arg);
  }
  return line;
}

}  // namespace gf
