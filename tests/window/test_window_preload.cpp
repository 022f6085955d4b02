// The window's idle time after the start-up check: the next release pre-loaded into its own
// folder, what the status line says meanwhile, and how a Check & Patch click, a close or the
// settings end it.

#include <QSignalSpy>

#include <atomic>
#include <memory>
#include <ostream>

#include "engine/run/preload.h"
#include "state/support_log.h"
#include "support/noise.h"
#include "support/test_server.h"
#include "window/test_patch_run_support.h"

namespace gf::test {
namespace {

const std::string EXE = "MZ game";
const std::string A_OLD = noise((2 << 20) + 5000, 1);
const std::string A_NEW = [] {
  std::string s = A_OLD;
  s.replace(1 << 20, 4000, noise(4000, 2));
  return s;
}();
const std::string B = noise(5000, 3);
const std::string NEW_FILE = noise(70000, 4);

const std::vector<ServedFile> LIVE = {{"gh.exe", EXE}, {"data/a.pak", A_OLD}, {"data/b.dat", B}};
const std::vector<ServedFile> NEXT = {{"gh.exe", EXE}, {"data/a.pak", A_NEW}, {"data/b.dat", B}, {"data/new.pak", NEW_FILE}};
const std::vector<ServedFile> PRELOADED = {{"data/a.pak", A_NEW}, {"data/new.pak", NEW_FILE}};

// Where a stalled transfer of the big next file stops: one block written to its ".part" and
// the pre-load line past its first megabyte, the rest held back by the server.
constexpr std::size_t STALL_AFTER = (1 << 20) + 65536;
const std::string MID_TRANSFER = "Pre-loading 1.5: 1 / 2 MB";
const std::string PRELOADED_LINE = "Version 1.5 is pre-loaded and will be ready on 2027-{any}.";

// A patch server with live 1.4 at its root and 1.5 in next/, and a window opening on a game
// folder current with 1.4.
class WindowPreload : public ::testing::Test {
 protected:
  static PatcherOptions options_for(const TestServer& server) {
    PatcherOptions o;
    o.server_base = server.base_url();
    o.manifest_keys = {};
    o.preload = true;
    o.startup_check_timeout = 5;
    o.background_file = "/nonexistent/gf_bg.png";
    return o;
  }

  void SetUp() override {
    web = h.tmp.path() / "web";
    publish("", "1.4", LIVE);
    publish("next/", "1.5", NEXT, R"("liveAt": "2027-01-31T12:00:00Z", )");
    server.serve_directory("/", path_to_utf8(web));
    // The big next file, held mid-body while `stall` says so; otherwise served as a static
    // server does, ranges included.
    server.route("/next/client/data/a.pak", [this](const Request& req) {
      Response r = ranged(req, A_NEW);
      if (stall.load()) {
        r.stall_after_body_bytes = STALL_AFTER;
        r.stall_ms = 60000;
      }
      return r;
    });
    lay_out(h.game, LIVE);
  }

  void publish(const std::string& folder, const std::string& version, const std::vector<ServedFile>& files,
               const std::string& extra = "") {
    const fs::path root = web / path_from_utf8(folder);
    lay_out(root / "client", files);
    std::string body = manifest_body(files, json(version));
    body.insert(1, extra);
    write_file(root / "manifest.json", body);
  }

  void open(json settings = json::object()) {
    settings["install_dir"] = path_to_utf8(h.game);
    settings["installed_version"] = "1.4";
    write_file(h.settings, settings.dump(2));
    h.window();
  }

  bool shown(const std::string& pattern) const {
    return std::any_of(h.statuses.begin(), h.statuses.end(),
                       [&](const StatusPair& s) { return text_matches(pattern, s.first, ""); });
  }
  ::testing::AssertionResult wait_for_status(const std::string& pattern) {
    if (QTest::qWaitFor([&] { return shown(pattern); }, 10000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never shown: " << pattern << "\n" << dump(h.statuses);
  }

  std::string log_text() const {
    const fs::path log = support_log_file(h.settings);
    return fs::exists(log) ? read_file(log) : std::string();
  }
  std::size_t asked_below(const std::string& prefix) const {
    std::size_t n = 0;
    for (const Request& r : server.requests())
      if (r.path.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::vector<std::string> ranges_asked_for_a() const {
    std::vector<std::string> out;
    for (const Request& r : server.requests())
      if (r.path == "/next/client/data/a.pak") out.push_back(r.header("Range").value_or(""));
    return out;
  }
  fs::path a_part() const { return preload_folder(h.game) / "data" / "a.pak.part"; }

  TestServer server;  // outlives the window, which stops its transfers as it goes
  std::atomic<bool> stall{false};
  RunHarness h{options_for(server), true};
  fs::path web;
};

struct SettingCase {
  const char* name;
  json settings;
  bool preloads;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class WindowPreloadSetting : public WindowPreload, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(WindowPreloadSetting, IdleWindowPreloadsUnlessTurnedOff) {
  const SettingCase& c = GetParam();
  open(c.settings);
  QSignalSpy checked(h.app.get(), &PatcherApp::startup_check_finished);
  ASSERT_TRUE(QTest::qWaitFor([&] { return checked.count() == 1; }, 10000));

  if (!c.preloads) {
    // Closing joins any pre-load the check started: whatever it did is on the server and in the log by then.
    h.app.reset();
    EXPECT_EQ(asked_below("/next/"), 0u);
    EXPECT_EQ(log_text().find("run started"), std::string::npos) << log_text();
    EXPECT_FALSE(fs::exists(preload_folder(h.game)));
    EXPECT_EQ(tree(h.game), as_map(LIVE));
    return;
  }

  ASSERT_TRUE(wait_for_status(PRELOADED_LINE));
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().find("run ended: pre-loaded") != std::string::npos; }, 10000))
      << log_text();
  // The line tells how far it is, from nothing to the whole, then that it's ready; the
  // window stays idle throughout.
  ASSERT_GE(h.statuses.size(), 2u) << dump(h.statuses);
  EXPECT_EQ(h.statuses.front(), StatusPair("Pre-loading 1.5: 0 / 2 MB", "")) << dump(h.statuses);
  for (std::size_t i = 0; i + 1 < h.statuses.size(); ++i)
    EXPECT_TRUE(text_matches("Pre-loading 1.5: {any} / 2 MB", h.statuses[i].first, "")) << dump(h.statuses);
  EXPECT_TRUE(text_matches(PRELOADED_LINE, h.statuses.back().first, "")) << dump(h.statuses);
  EXPECT_FALSE(h.app->is_busy());

  EXPECT_EQ(tree(h.game, PRELOAD_FOLDER), as_map(LIVE));
  EXPECT_EQ(tree(preload_folder(h.game)), as_map(PRELOADED));
  const std::string log = log_text();
  EXPECT_NE(log.find("Pre-loading 1.5: 0 / 2 MB"), std::string::npos) << log;
  EXPECT_NE(log.find("Version 1.5 is pre-loaded and will be ready on 2027-"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Settings, WindowPreloadSetting,
                         ::testing::Values(SettingCase{"OnByDefault", json::object(), true},
                                           SettingCase{"TurnedOff", json{{"preload", false}}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowPreload, CheckAndPatchPausesThePreloadAndTheRunCompletes) {
  stall = true;
  open();
  ASSERT_TRUE(wait_for_status(MID_TRANSFER));
  // A hotfix goes live while the next release is on its way.
  const std::vector<ServedFile> hotfix = {{"gh.exe", EXE}, {"data/a.pak", A_OLD}, {"data/b.dat", noise(6000, 5)}};
  publish("", "1.4.1", hotfix);
  std::size_t run_statuses_end = 0;
  QObject::connect(h.app.get(), &PatcherApp::run_finished, [&] { run_statuses_end = h.statuses.size(); });
  const std::size_t run_statuses_begin = h.statuses.size();

  probe(*h.app).patch_btn->click();
  // The pre-load has ended before the run begins.
  EXPECT_NE(log_text().find("run ended: stopped"), std::string::npos) << log_text();
  stall = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return run_statuses_end > 0; }, 10000)) << dump(h.statuses);

  const std::vector<StatusPair> run(h.statuses.begin() + static_cast<std::ptrdiff_t>(run_statuses_begin),
                                    h.statuses.begin() + static_cast<std::ptrdiff_t>(run_statuses_end));
  ASSERT_FALSE(run.empty());
  EXPECT_TRUE(pairs_match({{"Patch complete.", "1 files updated, {any}1.4 {any} 1.4.1."}}, {run.back()}, ""));
  for (const StatusPair& s : run) EXPECT_EQ(s.first.find("Pre-loading"), std::string::npos) << dump(run);
  EXPECT_TRUE(h.dialogs.empty());
  EXPECT_EQ(tree(h.game, PRELOAD_FOLDER), as_map(hotfix));

  // Idle again, it goes on from what it had: the rest of the big file, not all of it again.
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().find("run ended: pre-loaded") != std::string::npos; }, 10000))
      << log_text() << dump(h.statuses);
  const std::vector<std::string> ranges = ranges_asked_for_a();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  ASSERT_TRUE(text_matches("bytes={secs}-", ranges[1], "")) << ranges[1];
  EXPECT_GE(std::stoull(ranges[1].substr(6)), std::uint64_t{1} << 20) << ranges[1];
  EXPECT_EQ(tree(preload_folder(h.game)).at("data/a.pak"), A_NEW);
  EXPECT_EQ(tree(h.game, PRELOAD_FOLDER), as_map(hotfix));
}

TEST_F(WindowPreload, ClosingStopsThePreloadAndTheNextStartResumesIt) {
  stall = true;
  open();
  ASSERT_TRUE(wait_for_status(MID_TRANSFER));
  h.app.reset();
  // Closed: the pre-load has stopped (its thread joined), keeping what it fetched.
  EXPECT_NE(log_text().find("run ended: stopped"), std::string::npos) << log_text();
  ASSERT_TRUE(fs::is_regular_file(a_part()));
  const std::uintmax_t part = fs::file_size(a_part());
  EXPECT_GE(part, std::uintmax_t{1} << 20);
  EXPECT_LT(part, A_NEW.size());
  EXPECT_EQ(tree(h.game, PRELOAD_FOLDER), as_map(LIVE));

  // The next start picks it up where it was.
  stall = false;
  h.statuses.clear();
  h.window();
  ASSERT_TRUE(wait_for_status(PRELOADED_LINE));
  const std::vector<std::string> ranges = ranges_asked_for_a();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(part) + "-");
  EXPECT_EQ(tree(preload_folder(h.game)), as_map(PRELOADED));
  EXPECT_EQ(tree(h.game, PRELOAD_FOLDER), as_map(LIVE));
}


// Release day: the publisher takes the next release live and removes next/. The window that
// opens next meets the 404 in its idle pre-load before the player presses anything; what it
// pre-loaded must still be there for Check & Patch.
TEST_F(WindowPreload, OnReleaseDayTheIdleWindowKeepsThePreloadForCheckAndPatch) {
  open();
  ASSERT_TRUE(wait_for_status(PRELOADED_LINE));
  h.app.reset();
  publish("", "1.5", NEXT);
  fs::remove_all(web / "next");

  h.statuses.clear();
  h.window();
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_text().find("pre-load: no next release") != std::string::npos; }, 10000))
      << log_text() << dump(h.statuses);
  EXPECT_EQ(tree(preload_folder(h.game)), as_map(PRELOADED));

  const std::size_t before = asked_below("/client/");
  bool finished = false;
  QObject::connect(h.app.get(), &PatcherApp::run_finished, [&] { finished = true; });
  probe(*h.app).patch_btn->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000)) << dump(h.statuses);
  EXPECT_EQ(asked_below("/client/"), before);
  EXPECT_EQ(tree(h.game), as_map(NEXT));
}

}  // namespace
}  // namespace gf::test
