// gfpatcher-cli as a player's script runs it: the same run, its texts as lines, the
// outcome in the exit status.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <signal.h>

#include "support/cli_runner.h"
#endif
#include "state/run_lock.h"
#include "support/gfmanifest_runner.h"
#include "support/run_fixture.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

struct CliSetup {
  TempDir tmp;
  TestServer server;
  EnvGuard appdata{"APPDATA", path_to_utf8(tmp.path() / "appdata")};
  fs::path game = tmp.path() / "game";
  fs::path settings = tmp.path() / "appdata" / "GlenFallowPatcher" / "settings.json";
};

// The console as these tests read it. On Windows its lines end in CR LF, and a run that
// gets past its checks first closes the game through the system's taskkill, which shows
// its status line first (nothing of these tests is named gh.exe or Gravenholt.exe).
ToolRun cli(const std::vector<std::string>& args, bool closes_game) {
  ToolRun r = gfpatcher_cli(args);
  for (std::string* text : {&r.out, &r.err}) {
    std::string unix_lines;
    for (std::size_t i = 0; i < text->size(); ++i)
      if (!((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n')) unix_lines += (*text)[i];
    *text = unix_lines;
  }
#ifdef _WIN32
  const std::string closing = "Killing any Gravenholt processes...\n";
  if (closes_game) {
    EXPECT_EQ(r.out.rfind(closing, 0), 0u) << r.out;
    if (r.out.rfind(closing, 0) == 0) r.out.erase(0, closing.size());
  }
#else
  (void)closes_game;
#endif
  return r;
}

TEST(Cli, PatchesAStaleFolderAndRemembersIt) {
  CliSetup s;
  const std::vector<ServedFile> client = {{"gh.exe", "new exe"}, {"data/a.bin", std::string(3000, 'a')}};
  lay_out(s.tmp.path() / "server", client);
  s.server.serve_directory("/client/", path_to_utf8(s.tmp.path() / "server"));
  s.server.route("/manifest.json", Response::ok(manifest_body(client, json("2.0"))));
  lay_out(s.game, {{"gh.exe", "old exe"}, {"Macros/m.txt", "mine"}});
  write_file(s.settings, R"({"installed_version": "1.0"})");

  const ToolRun r = cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Not a terminal: the statuses as lines, each detail indented below its status.
  EXPECT_TRUE(text_matches("Fetching manifest\u2026\n"
                           "Manifest loaded (2 files). Comparing\u2026\n"
                           "0 files up to date, 2 need patching (0.0 MB).\n"
                           "[1/2] gh.exe\n  0.0 / 0.0 MB\n"
                           "[2/2] data/a.bin\n  0.0 / 0.0 MB\n"
                           "Patch complete.\n  2 files updated, 0.0 MB in {secs}s.  Version 1.0 \u2192 2.0.\n"
                           "Fetched 0.0 MB for 0.0 MB of files.\n",
                           r.out, ""))
      << r.out;
  EXPECT_EQ(tree(s.game), as_map({client[0], client[1], {"Macros/m.txt", "mine"}}));
  EXPECT_EQ(json::parse(read_file(s.settings)).dump(),
            (json{{"installed_version", "2.0"}, {"install_dir", path_to_utf8(s.game)}}.dump()));

  const ToolRun again = cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true);
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("Already up to date.\n  Nothing to download.\n"), std::string::npos) << again.out;
}

TEST(Cli, FailedRunsExitOneWithTheDescriptionOnStandardError) {
  CliSetup s;
  lay_out(s.game, {{"gh.exe", "exe"}});
  const ToolRun network = cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true);
  EXPECT_EQ(network.status, 1);
  EXPECT_TRUE(text_matches("Network error\nCould not reach the patch server.\n\n{any}404{any}manifest.json{any}",
                           network.err, ""))
      << network.err;
  EXPECT_NE(network.out.find("Network error.\n"), std::string::npos) << network.out;

  s.server.route("/manifest.json", Response::ok("[1, 2]"));
  const ToolRun broken = cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("Patch failed\n", 0), 0u) << broken.err;

  const fs::path empty = s.tmp.path() / "empty";
  fs::create_directories(empty);
  const ToolRun no_game = cli({"--server", s.server.base_url(), path_to_utf8(empty)}, false);
  EXPECT_EQ(no_game.status, 1);
  EXPECT_EQ(no_game.err.rfind("gh.exe not found\ngh.exe was not found in:\n\n" + path_to_utf8(empty), 0), 0u)
      << no_game.err;
  EXPECT_EQ(no_game.out, "gh.exe not found in selected folder.\n");
}

// The console's runs go to the same support log as the window's, one entry each.
TEST(Cli, RunsAreWrittenToTheSupportLog) {
  CliSetup s;
  const std::vector<ServedFile> client = {{"gh.exe", "new exe"}};
  lay_out(s.tmp.path() / "server", client);
  s.server.serve_directory("/client/", path_to_utf8(s.tmp.path() / "server"));
  lay_out(s.game, {{"gh.exe", "old exe"}});
  const fs::path log = s.settings.parent_path() / "gfpatcher.log";

  EXPECT_EQ(cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true).status, 1);  // no manifest yet
  s.server.route("/manifest.json", Response::ok(manifest_body(client, json("2.0"))));
  EXPECT_EQ(cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true).status, 0);

  const std::string text = read_file(log);
  EXPECT_TRUE(text_matches("==== {any} run started: gfpatcher {any} (console)\n"
                           "{any}FAILED: Network error: {any}404{any}manifest.json{any}\n"
                           "---- {any} run ended: failed after {any}\n"
                           "==== {any} run started: {any}"
                           "release: version 2.0{any}"
                           "Patch complete. | 1 files updated{any}\n"
                           "---- {any} run ended: completed after {any}\n",
                           text, ""))
      << text;
}

TEST(Cli, UsageErrorsExitTwoAndTouchNothing) {
  CliSetup s;
  lay_out(s.game, {{"gh.exe", "exe"}});
  const std::vector<std::vector<std::string>> cases = {
      {},
      {path_to_utf8(s.game), path_to_utf8(s.game)},
      {"--server"},
      {"--server", "ftp://example.com/", path_to_utf8(s.game)},
      {"--server", "http://127.0.0.1:1/no-slash", path_to_utf8(s.game)},
      {"--server", "http://127.0.0.1:1/;ftp://example.com/", path_to_utf8(s.game)},
      {"--server", " ; ", path_to_utf8(s.game)},
      {"--limit-rate"},
      {"--limit-rate", "1.5M", path_to_utf8(s.game)},
      {"--limit-rate", "-1", path_to_utf8(s.game)},
      {"--bogus", path_to_utf8(s.game)},
  };
  for (const auto& args : cases) {
    const ToolRun r = cli(args, false);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("usage: gfpatcher-cli"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(s.settings));
  EXPECT_TRUE(s.server.requests().empty());
}

// --server names mirrors after the primary; the limit comes from --limit-rate, else from the
// settings file, and holds the files back (128 KiB at 64 KiB/s take well over a second).
TEST(Cli, MirrorsAndTheBandwidthLimit) {
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::string settings;
  };
  const std::vector<Row> rows = {
      {"--limit-rate", {"--limit-rate", "64K"}, "{}"},
      {"settings key", {}, R"({"download_limit_kib": 64})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CliSetup s;
    TestServer primary;  // has no release: every path answers 404, which no retry cures
    const std::vector<ServedFile> client = {{"gh.exe", std::string(128 * 1024, 'g')}};
    lay_out(s.tmp.path() / "server", client);
    s.server.serve_directory("/client/", path_to_utf8(s.tmp.path() / "server"));
    s.server.route("/manifest.json", Response::ok(manifest_body(client, json("2.0"))));
    lay_out(s.game, {{"gh.exe", "old exe"}});
    write_file(s.settings, row.settings);
    std::vector<std::string> args = {"--server", primary.base_url() + ";" + s.server.base_url()};
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    args.push_back(path_to_utf8(s.game));
    const auto started = std::chrono::steady_clock::now();
    const ToolRun r = cli(args, true);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("trying mirror " + s.server.base_url().substr(7, s.server.base_url().size() - 8)),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(s.game / "gh.exe"), client[0].content);
    EXPECT_GE(elapsed, 1.5);
  }
}

// What the console shows of a text from the server or the manifest: nothing a terminal
// would obey (escape sequences, a bell, C1 controls, a line break of the server's own).
bool holds_controls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
  }
  return false;
}

TEST(Cli, TextFromTheServerIsShownNeverObeyed) {
  struct Case {
    const char* name;
    std::string manifest;  // served as /manifest.json; "" for a 404 with `reason`
    std::string reason;
    int status;
    std::string out_line;  // a line stdout holds
    std::string err;       // all of stderr, one line per line shown
  };
  const std::vector<ServedFile> client = {{"gh.exe", "new exe"}};
  const std::string done = "  1 files updated, 0.0 MB in {secs}s.  Version 1.0 \u2192 ";
  const std::vector<Case> cases = {
      {"version with escape sequences", manifest_body(client, json("2.0\u001b[2J\u001b]0;pwn\u0007")), "", 0,
       done + "2.0\\x1b[2J\\x1b]0;pwn\\x07.", ""},
      {"version with a line of its own", manifest_body(client, json("2.0\r\nPatch complete.\u009b\u007f")), "", 0,
       done + "2.0\\x0d\\x0aPatch complete.\\xc2\\x9b\\x7f.", ""},
      {"manifest path",
       R"({"gameVersion": "2.0", "files": [{"path": "gh\u001b[31m\nPatch complete.\u009b\u0007.exe", "size": 1}]})",
       "", 1, "Patch failed.", "Patch failed\n{any}gh{any}Patch complete.{any}.exe{any}\n"},
      {"reason phrase", "", "Not\x1b]0;pwn\x07 Found\x7f", 1, "Network error.",
       "Network error\nCould not reach the patch server.\n\n{any}HTTP 404 Not{any} Found{any}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliSetup s;
    lay_out(s.tmp.path() / "server", client);
    s.server.serve_directory("/client/", path_to_utf8(s.tmp.path() / "server"));
    if (c.manifest.empty()) s.server.route("/manifest.json", Response::status_only(404, c.reason));
    else s.server.route("/manifest.json", Response::ok(c.manifest));
    lay_out(s.game, {{"gh.exe", "old exe"}});
    write_file(s.settings, R"({"installed_version": "1.0"})");

    const ToolRun r = cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(holds_controls(r.out)) << r.out;
    EXPECT_FALSE(holds_controls(r.err)) << r.err;
    EXPECT_TRUE(text_matches("{any}\n" + c.out_line + "\n{any}", "\n" + r.out, "")) << c.out_line << "\n" << r.out;
    EXPECT_TRUE(text_matches(c.err, r.err, "")) << r.err;
    // The server's text adds no line: the failure is its title and the lines of our own.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), std::count(c.err.begin(), c.err.end(), '\n')) << r.err;
    EXPECT_EQ(r.out.find("\nPatch complete.\n"), r.out.rfind("\nPatch complete.\n")) << r.out;
  }
}

#ifndef _WIN32  // Windows hands programs UTF-16 names: no stray bytes there
// A folder's name is shown the same way: a byte that isn't UTF-8 as its value.
TEST(Cli, AFolderNameIsShownSafely) {
  CliSetup s;
  const std::string name = "a\x1b[2J\xff\xc3(";
  fs::create_directories(s.tmp.path() / name);
  const ToolRun r = cli({"--server", s.server.base_url(), path_to_utf8(s.tmp.path()) + "/" + name}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("gh.exe not found\ngh.exe was not found in:\n\n" + path_to_utf8(s.tmp.path()) +
                            "/a\\x1b[2J\\xff\\xc3(\n\nCheck the path",
                        0),
            0u)
      << r.err;
  EXPECT_FALSE(holds_controls(r.err));
}
#endif

TEST(Cli, TheSettingsKeepAServersTextExactly) {
  CliSetup s;
  const std::vector<ServedFile> client = {{"gh.exe", "new exe"}};
  lay_out(s.tmp.path() / "server", client);
  s.server.serve_directory("/client/", path_to_utf8(s.tmp.path() / "server"));
  s.server.route("/manifest.json", Response::ok(manifest_body(client, json("2.0\u001b[2J\u0007\u009b"))));
  lay_out(s.game, {{"gh.exe", "old exe"}});
  const ToolRun r = cli({"--server", s.server.base_url(), path_to_utf8(s.game)}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(s.settings).find(R"("installed_version": "2.0\u001b[2J\u0007\u009b")"), std::string::npos)
      << read_file(s.settings);
}

// One run per game folder: a second patcher finds it taken and leaves it alone.
struct BusySetup : CliSetup {
  const std::vector<ServedFile> client = {{"gh.exe", "new exe"}};
  std::map<std::string, std::string> game_before;
  std::string settings_before = R"({"install_dir": "D:\\Elsewhere", "installed_version": "1.0"})";

  BusySetup() {
    lay_out(tmp.path() / "server", client);
    server.serve_directory("/client/", path_to_utf8(tmp.path() / "server"));
    server.route("/manifest.json", Response::ok(manifest_body(client, json("2.0"))));
    lay_out(game, {{"gh.exe", "old exe"}, {"gh.exe.part", "new"}, {"Macros/m.txt", "mine"}});
    write_file(settings, settings_before);
    game_before = tree(game);
  }
  std::vector<std::string> args() const { return {"--server", server.base_url(), path_to_utf8(game)}; }
  std::string busy_error() const {
    return "Patcher already running\nAnother patcher is updating this folder:\n\n" + path_to_utf8(game) +
           "\n\nWait until it has finished, then try again.\n";
  }
  void expect_untouched(const ToolRun& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, busy_error());
    EXPECT_EQ(r.out, "Another patcher is updating this folder.\n");
    EXPECT_EQ(tree(game), game_before);
    EXPECT_EQ(read_file(settings), settings_before);
  }
};

TEST(Cli, AFolderAnotherPatcherIsUpdatingIsLeftAlone) {
  BusySetup s;
  {
    // The holder here is this test, as a window would be.
    std::optional<RunLock> held = try_lock_folder(s.settings.parent_path(), s.game);
    ASSERT_TRUE(held.has_value());
    s.expect_untouched(cli(s.args(), false));
    // The same folder by another name.
    std::vector<std::string> other_name = s.args();
    other_name.back() += "/./";
    s.expect_untouched(cli(other_name, false));
    EXPECT_TRUE(s.server.requests().empty());
  }
  const ToolRun free = cli(s.args(), true);
  EXPECT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(read_file(s.game / "gh.exe"), "new exe");
}

#ifndef _WIN32
// The lock goes with its process, however it ends: a run killed mid-way holds nothing.
TEST(Cli, AKilledRunLeavesTheFolderFree) {
  BusySetup s;
  Response slow = Response::ok(manifest_body(s.client, json("2.0")));
  slow.stall_before_head_ms = 120000;  // cut short when the server goes
  s.server.route("/manifest.json", slow);
  const pid_t first = start_cli(s.args(), s.tmp.path() / "appdata", s.tmp.path() / "out", s.tmp.path() / "err");
  // Asking for the manifest, it holds the lock (and has written the settings).
  for (int i = 0; i < 6000 && s.server.request_count("/manifest.json") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.server.request_count("/manifest.json"), 1u) << read_file(s.tmp.path() / "err");
  s.settings_before = read_file(s.settings);
  s.expect_untouched(cli(s.args(), false));
  EXPECT_EQ(s.server.request_count("/manifest.json"), 1u);

  ::kill(first, SIGKILL);
  EXPECT_EQ(wait_for(first), -1);
  s.server.route("/manifest.json", Response::ok(manifest_body(s.client, json("2.0"))));
  const ToolRun next = cli(s.args(), true);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(read_file(s.game / "gh.exe"), "new exe");
}

// The folder's lock needs write access to the folder: another user who may only read it
// (here nobody, on a folder of root's) holds none while its patcher runs, and keeps the
// player out of nothing.
TEST(Cli, AUserWhoCanOnlyReadTheFolderHoldsNoLockOnIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a patcher as another user";
  BusySetup s;
  Response slow = Response::ok(manifest_body(s.client, json("2.0")));
  slow.stall_before_head_ms = 120000;  // cut short when the server goes
  s.server.route("/manifest.json", slow);
  TempDir theirs;
  fs::permissions(theirs.path(), fs::perms::all);  // the other user's settings go here
  const pid_t reader = start_cli(s.args(), theirs.path(), theirs / "out", theirs / "err", true);
  // Asking for the manifest, it holds whatever it could lock.
  for (int i = 0; i < 6000 && s.server.request_count("/manifest.json") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.server.request_count("/manifest.json"), 1u) << read_file(theirs / "err");
  {
    std::optional<RunLock> mine = try_lock_folder(s.settings.parent_path(), s.game);
    EXPECT_TRUE(mine.has_value()) << "the player is kept out of their own folder";
  }
  ::kill(reader, SIGKILL);
  EXPECT_EQ(wait_for(reader), -1);
  EXPECT_EQ(tree(s.game), s.game_before);
}
#endif

}  // namespace
}  // namespace gf::test
