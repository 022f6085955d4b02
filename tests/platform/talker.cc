// gf_talker: a program for the platform suite to run.
//   gf_talker echo ARG...    prints each ARG as "[ARG]\n" (UTF-8) on standard output
//   gf_talker flood BYTES    writes BYTES bytes of FLOOD_TEXT over and over, alternately to
//                            standard output and standard error, then exits with status 3
// Anything else: exit status 2.

#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

// 64 bytes, no line ends: what arrives is the text repeated, whatever the system.
const char FLOOD_TEXT[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

int run(const std::vector<std::string>& args) {
  if (args.size() >= 1 && args[0] == "echo") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string line = "[" + args[i] + "]\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (args.size() == 2 && args[0] == "flood") {
    std::string block;
    for (int i = 0; i < 64; ++i) block += FLOOD_TEXT;
    long long left = std::stoll(args[1]);
    bool to_stdout = true;
    while (left > 0) {
      const std::size_t n = left < static_cast<long long>(block.size()) ? static_cast<std::size_t>(left) : block.size();
      std::FILE* out = to_stdout ? stdout : stderr;
      if (std::fwrite(block.data(), 1, n, out) != n || std::fflush(out) != 0) return 2;
      left -= static_cast<long long>(n);
      to_stdout = !to_stdout;
    }
    return 3;
  }
  return 2;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    arg.pop_back();  // the terminator
    args.push_back(arg);
  }
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
