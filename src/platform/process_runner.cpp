#include "platform/process_runner.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

#include "engine/base/utf8_path.h"
#include "platform/command_line.h"
#include "platform/program_search.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the program's output may sit unread, and how soon its end is noticed.
constexpr milliseconds TICK{10};
// How long a killed program may take to go before it is left behind rather than waited for.
constexpr milliseconds REAP_LIMIT{5000};
// Bytes read at once, and chunks read before the time limit is looked at again.
constexpr std::size_t CHUNK = 16 * 1024;
constexpr int CHUNKS_PER_LOOK = 16;

// The program couldn't be started; the text says why.
class StartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Ending { Exited, Crashed, TimedOut };

struct Finish {
  Ending ending = Ending::Exited;
  int exit_code = -1;
};

std::string limit_text(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

void keep(std::string& output, const char* data, std::size_t size) {
  if (output.size() < OUTPUT_LIMIT) output.append(data, std::min(size, OUTPUT_LIMIT - output.size()));
}

Clock::time_point deadline_after(int timeout_ms) { return Clock::now() + milliseconds(std::max(timeout_ms, 1)); }

// The next wait: a tick, or less when the deadline is nearer.
milliseconds next_wait(Clock::time_point deadline) {
  return std::clamp(std::chrono::ceil<milliseconds>(deadline - Clock::now()), milliseconds(0), TICK);
}

#ifdef _WIN32

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void close() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

std::string narrow(const wchar_t* text, int size) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > 0x7fffffffu) throw StartFailure("the command line is too long");
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) throw StartFailure("an argument is not UTF-8 text");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           static_cast<DWORD>(std::size(buf)), nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
  if (n == 0) return "Windows error " + std::to_string(code);
  return narrow(buf, static_cast<int>(n));
}

StartFailure last_start_failure(const char* what) {
  return StartFailure(std::string(what) + ": " + error_text(GetLastError()));
}

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) {
      list_ = nullptr;
      throw last_start_failure("InitializeProcThreadAttributeList");
    }
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A started program, terminated if left before it ended.
class ChildProcess {
 public:
  explicit ChildProcess(HANDLE h) : handle_(h) {}
  ~ChildProcess() {
    if (running_) kill();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  HANDLE get() const { return handle_.get(); }
  void ended() { running_ = false; }
  void kill() {
    TerminateProcess(handle_.get(), 1);
    WaitForSingleObject(handle_.get(), static_cast<DWORD>(REAP_LIMIT.count()));
    running_ = false;
  }

 private:
  Handle handle_;
  bool running_ = true;
};

// Reads what is in the pipe now, without waiting. True when it read something.
bool drain(HANDLE pipe, std::string& output) {
  char buf[CHUNK];
  bool any = false;
  for (int i = 0; i < CHUNKS_PER_LOOK; ++i) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
    DWORD got = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &got, nullptr) || got == 0) break;
    keep(output, buf, got);
    any = true;
  }
  return any;
}

Finish start_and_wait(const fs::path& exe, const std::vector<std::string>& args, int timeout_ms,
                      std::string& output, bool& started) {
  const std::wstring application = exe.wstring();
  std::wstring command_line = widen(windows_command_line(path_to_utf8(exe), args));

  HANDLE read_handle = nullptr;
  HANDLE write_handle = nullptr;
  if (!CreatePipe(&read_handle, &write_handle, nullptr, static_cast<DWORD>(CHUNK * 4)))
    throw last_start_failure("CreatePipe");
  Handle read_end(read_handle);
  Handle write_end(write_handle);
  // Only the program's ends are inheritable, and the handle list passes exactly those two:
  // nothing else of ours leaks into it.
  if (!SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    throw last_start_failure("SetHandleInformation");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                0, nullptr));
  if (!null_input) throw last_start_failure("NUL");

  AttributeList attributes(1);
  HANDLE inherited[] = {null_input.get(), write_end.get()};
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                 nullptr, nullptr))
    throw last_start_failure("UpdateProcThreadAttribute");

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = null_input.get();
  info.StartupInfo.hStdOutput = write_end.get();
  info.StartupInfo.hStdError = write_end.get();
  info.lpAttributeList = attributes.get();

  PROCESS_INFORMATION process{};
  // Given the application's path, CreateProcessW searches no folder itself.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &info.StartupInfo,
                      &process))
    throw StartFailure(error_text(GetLastError()));
  Handle thread(process.hThread);
  ChildProcess child(process.hProcess);
  started = true;
  // Once the program's copy is the only write end left, the pipe ends with it.
  write_end.close();
  null_input.close();
  thread.close();

  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    const bool read_some = drain(read_end.get(), output);
    const DWORD wait = read_some ? 0 : static_cast<DWORD>(next_wait(deadline).count());
    const DWORD waited = WaitForSingleObject(child.get(), wait);
    if (waited == WAIT_OBJECT_0) {
      child.ended();
      drain(read_end.get(), output);
      DWORD code = 0;
      if (!GetExitCodeProcess(child.get(), &code))
        throw std::runtime_error("GetExitCodeProcess: " + error_text(GetLastError()));
      // An exception code (an access violation, a stack overrun: NTSTATUS values of warning
      // or error severity), not a status the program chose.
      if (code >= 0x80000000u && code < 0xD0000000u) return {Ending::Crashed, -1};
      return {Ending::Exited, static_cast<int>(code)};
    }
    if (waited == WAIT_FAILED) throw std::runtime_error("WaitForSingleObject: " + error_text(GetLastError()));
    if (Clock::now() >= deadline) {
      child.kill();
      return {Ending::TimedOut, -1};
    }
  }
}

#else

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::generic_category().message(err); }

// `fd`, or a copy of it numbered 3 or above. With this process's standard descriptors
// closed a new pipe could be numbered 0 to 2, which the program's redirections overwrite.
int above_standard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) throw StartFailure("fcntl: " + errno_text(errno));
  return copy;
}

void check_spawn_call(int rc, const char* what) {
  if (rc != 0) throw StartFailure(std::string(what) + ": " + errno_text(rc));
}

class SpawnSetup {
 public:
  SpawnSetup() {
    check_spawn_call(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    if (const int rc = posix_spawnattr_init(&attributes); rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      check_spawn_call(rc, "posix_spawnattr_init");
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// A started program, leading a process group of its own: a kill reaches what it started
// too. Killed and reaped if left before it ended.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) kill_and_reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Its wait status once it has ended; never blocks.
  std::optional<int> ended() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    pid_ = -1;
    if (r < 0) throw std::system_error(errno, std::generic_category(), "waitpid");
    return status;
  }

  void kill_and_reap() {
    // Unreaped, the child keeps its pid, so the group can't be anyone else's yet.
    ::kill(-pid_, SIGKILL);
    // A process stuck in the kernel (a dead network drive) may take long to go: it is
    // left behind rather than holding up the caller.
    const auto deadline = Clock::now() + REAP_LIMIT;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR) || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Reads what is in the (non-blocking) pipe now. False once it has ended or failed.
bool drain(int fd, std::string& output) {
  char buf[CHUNK];
  for (int i = 0; i < CHUNKS_PER_LOOK;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      keep(output, buf, static_cast<std::size_t>(n));
      ++i;
    } else if (n == 0) {
      return false;
    } else if (errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  return true;
}

Finish start_and_wait(const fs::path& exe, const std::vector<std::string>& args, int timeout_ms,
                      std::string& output, bool& started) {
  int fds[2];
  // Close-on-exec: a program another thread starts meanwhile gets no copy of either end,
  // which would keep the pipe open past our program's end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw StartFailure("pipe: " + errno_text(errno));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  read_end.reset(above_standard(read_end.get()));
  write_end.reset(above_standard(write_end.get()));
  // Our end never blocks; the program's stays as programs expect it.
  const int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    throw StartFailure("fcntl: " + errno_text(errno));

  SpawnSetup setup;
  check_spawn_call(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                   "posix_spawn_file_actions_addopen");
  check_spawn_call(posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO),
                   "posix_spawn_file_actions_adddup2");
  check_spawn_call(posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO),
                   "posix_spawn_file_actions_adddup2");
  // Signals as a freshly started program has them: what this process ignores or blocks
  // (SIGPIPE, a worker thread's mask) isn't passed on.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  check_spawn_call(posix_spawnattr_setsigdefault(&setup.attributes, &all), "posix_spawnattr_setsigdefault");
  check_spawn_call(posix_spawnattr_setsigmask(&setup.attributes, &none), "posix_spawnattr_setsigmask");
  check_spawn_call(posix_spawnattr_setpgroup(&setup.attributes, 0), "posix_spawnattr_setpgroup");
  check_spawn_call(posix_spawnattr_setflags(&setup.attributes,
                                            POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
                   "posix_spawnattr_setflags");

  // posix_spawn takes non-const strings; it changes none of them.
  std::string exe_text = exe.string();
  std::vector<std::string> arg_texts = args;
  std::vector<char*> argv;
  argv.reserve(arg_texts.size() + 2);
  argv.push_back(exe_text.data());
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) throw StartFailure(errno_text(rc));
  Child child(pid);
  started = true;
  // Once the program's copy is the only write end left, the pipe ends with it.
  write_end.reset();

  const auto deadline = deadline_after(timeout_ms);
  bool reading = true;
  for (;;) {
    if (const std::optional<int> status = child.ended()) {
      // What it wrote before it ended; not waiting for the pipe's end, which anything it
      // started may hold open.
      if (reading) drain(read_end.get(), output);
      if (WIFEXITED(*status)) return {Ending::Exited, WEXITSTATUS(*status)};
      return {Ending::Crashed, -1};
    }
    if (Clock::now() >= deadline) {
      child.kill_and_reap();
      return {Ending::TimedOut, -1};
    }
    const auto wait = next_wait(deadline);
    if (reading) {
      pollfd p{read_end.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) reading = drain(read_end.get(), output);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

#endif

}  // namespace

CommandResult ProcessRunner::run(const std::string& program, const std::vector<std::string>& args,
                                 int timeout_ms) {
  std::string output;
  return run_keeping_output(program, args, timeout_ms, output);
}

CommandResult ProcessRunner::run_keeping_output(const std::string& program, const std::vector<std::string>& args,
                                                int timeout_ms, std::string& output) {
  CommandResult result;
  output.clear();
  try {
    const std::optional<fs::path> exe = find_program(program);
    if (!exe) {
      result.error = "'" + program + "' was not found on PATH";
      return result;
    }
    // A NUL would cut the argument short on its way: the program would see another one.
    for (const auto& arg : args) {
      if (arg.find('\0') != std::string::npos) {
        result.error = "'" + program + "' could not be started: an argument holds a NUL character";
        return result;
      }
    }
    const Finish finish = start_and_wait(*exe, args, timeout_ms, output, result.started);
    switch (finish.ending) {
      case Ending::Exited:
        result.exit_code = finish.exit_code;
        break;
      case Ending::Crashed:
        result.error = "'" + program + "' crashed";
        break;
      case Ending::TimedOut:
        result.timed_out = true;
        result.error = "'" + program + "' timed out after " + limit_text(timeout_ms) + " and was stopped";
        break;
    }
  } catch (const StartFailure& e) {
    result.error = "'" + program + "' could not be started: " + e.what();
  } catch (const std::exception& e) {
    result.error = e.what();
  } catch (...) {
    result.error = "unknown failure";
  }
  return result;
}

}  // namespace gf
