// The process runner against real programs: the stand-in (support/stand_in.cpp) copied
// under other names, and gf_talker (talker.cc), which prints its arguments or floods its
// output.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/utf8_path.h"
#include "platform/process_runner.h"
#include "state/program_dir.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace gf::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char PATH_SEPARATOR = ';';
#else
constexpr char PATH_SEPARATOR = ':';
#endif

// Far past every time limit below: only a runner that hangs takes this long.
constexpr auto HANG = std::chrono::seconds(30);
constexpr int GENEROUS_MS = 60000;

// As talker.cc floods it.
const char FLOOD_TEXT[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

std::string inherited_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

// PATH starts with a folder whose name has a space and a non-ASCII letter, then an empty
// and a relative entry, both of which would mean the working directory: a folder holding a
// program of its own.
class ProcessRunnerTest : public ::testing::Test {
 protected:
  ProcessRunnerTest()
      : bin_(tmp_.path() / path_from_utf8("Glén bin")),
        work_(tmp_.path() / "work"),
        path_("PATH", path_to_utf8(bin_) + PATH_SEPARATOR + PATH_SEPARATOR + "." + PATH_SEPARATOR + inherited_path()),
        old_dir_(fs::current_path()) {
    fs::create_directories(bin_);
    fs::create_directories(work_);
    fs::current_path(work_);
  }
  ~ProcessRunnerTest() override { fs::current_path(old_dir_); }

  // A copy of gf_talker in the folder with the awkward name, by its absolute path.
  std::string talker() {
    const fs::path built = program_dir().value_or(fs::path()) / (std::string("gf_talker") + EXE_SUFFIX);
    const fs::path copy = bin_ / (std::string("gf talker") + EXE_SUFFIX);
    fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
    return path_to_utf8(copy);
  }

  TempDir tmp_;
  fs::path bin_;
  fs::path work_;
  EnvGuard path_;
  fs::path old_dir_;
};

struct RunCase {
  std::string name;
  std::string program;  // bin holds gf-probe, the working directory gf-here
  std::vector<std::string> args;
  std::string plan;  // gf-probe's (support/stand_in.cpp); MARK stands for the mark file
  int timeout_ms;
  bool started;
  int exit_code;
  bool timed_out;
  std::string error;
  std::string mark;    // what the mark file holds afterwards
  int settle_ms = 0;   // waited before it is read
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

std::string with_mark(std::string plan, const fs::path& mark) {
  for (std::size_t at = plan.find("MARK"); at != std::string::npos; at = plan.find("MARK", at))
    plan.replace(at, 4, path_to_utf8(mark));
  return plan;
}

class RunCases : public ProcessRunnerTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunCases, ReportsHowTheProgramEnded) {
  const RunCase& c = GetParam();
  const fs::path mark = tmp_.path() / "mark.txt";
  install_stand_in(bin_ / (std::string("gf-probe") + EXE_SUFFIX), with_mark(c.plan, mark));
  install_stand_in(work_ / (std::string("gf-here") + EXE_SUFFIX), with_mark("append MARK\n", mark));

  ProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = runner.run(c.program, c.args, c.timeout_ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, HANG);

  EXPECT_EQ(r.started, c.started);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.timed_out, c.timed_out);
  EXPECT_EQ(r.error, c.error);
  std::this_thread::sleep_for(std::chrono::milliseconds(c.settle_ms));
  EXPECT_EQ(fs::exists(mark) ? read_file(mark) : "", c.mark);
}

std::vector<RunCase> run_cases() {
  const std::string here = std::string("./gf-here") + EXE_SUFFIX;
  std::vector<RunCase> cases = {
      {"ExitStatusComesBack", "gf-probe", {"/F", "/IM", "gh.exe"}, "append MARK\nexit 7\n", GENEROUS_MS,
       true, 7, false, "", "/F /IM gh.exe\n"},
      {"NotOnPath", "gf-absent", {}, "", GENEROUS_MS, false, -1, false, "'gf-absent' was not found on PATH", ""},
      {"WorkingDirectoryIsNotSearched", "gf-here", {}, "", GENEROUS_MS, false, -1, false,
       "'gf-here' was not found on PATH", ""},
      {"RelativePathIsRefused", here, {}, "", GENEROUS_MS, false, -1, false, "'" + here + "' was not found on PATH", ""},
      // Were it left running, it would write the mark a second later.
      {"KilledPastItsTimeLimit", "gf-probe", {}, "sleep 1500\nappend MARK\n", 300, true, -1, true,
       "'gf-probe' timed out after 300 ms and was stopped", "", 3000},
  };
#ifndef _WIN32
  cases.push_back({"KilledBySignal", "sh", {"-c", "kill -KILL $$"}, "", GENEROUS_MS, true, -1, false, "'sh' crashed", ""});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, RunCases, ::testing::ValuesIn(run_cases()),
                         [](const auto& info) { return info.param.name; });

// Arguments reach the program as they were, not split, joined or expanded, also while
// several runs share one runner (as the window's UI and worker threads do).
TEST_F(ProcessRunnerTest, ArgumentsArriveUnchangedFromRunsAtOnce) {
  const std::string program = talker();
  const std::vector<std::string> awkward = {"two words", "say \"hi\"",   "trailing\\",  "back\\\\\"quote\\", "",
                                            "tab\there", "Glén Fallow", "a\\\\b c\\\\", "&|<>%PATH%$HOME`;'*"};
  constexpr int RUNS = 4;
  ProcessRunner runner;
  std::vector<CommandResult> results(RUNS);
  std::vector<std::string> outputs(RUNS);
  std::vector<std::string> expected(RUNS);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < RUNS; ++i) {
      std::vector<std::string> args = {"echo", "run " + std::to_string(i)};
      args.insert(args.end(), awkward.begin(), awkward.end());
      for (std::size_t a = 1; a < args.size(); ++a) expected[i] += "[" + args[a] + "]\n";
      threads.emplace_back([&, i, args] { results[i] = runner.run_keeping_output(program, args, GENEROUS_MS, outputs[i]); });
    }
  }
  for (int i = 0; i < RUNS; ++i) {
    EXPECT_TRUE(results[i].started) << results[i].error;
    EXPECT_EQ(results[i].exit_code, 0) << results[i].error;
    EXPECT_EQ(outputs[i], expected[i]);
  }
}

// A program writing far more than a pipe holds runs to its end; the start of what it wrote
// to both streams is kept, in order.
TEST_F(ProcessRunnerTest, AChattyProgramIsReadWhileItRuns) {
  ProcessRunner runner;
  std::string output;
  const CommandResult r = runner.run_keeping_output(talker(), {"flood", std::to_string(4 << 20)}, GENEROUS_MS, output);
  EXPECT_FALSE(r.timed_out) << r.error;
  EXPECT_EQ(r.exit_code, 3) << r.error;
  std::string expected;
  while (expected.size() < OUTPUT_LIMIT) expected += FLOOD_TEXT;
  expected.resize(OUTPUT_LIMIT);
  EXPECT_EQ(output, expected);
}

}  // namespace
}  // namespace gf::test
