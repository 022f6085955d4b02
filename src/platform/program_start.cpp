#include "platform/program_start.h"

#include <cwchar>

#include "engine/base/utf8_path.h"
#include "platform/command_line.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern "C" char** environ;
#endif

namespace gf {

#ifdef _WIN32

bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::string& marker) {
  std::wstring command_line;
  try {
    command_line = path_from_utf8(windows_command_line(path_to_utf8(program), args)).wstring();
  } catch (const std::exception&) {
    return false;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // This program's environment, and the marker: a block of "NAME=value" strings, each
  // ending in a NUL, with one more NUL at the end.
  std::wstring environment;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) environment.append(p).push_back(L'\0');
    FreeEnvironmentStringsW(block);
  }
  if (!marker.empty()) environment.append(path_from_utf8(marker).wstring() + L"=1").push_back(L'\0');
  environment.push_back(L'\0');
  // No handles inherited: the new program must not keep this one's lock files open.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      environment.data(), nullptr, &startup, &info))
    return false;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

#else

bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::string& marker) {
  const std::string path = program.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  std::string marked = marker + "=1";
  if (!marker.empty()) env.push_back(marked.data());
  env.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  // Signals this program blocks or ignores are the new one's to decide afresh.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Its parent is about to exit, which leaves it to the system to reap.
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  return rc == 0;
}

#endif

}  // namespace gf
