#include "platform/program_start.h"

#include <cwchar>
#include <memory>

#include "engine/base/utf8_path.h"
#include "platform/command_line.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" char** environ;
#endif

namespace gf {

#ifdef _WIN32

namespace {

// The started program's process handle, none when the system could not start it.
HANDLE start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::string& marker) {
  std::wstring command_line;
  try {
    command_line = path_from_utf8(windows_command_line(path_to_utf8(program), args)).wstring();
  } catch (const std::exception&) {
    return nullptr;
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
    return nullptr;
  CloseHandle(info.hThread);
  return info.hProcess;
}

}  // namespace

bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::string& marker) {
  const HANDLE process = start_process(program, args, marker);
  if (!process) return false;
  CloseHandle(process);
  return true;
}

bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::string& marker, std::function<void()>& end) {
  const HANDLE process = start_process(program, args, marker);
  if (!process) return false;
  const std::shared_ptr<void> held(process, [](void* h) { CloseHandle(static_cast<HANDLE>(h)); });
  end = [held] {
    TerminateProcess(static_cast<HANDLE>(held.get()), 1);
    // Its files are free once it has gone.
    WaitForSingleObject(static_cast<HANDLE>(held.get()), 10000);
  };
  return true;
}

#else

namespace {

// The started program's process id, 0 when the system could not start it.
pid_t start_process(const std::filesystem::path& program, const std::vector<std::string>& args,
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
  if (posix_spawnattr_init(&attributes) != 0) return 0;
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
  return rc == 0 ? pid : 0;
}

}  // namespace

bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::string& marker) {
  return start_process(program, args, marker) != 0;
}

bool start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::string& marker, std::function<void()>& end) {
  const pid_t pid = start_process(program, args, marker);
  if (pid == 0) return false;
  // Never reaped before this, its id can't have been given to another process.
  end = [pid] {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  };
  return true;
}

#endif

}  // namespace gf
