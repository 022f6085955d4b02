// The run itself, without a window: every row of the run table through run_patch and a
// recording observer, against a loopback server.

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "engine/run/patch_run.h"
#include "state/settings.h"
#include "state/settings_record.h"
#include "support/run_cases.h"
#include "support/run_recorder.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

// Plays each shared run case against a loopback server and checks everything the run leaves:
// statuses, failures, progress, the game folder, the settings file and the number of file
// requests. RunSetup owns the temporary folder and the server, and its request() turns them into a
// RunRequest. The parameterised test lays out the case first, then does what the button press
// does, and only then builds the request, since that reads the settings. A separate test stops a
// run from a second thread in the middle of a download.
struct RunSetup {
  TempDir tmp;
  TestServer server;
  // Built from tmp, so tmp must stay declared above it.
  fs::path game = tmp.path() / "game";
  fs::path settings = tmp.path() / "appdata" / "GlenFallowPatcher" / "settings.json";

  // Loads the settings file on each call, so whatever a test wants the run to see must be written
  // before this.
  RunRequest request() const {
    RunRequest r;
    r.target = game;
    r.server_base = server.base_url();
    r.record = settings_record(settings);
    r.installed_version = initial_installed_version(load_settings(settings));
    r.manifest_timeout = 5;
    r.download_timeout = 5;
    return r;
  }
};


class EngineRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(EngineRun, ReportsEveryStepAndLeavesTheFolderRight) {
  const RunCase& c = GetParam();
  RunSetup s;
  const fs::path served_root = s.tmp.path() / "server";
  lay_out(served_root, c.served);
  s.server.serve_directory("/client/", path_to_utf8(served_root));
  // A case with an empty manifest gets no route for it, so the run asks for a list the test never
  // set up.
  if (!c.manifest.empty()) s.server.route("/manifest.json", Response::ok(c.manifest));
  lay_out(s.game, c.local);
  if (c.prepare) c.prepare(s.game);
  if (c.serve) c.serve(s.server, s.game);
  if (c.settings) write_file(s.settings, *c.settings);

  // What the button press does before the run.
  remember_game_folder(s.settings, s.game);
  // Lets a case change the settings between the button press and the run; request() below already
  // reads the changed file.
  if (c.after_start) c.after_start(s.settings);
  const RunRequest request = s.request();
  RunRecorder run(request.installed_version);
  const RunEnding ending = run_patch(request, run);
  const std::string game = path_to_utf8(s.game);

  EXPECT_TRUE(pairs_match(c.statuses, run.statuses, game));
  // The loop below indexes run.failures by the dialogs' positions, so a different count has to end
  // the test here.
  ASSERT_EQ(run.failures.size(), c.dialogs.size());
  // The expected ending is derived, not stored: any dialog means Failed; without one, two file
  // requests mean Completed and none means UpToDate.
  EXPECT_EQ(ending, c.dialogs.empty() ? (c.file_requests > 0 ? RunEnding::Completed : RunEnding::UpToDate)
                                      : RunEnding::Failed);
  for (std::size_t i = 0; i < c.dialogs.size(); ++i) {
    const RunFailure& f = run.failures[i].failure;
    EXPECT_EQ(f.title, c.dialogs[i].title);
    EXPECT_TRUE(text_matches(c.dialogs[i].text, f.message, game)) << f.message;
    EXPECT_EQ(f.kind, f.title == "Network error" ? FailureKind::Network : FailureKind::Other);
    // An empty first text means the case makes no claim about the status behind the dialog.
    if (!c.dialogs[i].status_behind.first.empty()) {
      EXPECT_TRUE(pairs_match({c.dialogs[i].status_behind}, {run.failures[i].status_behind}, game));
    }
  }
  if (!run.statuses.empty() && run.statuses.back().first == "Patch failed.") {
    EXPECT_EQ(run.statuses.back().second, run.failures.back().failure.description);
  }

  EXPECT_EQ(run.launch_on, c.launch_on);
  // Values may repeat but never go down, and the last must equal the maximum.
  if (c.bar_full) {
    ASSERT_FALSE(run.progress_values.empty());
    EXPECT_EQ(run.progress_values.back(), run.progress_maximum);
    EXPECT_TRUE(std::is_sorted(run.progress_values.begin(), run.progress_values.end()));
  }
  EXPECT_EQ(tree(s.game), as_map(c.after));

  // The version line after the run: the manifest's version as latest, and the installed
  // one recorded exactly when the settings file holds it.
  if (c.settings_after && c.settings_after->contains("installed_version")) {
    EXPECT_TRUE(labels_equal(run.installed, VersionLabel((*c.settings_after)["installed_version"])));
  }
  // A case without expected settings demands that no settings file exists, even after
  // remember_game_folder.
  if (!c.settings_after) {
    EXPECT_FALSE(fs::is_regular_file(s.settings));
  } else {
    // The case can't know the temporary folder, so the real path replaces its install_dir in a
    // copy. Parsing and dumping the file again keeps its spacing out of the comparison.
    json expected = *c.settings_after;
    if (expected.contains("install_dir")) expected["install_dir"] = game;
    ASSERT_TRUE(fs::is_regular_file(s.settings));
    EXPECT_EQ(json::parse(read_file(s.settings)).dump(), expected.dump());
  }

  std::size_t file_requests = 0;
  // Only paths that begin with /client/ count, so the manifest is left out, and a file asked for
  // twice counts twice.
  for (const auto& r : s.server.requests())
    if (r.path.rfind("/client/", 0) == 0) ++file_requests;
  EXPECT_EQ(file_requests, c.file_requests);
}

std::vector<RunCase> engine_cases() {
  std::vector<RunCase> v;
  for (const RunCase& c : run_cases())
    if (!c.window_only) v.push_back(c);
  return v;
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EngineRun, ::testing::ValuesIn(engine_cases()),
                         [](const auto& info) { return info.param.name; });

// A stop request mid-download ends the run quietly: no failure reported, the file being
// fetched left as it was (its ".part" kept), nothing recorded.
TEST(EngineRunStop, StopMidDownloadEndsQuietly) {
  RunSetup s;
  const std::string big = pattern(4096, 'z');
  s.server.route("/manifest.json", Response::ok(manifest_body({{"big.pak", big}}, json("2"))));
  Response slow = Response::ok(big);
  // The server sends 1024 of the 4096 bytes and then holds back for 20 seconds, which leaves the
  // stop plenty of time to land mid-file.
  slow.stall_after_body_bytes = 1024;
  slow.stall_ms = 20000;
  s.server.route("/client/big.pak", slow);
  lay_out(s.game, {{"gh.exe", "exe"}, {"big.pak", "old"}});
  RunRequest request = s.request();
  // Longer than the stall, so that the stop ends the run and not a timeout.
  request.download_timeout = 30;

  RunRecorder run;
  std::stop_source stop;
  // Waits for the file's request, then 100 ms more so the first bytes can arrive. Declared after s
  // and stop, the thread is joined before either is destroyed.
  std::jthread stopper([&] {
    while (s.server.request_count("/client/big.pak") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  EXPECT_EQ(run_patch(request, run, stop.get_token()), RunEnding::Stopped);
  EXPECT_TRUE(run.failures.empty());
  EXPECT_EQ(run.statuses.back().first, "[1/1] big.pak");
  EXPECT_EQ(read_file(s.game / "big.pak"), "old");
  EXPECT_EQ(run.versions_recorded, 0);
}

}  // namespace
}  // namespace gf::test
