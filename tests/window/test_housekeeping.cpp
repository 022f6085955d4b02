// Housekeeping before a run as the player sees it: the taskkill statuses on Windows (a
// stand-in "taskkill" on PATH; the real one where there is one), and diagnostics that
// never stop the run.

#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/stand_in.h"
#include "support/test_server.h"
#include "window/test_patch_run_support.h"

namespace gf::test {
namespace {

#ifdef _WIN32
constexpr char PATH_SEPARATOR = ';';
#else
constexpr char PATH_SEPARATOR = ':';
#endif

// Puts a stand-in taskkill, doing what `plan` says, first on PATH; the window is built as
// on Windows (kill_game_before_run) to run it.
class FakeWindows {
 public:
  FakeWindows(const fs::path& bin, const std::string& plan)
      : path_("PATH", path_to_utf8(bin) + PATH_SEPARATOR + (std::getenv("PATH") ? std::getenv("PATH") : "")) {
    install_stand_in(bin / (std::string("taskkill") + EXE_SUFFIX), plan);
  }

 private:
  EnvGuard path_;
};

struct KillCase {
  std::string name;
  std::string plan;  // what the stand-in does after noting its arguments (support/stand_in.cpp)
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
  RunHarness h(options, false, 5, true);
  const fs::path log = h.tmp.path() / "taskkill.log";
  FakeWindows windows(h.tmp.path() / "bin", "append " + path_to_utf8(log) + "\n" + c.plan);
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
                 "exit-if Gravenholt.exe 0\nexit 128\n",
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
                 "sleep 30000\n",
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
  FakeWindows stand_in(h.tmp.path() / "bin", "append " + path_to_utf8(log) + "\nexit 0\n");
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

#ifdef _WIN32
// The system's own taskkill (Wine has one too) is found and ends a running game process by
// its image name. Gravenholt.exe, so that a launch test's gh.exe running beside it is spared.
TEST(KillRunningGameOnWindows, TheSystemTaskkillEndsARunningGame) {
  TempDir tmp;
  EnvGuard appdata("APPDATA", path_to_utf8(tmp.path()));
  const fs::path game = install_stand_in(tmp / "game" / "Gravenholt.exe", "sleep 120000\n");
  QProcess running;
  running.start(to_qstring(game), QStringList());
  ASSERT_TRUE(running.waitForStarted(10000)) << running.errorString().toStdString();

  PatcherOptions options;
  options.check_version_at_startup = false;
  options.kill_game_before_run = true;
  PatcherApp app(options);
  std::vector<StatusPair> statuses;
  QObject::connect(&app, &PatcherApp::status_shown, [&statuses](const QString& t, const QString& d) {
    statuses.emplace_back(t.toStdString(), d.toStdString());
  });
  testing::internal::CaptureStderr();
  probe(app)._kill_running_game();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(running.waitForFinished(10000)) << "Gravenholt.exe still runs";
  EXPECT_EQ(err.find("_kill_running_game"), std::string::npos) << err;
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), StatusPair("Killing any Gravenholt processes...", ""));
  EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                      StatusPair("Closed running Gravenholt.exe before patching.", "")),
            statuses.end())
      << dump(statuses);
}
#endif

// A legacy executable that can't be deleted: on Windows one that is open without delete
// sharing (the old patcher still running), elsewhere one that can't even be examined (a
// symbolic link to itself).
class UndeletableFile {
 public:
  explicit UndeletableFile(const fs::path& file) {
#ifdef _WIN32
    write_file(file, "old");
    handle_ = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("could not hold " + path_to_utf8(file) + " open");
#else
    fs::create_symlink(file.filename(), file);
#endif
  }
#ifdef _WIN32
  ~UndeletableFile() { CloseHandle(handle_); }
  UndeletableFile(const UndeletableFile&) = delete;
  UndeletableFile& operator=(const UndeletableFile&) = delete;

 private:
  HANDLE handle_;
#endif
};

// A legacy executable that can't be deleted leaves one diagnostic line; the other one is
// still removed and the run goes on.
TEST(CleanupOldFiles, AFailureIsOneLineAndTheRunGoesOn) {
  TestServer server;
  PatcherOptions options;
  options.server_base = server.base_url();
  RunHarness h(options);
  server.route("/manifest.json", Response::ok(manifest_body({{"gh.exe", "exe"}}, json("1"))));
  lay_out(h.game, {{"gh.exe", "exe"}, {"Mirewick Patcher.exe", "old"}});
  UndeletableFile held(h.game / "MirewickPatcher.exe");

  h.window();
  testing::internal::CaptureStderr();
  const auto ran = h.check_and_patch();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);

  const std::string expected_prefix = "cleanup failed for " + path_to_utf8(h.game / "MirewickPatcher.exe") + ": ";
  EXPECT_EQ(err.rfind(expected_prefix, 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  ASSERT_FALSE(h.statuses.empty());
  EXPECT_EQ(h.statuses.at(1).first, "Removed legacy file: Mirewick Patcher.exe");  // after "Fetching manifest"
  EXPECT_EQ(h.statuses.back().first, "Already up to date.");
  EXPECT_FALSE(fs::exists(h.game / "Mirewick Patcher.exe"));
}

}  // namespace
}  // namespace gf::test
