/*
 * Runs a built program to its end with both output streams sent to files in a temporary folder,
 * and returns its status and text. The named helpers go through run_tool, which finds the program,
 * to run_program, which owns the folder and reads the files back. Starting the process is the
 * platform's part: CreateProcessW on Windows, a shell command elsewhere, each with a quoted() that
 * makes an argument survive that route unchanged.
 */
#include "support/gfmanifest_runner.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "engine/base/utf8_path.h"
#include "state/program_dir.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace gf::test {

namespace {

namespace fs = std::filesystem;

fs::path tool(const std::string& program) {
  const std::string name = program + EXE_SUFFIX;
  // An empty GF_BIN_DIR counts as unset.
  if (const char* bin = std::getenv("GF_BIN_DIR"); bin && *bin) return path_from_utf8(bin) / name;
  return gf::program_dir().value_or(fs::path()) / name;
}

#ifdef _WIN32
// One argument as the C runtime's command-line parser reads it back (backslashes are
// literal unless they precede a quote).
std::wstring quoted(const std::wstring& s) {
  std::wstring q = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : s) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // A run of backslashes is doubled only before a quote, with one more to escape the quote: a\"b
    // becomes a\\\"b, while a\b stays as it is.
    q.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    q += c;
  }
  q.append(backslashes * 2, L'\\');
  return q + L"\"";
}

// Started directly, no cmd.exe between: the arguments reach wmain exactly, in UTF-16.
int run(const fs::path& exe, const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  std::wstring line = quoted(exe.wstring());
  for (const std::string& a : args) line += L" " + quoted(path_from_utf8(a).wstring());
  // The TRUE makes the two file handles inheritable; without it the child could not write to them.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  auto create = [&](const fs::path& p) {
    return CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  };
  HANDLE o = create(out), e = create(err);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = o;
  si.hStdError = e;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets the string's own mutable buffer.
  const bool started = o != INVALID_HANDLE_VALUE && e != INVALID_HANDLE_VALUE &&
                       CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The child holds inherited copies by now; ours are closed whether or not it started.
  if (o != INVALID_HANDLE_VALUE) CloseHandle(o);
  if (e != INVALID_HANDLE_VALUE) CloseHandle(e);
  if (!started) throw std::runtime_error("could not start " + path_to_utf8(exe));
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}
#else
// Nothing is special to the shell inside single quotes except the quote itself, which closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int run(const fs::path& exe, const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  std::string cmd = quoted(exe.string());
  for (const std::string& a : args) cmd += " " + quoted(a);
  cmd += " >" + quoted(out.string()) + " 2>" + quoted(err.string());
  const int raw = std::system(cmd.c_str());
  // A program the shell can't find gives status 127 here, where the Windows version throws. A
  // failed system() returns -1, which doesn't count as a normal exit either.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}
#endif

}  // namespace

fs::path tool_path(const std::string& name) { return tool(name); }

ToolRun run_tool(const std::string& name, const std::vector<std::string>& args) {
  return run_program(tool(name), args);
}

// The output is read while io is still in scope, since the files live in its folder.
ToolRun run_program(const fs::path& exe, const std::vector<std::string>& args) {
  TempDir io;
  ToolRun r;
  r.status = run(exe, args, io / "out", io / "err");
  r.out = read_file(io / "out");
  r.err = read_file(io / "err");
  return r;
}

ToolRun gfmanifest(const std::vector<std::string>& args) { return run_tool("gfmanifest", args); }

ToolRun gfpatcher_cli(const std::vector<std::string>& args) { return run_tool("gfpatcher-cli", args); }

}  // namespace gf::test
