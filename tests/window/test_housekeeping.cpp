// Housekeeping before a run as the player sees it: the taskkill statuses on Windows (a
// stand-in "taskkill" on PATH), and diagnostics that never stop the run.

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_server.h"
#include "window/test_patch_run_support.h"

namespace gf::test {
namespace {

// Puts a stand-in taskkill first on PATH; the window is built as on Windows
// (kill_game_before_run) to run it.
class FakeWindows {
 public:
  FakeWindows(const fs::path& bin, const std::string& script)
      : path_("PATH", path_to_utf8(bin) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {
    write_file(bin / "taskkill", "#!/bin/sh\n" + script);
    fs::permissions(bin / "taskkill", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

 private:
  EnvGuard path_;
};

struct KillCase {
  std::string name;
  std::string script;  // body of the stand-in; $3 is the image name
  int timeout_ms;
  std::vector<StatusPair> first_statuses;  // what comes before "Fetching manifest…"
  std::vector<std::string> stderr_lines;   // diagnostics expected (prefixes)
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KillRunningGame : public ::testing::TestWithParam<KillCase> {};

TEST_P(KillRunningGame, ReportsWhatTaskkillDidAndTheRunGoesOn) {
  const KillCase& c = GetParam();
  TestServer server;
  PatcherOptions options;
  options.server_base = server.base_url();
  options.kill_timeout_ms = c.timeout_ms;
  options.kill_game_before_run = true;
  RunHarness h(options);
  const fs::path log = h.tmp.path() / "taskkill.log";
  FakeWindows windows(h.tmp.path() / "bin", "echo \"$@\" >> '" + path_to_utf8(log) + "'\n" + c.script);
  server.route("/manifest.json", Response::ok(manifest_body({{"gh.exe", "exe"}}, json("1"))));
  lay_out(h.game, {{"gh.exe", "exe"}});

  h.window();
  testing::internal::CaptureStderr();
  const auto ran = h.check_and_patch();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);

  std::vector<StatusPair> expected = c.first_statuses;
  expected.push_back({"Fetching manifest\u2026", ""});
  expected.push_back({"Manifest loaded (1 files). Comparing\u2026", ""});
  expected.push_back({"1 files up to date, 0 need patching (0.0 MB).", ""});
  expected.push_back({"Already up to date.", "Nothing to download."});
  EXPECT_TRUE(pairs_match(expected, h.statuses, ""));

  EXPECT_EQ(read_file(log), "/F /IM gh.exe\n/F /IM Gravenholt.exe\n");
  std::size_t at = 0;
  for (const auto& line : c.stderr_lines) {
    at = err.find(line, at);
    EXPECT_NE(at, std::string::npos) << "missing \"" << line << "\" in:\n" << err;
  }
  if (c.stderr_lines.empty()) {
    EXPECT_EQ(err.find("_kill_running_game"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KillRunningGame,
    ::testing::Values(
        KillCase{"NothingRunning", "exit 128\n", 5000, {{"Killing any Gravenholt processes...", ""}}, {}},
        KillCase{"OnlyTheSecondRunning",
                 "[ \"$3\" = Gravenholt.exe ] && exit 0\nexit 128\n",
                 5000,
                 {{"Killing any Gravenholt processes...", ""},
                  {"Closed running Gravenholt.exe before patching.", ""}},
                 {}},
        KillCase{"BothRunning",
                 "exit 0\n",
                 5000,
                 {{"Killing any Gravenholt processes...", ""},
                  {"Closed running gh.exe before patching.", ""},
                  {"Closed running Gravenholt.exe before patching.", ""}},
                 {}},
        KillCase{"TaskkillHangs",
                 "exec sleep 30\n",
                 300,
                 {{"Killing any Gravenholt processes...", ""}},
                 {"_kill_running_game(gh.exe): ", "\n", "_kill_running_game(Gravenholt.exe): ", "\n"}}),
    [](const auto& info) { return info.param.name; });

TEST(KillRunningGameElsewhere, OffWindowsNothingIsRunAndNothingShown) {
  TestServer server;
  PatcherOptions options;
  options.server_base = server.base_url();
  RunHarness h(options);
  const fs::path log = h.tmp.path() / "taskkill.log";
  FakeWindows stand_in(h.tmp.path() / "bin", "echo ran >> '" + path_to_utf8(log) + "'\nexit 0\n");
  probe(h.window())._kill_running_game();
  EXPECT_TRUE(h.statuses.empty());
  EXPECT_FALSE(fs::exists(log));
}

TEST(KillRunningGameElsewhere, MissingTaskkillIsADiagnosticPerName) {
  TempDir tmp;
  EnvGuard appdata("APPDATA", path_to_utf8(tmp.path()));
  EnvGuard path("PATH", path_to_utf8(tmp.path() / "empty"));
  PatcherOptions options;
  options.check_version_at_startup = false;
  options.kill_game_before_run = true;
  PatcherApp app(options);
  testing::internal::CaptureStderr();
  probe(app)._kill_running_game();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("_kill_running_game(gh.exe): "), std::string::npos) << err;
  EXPECT_NE(err.find("_kill_running_game(Gravenholt.exe): "), std::string::npos) << err;
}

// A legacy executable that can't be examined or deleted (here a symlink loop) leaves one
// diagnostic line; the other one is still removed and the run goes on.
TEST(CleanupOldFiles, AFailureIsOneLineAndTheRunGoesOn) {
  TestServer server;
  PatcherOptions options;
  options.server_base = server.base_url();
  RunHarness h(options);
  server.route("/manifest.json", Response::ok(manifest_body({{"gh.exe", "exe"}}, json("1"))));
  lay_out(h.game, {{"gh.exe", "exe"}, {"Mirewick Patcher.exe", "old"}});
  fs::create_symlink("MirewickPatcher.exe", h.game / "MirewickPatcher.exe");

  h.window();
  testing::internal::CaptureStderr();
  const auto ran = h.check_and_patch();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);

  const std::string expected_prefix = "cleanup failed for " + path_to_utf8(h.game / "MirewickPatcher.exe") + ": ";
  EXPECT_EQ(err.rfind(expected_prefix, 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  ASSERT_FALSE(h.statuses.empty());
  EXPECT_EQ(h.statuses.front().first, "Removed legacy file: Mirewick Patcher.exe");
  EXPECT_EQ(h.statuses.back().first, "Already up to date.");
  EXPECT_FALSE(fs::exists(h.game / "Mirewick Patcher.exe"));
}

}  // namespace
}  // namespace gf::test
