/*
 * Runs a Python HTTP/2 server as a child process for the life of an H2Server object. The
 * constructor builds the command line, forks with the child's standard output on a pipe, and
 * blocks until a line or end of file arrives; the port in that line is what base_url() returns.
 * The destructor kills the child. The request log lies in the object's own folder, and requests()
 * reads it afresh at each call.
 */
#include "support/h2_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace gf::test {

namespace fs = std::filesystem;

H2Server::H2Server(const fs::path& root, const TlsFiles& tls, const H2Faults& faults) {
  if (::access(PYTHON, X_OK) != 0) throw std::runtime_error(std::string(PYTHON) + " is missing (scripts/setup)");
  std::vector<std::string> args = {PYTHON, GF_TEST_SUPPORT_DIR "/h2_server.py", "--root", fs::absolute(root).string(),
                                   "--cert", tls.certificate.string(), "--key", tls.key.string(),
                                   "--log", (dir_ / "requests.log").string()};
  if (faults.reset_after >= 0)
    args.insert(args.end(), {"--reset-after", std::to_string(faults.reset_after), "--resets", std::to_string(faults.resets)});
  if (faults.goaway_after >= 0)
    args.insert(args.end(),
                {"--goaway-after", std::to_string(faults.goaway_after), "--goaways", std::to_string(faults.goaways)});
  // These pointers reach into the strings of `args`, so `args` must not change or go away before
  // execve.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("h2 server: pipe failed");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("h2 server: fork failed");
  if (pid_ == 0) {
    // Dies with the test, even one killed from outside.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would never trigger the signal; the changed
    // parent id reveals it.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(PYTHON, argv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  // A child that dies early closes the pipe, so read returns 0 and the line stays empty or
  // partial. That works only because the parent has closed its own write end.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  unsigned port = 0;
  // The range check comes before the narrowing cast: "PORT 99999" is refused here, where the cast
  // would turn it into 34463.
  if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0 || port > 65535) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the hostile HTTP/2 server did not start (is python3-h2 installed?): " + line);
  }
  port_ = static_cast<std::uint16_t>(port);
}

H2Server::~H2Server() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string H2Server::base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<std::string> H2Server::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace gf::test
