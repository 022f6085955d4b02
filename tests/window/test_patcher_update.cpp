// The window updating the patcher itself at start-up: a test installation folder, the
// patcher's list on a loopback server, and a stand-in for starting the new program.
#include <QSignalSpy>
#include <QtTest/QTest>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "engine/run/patcher_update.h"
#include "state/program_dir.h"
#include "state/support_log.h"
#include "support/test_server.h"
#include "window/canvas.h"
#include "window/test_patch_run_support.h"

namespace gf::test {
namespace {

const std::string UPDATE_DIR = "patcher-update";

// The running program's own file name: the update replaces it last.
std::string program_name() { return path_to_utf8(program_file().value().filename()); }

std::string patcher_list(const std::string& version, const std::vector<ServedFile>& files) {
  json list = {{"patcherVersion", version}, {"files", json::array()}};
  for (const ServedFile& f : files) list["files"].push_back(entry(f.path, f.content));
  return list.dump(2);
}

// The installation's files, without what an update keeps in its own folder.
std::map<std::string, std::string> installed(const fs::path& install) {
  auto files = tree(install);
  std::erase_if(files, [](const auto& f) { return f.first.starts_with(UPDATE_DIR + "/"); });
  return files;
}

// A server handler's wait, opened by the test or at the latest when it goes, so that no
// connection thread is left waiting.
class Gate {
 public:
  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  void wait() const { opened_.wait(); }
  ~Gate() { open(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::once_flag once_;
};

// What the stand-in start saw: the program and its arguments, once per call.
struct Starts {
  std::mutex mutex;
  std::vector<std::pair<fs::path, std::vector<std::string>>> calls;
  std::atomic<bool> started{false};
};

class PatcherUpdateTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path install = tmp.path() / "install";
  TestServer server;
  std::shared_ptr<Starts> starts = std::make_shared<Starts>();

  const std::vector<ServedFile> old_files = {
      {program_name(), "program 1"}, {"lib/core.dll", "core 1"}, {"readme.txt", "same in both"}};
  const std::vector<ServedFile> new_files = {{program_name(), "program 2"},
                                           {"lib/core.dll", "core 2"},
                                           {"readme.txt", "same in both"},
                                           {"lib/extra.dat", "new in 2"}};

  void SetUp() override { lay_out(install, old_files); }

  void publish(const std::string& version, const std::vector<ServedFile>& files) {
    server.route("/patcher/manifest.json", Response::ok(patcher_list(version, files)));
    for (const ServedFile& f : files) server.route("/patcher/client/" + f.path, Response::ok(f.content));
  }

  // `confirm`: the stand-in says it runs, as the new program does at its start.
  PatcherOptions options(bool confirm, std::chrono::milliseconds confirm_within = std::chrono::seconds(30)) {
    PatcherOptions o;
    o.server_base = server.base_url();
    o.update_patcher = true;
    o.patcher_install_dir = install;
    o.patcher_confirm_within = confirm_within;
    o.start_program = [starts = starts, install = install, confirm](const fs::path& program,
                                                                   const std::vector<std::string>& args) {
      {
        const std::lock_guard lock(starts->mutex);
        starts->calls.emplace_back(program, args);
      }
      starts->started.store(true);
      if (confirm) confirm_patcher_started(install, "2");
      return true;
    };
    return o;
  }

  std::vector<std::pair<fs::path, std::vector<std::string>>> start_calls() {
    const std::lock_guard lock(starts->mutex);
    return starts->calls;
  }
};

TEST_F(PatcherUpdateTest, AnUpdateSwapsTheFilesHandsOverAndCloses) {
  publish("2", new_files);
  RunHarness h(options(true));
  PatcherApp& w = h.window();
  QSignalSpy handed(&w, &PatcherApp::patcher_handed_over);
  w.show();
  QTRY_COMPARE_WITH_TIMEOUT(handed.count(), 1, 30000);
  EXPECT_FALSE(w.isVisible());

  EXPECT_EQ(installed(install), as_map(new_files));
  const auto calls = start_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, install / program_name());
  EXPECT_TRUE(calls[0].second.empty()) << "the window program takes no arguments";
  EXPECT_TRUE(pairs_match({{"Updating the patcher to version 2\u2026", ""},
                           {"Starting the new patcher\u2026", "version 2"}},
                          h.statuses, ""));
  // Only what differs was fetched.
  for (const Request& r : server.requests()) EXPECT_NE(r.path, "/patcher/client/readme.txt");
  const std::string log = read_file(support_log_file(h.settings));
  EXPECT_NE(log.find(std::string("patcher updated from version ") + PATCHER_VERSION + " to 2"), std::string::npos)
      << log;

  // The next start of a window finishes the swap: what was set aside goes.
  h.app.reset();
  PatcherOptions next = options(true);
  next.update_patcher = false;
  RunHarness again(next);
  again.window();
  QTRY_VERIFY_WITH_TIMEOUT(!fs::exists(install / UPDATE_DIR), 10000);
  EXPECT_EQ(installed(install), as_map(new_files));
}

TEST_F(PatcherUpdateTest, ANewProgramThatNeverSaysItRunsIsRolledBack) {
  publish("2", new_files);
  RunHarness h(options(false, std::chrono::milliseconds(300)));
  PatcherApp& w = h.window();
  QSignalSpy handed(&w, &PatcherApp::patcher_handed_over);
  QSignalSpy finished(&w, &PatcherApp::patcher_update_finished);
  w.show();
  QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);

  EXPECT_EQ(start_calls().size(), 1u);
  EXPECT_EQ(installed(install), as_map(old_files));
  ASSERT_FALSE(h.statuses.empty());
  EXPECT_EQ(h.statuses.back(),
            StatusPair("Patcher update failed.", std::string("The new patcher did not start within 1 s. The patcher "
                                                             "carries on as version ") +
                                                     PATCHER_VERSION + "."));
  EXPECT_EQ(handed.count(), 0);
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(probe(w).patch_btn->isEnabled());
  EXPECT_FALSE(probe(w)._patcher_updating);
  const std::string log = read_file(support_log_file(h.settings));
  EXPECT_NE(log.find("patcher update to version 2 rolled back: The new patcher did not start"), std::string::npos)
      << log;
}

// The window closing once the new program was started: the update is not undone under
// the program it started; it waits for it to say it runs and hands over.
TEST_F(PatcherUpdateTest, ClosingTheWindowAfterTheNewProgramStartedLeavesTheUpdateToIt) {
  publish("2", new_files);
  auto closing = std::make_shared<std::atomic<bool>>(false);
  auto says_it_runs = std::make_shared<std::jthread>();
  PatcherOptions o = options(false);
  o.start_program = [closing, says_it_runs, install = install, inner = o.start_program](
                        const fs::path& program, const std::vector<std::string>& args) {
    // The new program says it runs only after the window has begun to close.
    *says_it_runs = std::jthread([closing, install] {
      while (!closing->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      confirm_patcher_started(install, "2");
    });
    return inner(program, args);
  };
  {
    RunHarness h(o);
    PatcherApp& w = h.window();
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(starts->started.load(), 30000);
    closing->store(true);
    h.app.reset();  // stops and joins the update
  }
  says_it_runs->join();
  EXPECT_EQ(start_calls().size(), 1u);
  EXPECT_EQ(installed(install), as_map(new_files));
  EXPECT_EQ(read_file(install / UPDATE_DIR / "confirmed"), "2");
}

// Most servers publish no patcher: an update that fails before it has shown anything
// leaves the window as it was; one that fails while downloading says so.
TEST_F(PatcherUpdateTest, FailuresBeforeTheSwapLeaveTheInstallationAsItWas) {
  struct Case {
    const char* what;
    std::function<void(TestServer&)> serve;
    std::vector<StatusPair> statuses;
  };
  const std::string program = program_name();
  const std::vector<Case> cases = {
      {"no list on the server", [](TestServer&) {}, {}},
      {"not a list", [](TestServer& s) { s.route("/patcher/manifest.json", Response::ok("<html>")); }, {}},
      {"already current",
       [this](TestServer& s) { s.route("/patcher/manifest.json", Response::ok(patcher_list(PATCHER_VERSION, new_files))); },
       {}},
      {"a file missing",
       [this, program](TestServer& s) {
         s.route("/patcher/manifest.json", Response::ok(patcher_list("2", new_files)));
         s.route("/patcher/client/" + program, Response::ok("program 2"));
         s.route("/patcher/client/lib/core.dll", Response::ok("core 2"));
       },
       {{"Updating the patcher to version 2\u2026", "{any}"}, {"Patcher update failed.", "{any}404{any}"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer s;
    c.serve(s);
    PatcherOptions o = options(true);
    o.server_base = s.base_url();
    RunHarness h(o);
    PatcherApp& w = h.window();
    QSignalSpy finished(&w, &PatcherApp::patcher_update_finished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    // The download's progress lines come at most once a second: at most one here.
    std::vector<StatusPair> shown = h.statuses;
    shown.erase(std::unique(shown.begin(), shown.end(),
                            [](const StatusPair& a, const StatusPair& b) { return a.first == b.first; }),
                shown.end());
    EXPECT_TRUE(pairs_match(c.statuses, shown, ""));
    EXPECT_EQ(probe(w).bg_canvas->text(probe(w)._status_id).toStdString(),
              c.statuses.empty() ? "Ready." : "Patcher update failed.");
    EXPECT_EQ(tree(install), as_map(old_files)) << "nothing staged is left behind";
    EXPECT_TRUE(start_calls().empty());
    EXPECT_TRUE(probe(w).patch_btn->isEnabled());
  }
}

// The swap waits for a run in progress to end, and no run starts while the update is on.
TEST_F(PatcherUpdateTest, TheSwapWaitsForTheRunAndNoRunStartsDuringIt) {
  Gate list_gate, game_gate;
  const std::string list = patcher_list("2", new_files);
  server.route("/patcher/manifest.json", [&list_gate, list](const Request&) {
    list_gate.wait();
    return Response::ok(list);
  });
  for (const ServedFile& f : new_files) server.route("/patcher/client/" + f.path, Response::ok(f.content));
  server.route("/manifest.json", Response::ok(manifest_body({{"gh.exe", "game 1.1"}}, json("1.1"))));
  server.route("/client/gh.exe", [&game_gate](const Request&) {
    game_gate.wait();
    return Response::ok("game 1.1");
  });

  // What the game's file held when the new patcher was started.
  auto game_file = std::make_shared<fs::path>();
  auto game_when_started = std::make_shared<std::string>();
  PatcherOptions o = options(false);
  o.start_program = [game_file, game_when_started, inner = o.start_program](const fs::path& program,
                                                                           const std::vector<std::string>& args) {
    *game_when_started = read_file(*game_file);  // before `started` is seen
    return inner(program, args);
  };
  RunHarness h(o, false, 20);
  *game_file = h.game / "gh.exe";
  write_file(h.game / "gh.exe", "game 1.0");
  PatcherApp& w = h.window();
  QSignalSpy handed(&w, &PatcherApp::patcher_handed_over);
  w.show();

  // A run in progress, held at its download; then the update gets its list and files.
  probe(w).install_dir->setText(to_qstring(h.game));
  probe(w).patch_btn->click();
  ASSERT_TRUE(w.is_busy());
  QTRY_VERIFY_WITH_TIMEOUT(std::ranges::any_of(server.requests(), [](const Request& r) { return r.path == "/client/gh.exe"; }),
                           10000);
  list_gate.open();
  QTRY_VERIFY_WITH_TIMEOUT(probe(w)._patcher_updating, 10000);
  EXPECT_TRUE(w.is_busy());
  EXPECT_FALSE(probe(w).patch_btn->isEnabled());
  EXPECT_FALSE(probe(w).launch_btn->isEnabled());
  EXPECT_EQ(installed(install), as_map(old_files));

  // The run ends; then the swap goes on and the new program is started.
  game_gate.open();
  QTRY_VERIFY_WITH_TIMEOUT(starts->started.load(), 10000);
  EXPECT_EQ(*game_when_started, "game 1.1") << "the swap began before the run had ended";
  EXPECT_TRUE(h.dialogs.empty());
  EXPECT_EQ(installed(install), as_map(new_files));

  // Until the new program says it runs, nothing starts from this window.
  EXPECT_FALSE(probe(w).patch_btn->isEnabled());
  EXPECT_FALSE(probe(w).launch_btn->isEnabled());
  const std::size_t requests = server.requests().size();
  w.start_patch();
  EXPECT_FALSE(w.is_busy());
  EXPECT_EQ(server.requests().size(), requests);

  ASSERT_TRUE(confirm_patcher_started(install, "2"));
  QTRY_COMPARE_WITH_TIMEOUT(handed.count(), 1, 10000);
  EXPECT_FALSE(w.isVisible());
}

}  // namespace
}  // namespace gf::test
