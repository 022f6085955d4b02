// A stand-in for an outside program (taskkill, the game), the same on every system: the
// tests copy it under the name they need and write what it should do into a plan file
// beside the copy ("<copy>.plan"), one command a line, run in order:
//   append FILE      append the arguments, space-separated, as one line to FILE
//   record FILE      write "<working directory>\n<argument count>\n" to FILE (whole)
//   exit-if ARG N    exit with status N when one of the arguments is ARG
//   sleep MS         wait MS milliseconds
//   exit N           exit with status N
// Without a plan, or at its end, it exits with status 0. Paths in the plan are UTF-8.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

fs::path from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string to_utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

fs::path own_path() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  buf.resize(GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return fs::path(buf);
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

int run(const std::vector<std::string>& args) {
  fs::path plan_file = own_path();
  plan_file += ".plan";
  std::ifstream plan(plan_file, std::ios::binary);
  std::string line;
  while (std::getline(plan, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (command == "append") {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      std::ofstream(from_utf8(rest), std::ios::binary | std::ios::app) << joined << "\n";
    } else if (command == "record") {
      // Written aside and renamed, so that a test never reads half of it.
      const fs::path target = from_utf8(rest);
      fs::path temp = target;
      temp += ".tmp";
      std::ofstream(temp, std::ios::binary) << to_utf8(fs::current_path()) << "\n" << args.size() << "\n";
      fs::rename(temp, target);
    } else if (command == "exit-if") {
      std::istringstream in(rest);
      std::string arg;
      int status = 0;
      in >> arg >> status;
      for (const auto& a : args)
        if (a == arg) return status;
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (command == "exit") {
      return std::stoi(rest);
    }
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(to_utf8(fs::path(argv[i])));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
