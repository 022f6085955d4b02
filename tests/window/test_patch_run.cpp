// Check & Patch from the button press to the outcome, against a loopback server: the
// window shows a run as the engine reports it (status pairs in order, dialogs waited for,
// progress merged, buttons at the end), and what is on disk afterwards.

#include <chrono>
#include <functional>
#include <thread>

#include "support/test_server.h"
#include "support/run_cases.h"
#include "window/test_patch_run_support.h"

namespace gf::test {
namespace {


class PatchRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(PatchRun, ShowsEveryStepAndLeavesTheFolderRight) {
  const RunCase& c = GetParam();
  TestServer server;
  PatcherOptions options;
  options.server_base = server.base_url();
  RunHarness h(options);

  const fs::path served_root = h.tmp.path() / "server";
  lay_out(served_root, c.served);
  server.serve_directory("/client/", path_to_utf8(served_root));
  if (!c.manifest.empty()) server.route("/manifest.json", Response::ok(c.manifest));
  lay_out(h.game, c.local);
  if (c.prepare) c.prepare(h.game);
  if (c.serve) c.serve(server, h.game);
  if (c.settings) write_file(h.settings, *c.settings);

  ASSERT_TRUE(h.check_and_patch());
  const std::string game = path_to_utf8(h.game);

  EXPECT_TRUE(pairs_match(c.statuses, h.statuses, game));

  ASSERT_EQ(h.dialogs.size(), c.dialogs.size()) << "dialogs shown: " << h.dialogs.size();
  for (std::size_t i = 0; i < c.dialogs.size(); ++i) {
    EXPECT_EQ(h.dialogs[i].title, c.dialogs[i].title);
    EXPECT_TRUE(text_matches(c.dialogs[i].text, h.dialogs[i].text, game)) << h.dialogs[i].text;
    if (!c.dialogs[i].status_behind.first.empty()) {
      EXPECT_TRUE(pairs_match({c.dialogs[i].status_behind}, {h.dialogs[i].status_while_shown}, game));
    }
  }
  // "Patch failed." carries the dialog's description as its detail.
  if (!h.statuses.empty() && h.statuses.back().first == "Patch failed.") {
    EXPECT_EQ(h.statuses.back().second, h.dialogs.back().text);
  }

  PatcherApp& w = *h.app;
  EXPECT_FALSE(w.is_busy());
  EXPECT_TRUE(probe(w).patch_btn->isEnabled());
  EXPECT_EQ(probe(w).launch_btn->isEnabled(), c.launch_on);
  EXPECT_EQ(h.launch_style(), c.launch_on ? "Go" : "plain");
  if (c.bar_full) {
    EXPECT_EQ(probe(w).progress->value(), probe(w).progress->maximum());
  }

  EXPECT_EQ(tree(h.game), as_map(c.after));

  const auto settings = h.settings_record();
  if (!c.settings_after) {
    EXPECT_FALSE(settings) << settings->dump();
  } else {
    json expected = *c.settings_after;
    if (expected.contains("install_dir")) expected["install_dir"] = game;
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->dump(), expected.dump());  // key order included
  }

  std::size_t file_requests = 0;
  for (const auto& r : server.requests())
    if (r.path.rfind("/client/", 0) == 0) ++file_requests;
  EXPECT_EQ(file_requests, c.file_requests);
}

std::vector<RunCase> window_cases() {
  std::vector<RunCase> v;
  for (const RunCase& c : run_cases())
    if (c.in_window || c.window_only) v.push_back(c);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchRun, ::testing::ValuesIn(window_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PatchRunEdges, EmptyFieldChecksTheWorkingDirectory) {
  RunHarness h(PatcherOptions{});
  fs::create_directories(h.game);
  const fs::path before = fs::current_path();
  fs::current_path(h.game);
  const auto restored = h.check_and_patch(QString());
  fs::current_path(before);
  ASSERT_TRUE(restored);
  ASSERT_EQ(h.dialogs.size(), 1u);
  EXPECT_EQ(h.dialogs[0].title, "gh.exe not found");
  EXPECT_EQ(h.dialogs[0].text.rfind("gh.exe was not found in:\n\n.\n\nCheck the path", 0), 0u) << h.dialogs[0].text;
  EXPECT_FALSE(fs::exists(h.settings));
}

// Letters outside ASCII in the game folder, the settings folder and a manifest path: wide
// paths on Windows all the way. The settings file lies in GlenFallowPatcher below APPDATA,
// with the platform's line ends.
TEST(PatchRunEdges, NonAsciiFoldersAndPathsEndToEnd) {
  TestServer server;
  PatcherOptions options;
  options.server_base = server.base_url();
  RunHarness h(options);
  h.game = h.tmp.path() / path_from_utf8("Gl\xC3\xA9n F\xC3\xA4llow \xE5\xB1\xB1");
  const fs::path appdata = h.tmp.path() / path_from_utf8("Ros\xC3\xA9 \xF0\x9F\x8C\xB9") / "Roaming";
  EnvGuard appdata_env("APPDATA", path_to_utf8(appdata));
  h.settings = appdata / "GlenFallowPatcher" / "settings.json";
  const std::vector<ServedFile> served = {{"gh.exe", "new exe"},
                                        {"data/\xC3\x89glise/\xC3\xA9t\xC3\xA9.pak", "summer"}};
  lay_out(h.tmp.path() / "server", served);
  server.serve_directory("/client/", path_to_utf8(h.tmp.path() / "server"));
  server.route("/manifest.json", Response::ok(manifest_body(served, json("2"))));
  lay_out(h.game, {{"gh.exe", "old exe"}, {"Macros/m\xC3\xBC.mac", "mine"}});

  ASSERT_TRUE(h.check_and_patch());
  ASSERT_FALSE(h.statuses.empty());
  EXPECT_EQ(h.statuses.back().first, "Patch complete.") << dump(h.statuses);
  EXPECT_TRUE(h.dialogs.empty());
  auto expected = as_map(served);
  expected["Macros/m\xC3\xBC.mac"] = "mine";
  EXPECT_EQ(tree(h.game), expected);

#ifdef _WIN32
  const std::string eol = "\r\n";
#else
  const std::string eol = "\n";
#endif
  const std::string text = json{{"install_dir", path_to_utf8(h.game)}, {"installed_version", "2"}}.dump(2, ' ', true);
  std::string native;
  for (char c : text) native += c == '\n' ? eol : std::string(1, c);
  EXPECT_EQ(read_file(h.settings), native);
}

TEST(PatchRunEdges, ProgressShowsBlockCountsAndEndsFull) {
  TestServer server;
  PatcherOptions options;
  options.server_base = server.base_url();
  RunHarness h(options);
  const std::string big = pattern(3 * 1024 * 1024 + 17, 'q');
  lay_out(h.tmp.path() / "server", {{"big.pak", big}});
  server.serve_directory("/client/", path_to_utf8(h.tmp.path() / "server"));
  server.route("/manifest.json", Response::ok(manifest_body({{"big.pak", big}}, json("1"))));
  lay_out(h.game, {{"gh.exe", "exe"}});

  std::vector<int> values;
  PatcherApp& w = h.window();
  QObject::connect(probe(w).progress, &ProgressBar::valueChanged, [&values](int v) { values.push_back(v); });
  ASSERT_TRUE(h.check_and_patch());
  EXPECT_EQ(probe(w).progress->maximum(), static_cast<int>(big.size()));
  ASSERT_FALSE(values.empty());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), static_cast<int>(big.size()));
  // Updates may be merged while the UI thread is busy, but every value shown is a real
  // count: a whole number of 1 MiB blocks, or the whole file.
  for (int v : values)
    EXPECT_TRUE(v % (1024 * 1024) == 0 || v == static_cast<int>(big.size())) << v;
}

TEST(PatchRunEdges, SettingsWriteFailureStartsNoRun) {
  TestServer server;
  PatcherOptions options;
  options.server_base = server.base_url();
  RunHarness h(options);
  write_file(h.tmp.path() / "appdata", "a file where the settings folder should go");
  lay_out(h.game, {{"gh.exe", "exe"}, {"MirewickPatcher.exe", "legacy"}});

  PatcherApp& w = h.window();
  testing::internal::CaptureStderr();
  const auto ran = h.check_and_patch();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err.back(), '\n');
  EXPECT_TRUE(h.statuses.empty()) << dump(h.statuses);
  EXPECT_TRUE(h.dialogs.empty());
  EXPECT_TRUE(probe(w).patch_btn->isEnabled());
  EXPECT_FALSE(probe(w).launch_btn->isEnabled());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(tree(h.game), as_map({{"gh.exe", "exe"}, {"MirewickPatcher.exe", "legacy"}}));
}

// The start-up check may return in the middle of a run: it applies the in-sync rule to
// Launch then, and the failed run's end leaves Launch as the check set it.
TEST(PatchRunEdges, StartupCheckReturningMidRunLightsLaunch) {
  TestServer server;
  PatcherOptions options;
  options.server_base = server.base_url();
  server.route("/manifest.json", Response::ok(manifest_body({{"f1.bin", "new"}}, json("5"))));
  // The file answers only once the start-up check has handed over its result, so that
  // result reaches the window while the run is still going; then it fails.
  auto check_done = std::make_shared<std::atomic<bool>>(false);
  server.route("/client/f1.bin", Handler([check_done](const Request&) {
                 for (int i = 0; i < 2000 && !check_done->load(); ++i)
                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 return Response::status_only(404, "Not Found");
               }));
  RunHarness h(options, /*startup_check=*/true);
  lay_out(h.game, {{"gh.exe", "exe"}, {"f1.bin", "old"}});
  write_file(h.settings, R"({"installed_version": "5"})");
  QObject::connect(&h.window(), &PatcherApp::startup_check_finished, [check_done] { check_done->store(true); });

  ASSERT_TRUE(h.check_and_patch());
  ASSERT_EQ(h.dialogs.size(), 1u);
  EXPECT_EQ(h.dialogs[0].title, "Network error");
  EXPECT_EQ(h.statuses.back().first, "Network error.");
  EXPECT_TRUE(probe(h.app).launch_btn->isEnabled());
  EXPECT_EQ(h.launch_style(), "Go");
  EXPECT_EQ(read_file(h.game / "f1.bin"), "old");
}

}  // namespace
}  // namespace gf::test

namespace gf::test {
namespace {

// Closing the window while a download is stalled: the window's worker is stopped and
// joined before the window is gone (under AddressSanitizer, any touch of the freed window
// would be reported), the file being fetched stays as it was, nothing more is recorded.
TEST(PatchRunEdges, ClosingTheWindowMidRunStopsTheWorker) {
  TestServer server;
  const std::string big = pattern(8192, 'k');
  server.route("/manifest.json", Response::ok(manifest_body({{"big.pak", big}}, json("2"))));
  Response stalled = Response::ok(big);
  stalled.stall_after_body_bytes = 1024;
  stalled.stall_ms = 20000;
  server.route("/client/big.pak", stalled);
  PatcherOptions options;
  options.server_base = server.base_url();
  RunHarness h(options, /*startup_check=*/false, /*timeout=*/30);
  lay_out(h.game, {{"gh.exe", "exe"}, {"big.pak", "old"}});

  PatcherApp& w = h.window();
  probe(w).install_dir->setText(to_qstring(h.game));
  probe(w).patch_btn->click();
  QTRY_COMPARE_WITH_TIMEOUT(server.request_count("/client/big.pak"), std::size_t{1}, 10000);
  QTRY_VERIFY_WITH_TIMEOUT(!h.statuses.empty() && h.statuses.back().first == "[1/1] big.pak", 10000);

  const auto closing = std::chrono::steady_clock::now();
  h.app.reset();
  // Not a speed check: a worker left to itself would wait out the 20 s stall.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(10));
  QCoreApplication::processEvents();
  EXPECT_EQ(read_file(h.game / "big.pak"), "old");
  EXPECT_FALSE(h.settings_record()->contains("installed_version"));
}

}  // namespace
}  // namespace gf::test
