// One run per game folder in the window: Check & Patch on a folder another patcher is
// updating leaves it and the settings alone; the window's own run holds the folder until it
// ends or the window closes.

#include "state/run_lock.h"
#include "support/test_server.h"
#include "test_patch_run_support.h"

namespace gf::test {
namespace {

struct LockSetup {
  TestServer server;
  std::unique_ptr<RunHarness> h;
  const std::vector<ServedFile> client = {{"gh.exe", "new exe"}};

  LockSetup() {
    PatcherOptions options;
    options.server_base = server.base_url();
    h = std::make_unique<RunHarness>(options);
    lay_out(h->tmp.path() / "server", client);
    server.serve_directory("/client/", path_to_utf8(h->tmp.path() / "server"));
    server.route("/manifest.json", Response::ok(manifest_body(client, json("2.0"))));
    lay_out(h->game, {{"gh.exe", "old exe"}, {"Macros/m.txt", "mine"}});
  }
  std::optional<RunLock> lock() const { return try_lock_folder(h->settings.parent_path(), h->game); }
};

TEST(WindowRunLock, AFolderAnotherPatcherIsUpdatingIsLeftAlone) {
  LockSetup s;
  const std::string settings_before = R"({"install_dir": "D:\\Elsewhere", "installed_version": "1.0"})";
  write_file(s.h->settings, settings_before);
  const auto game_before = tree(s.h->game);
  {
    std::optional<RunLock> held = s.lock();
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(s.h->check_and_patch());
    ASSERT_EQ(s.h->dialogs.size(), 1u) << dump(s.h->statuses);
    EXPECT_EQ(s.h->dialogs[0].title, "Patcher already running");
    EXPECT_EQ(s.h->dialogs[0].text, "Another patcher is updating this folder:\n\n" + path_to_utf8(s.h->game) +
                                        "\n\nWait until it has finished, then try again.");
    ASSERT_FALSE(s.h->statuses.empty());
    EXPECT_EQ(s.h->statuses.back(), StatusPair("Another patcher is updating this folder.", ""));
    EXPECT_TRUE(probe(*s.h->app).patch_btn->isEnabled());
    EXPECT_EQ(tree(s.h->game), game_before);
    EXPECT_EQ(read_file(s.h->settings), settings_before);
    EXPECT_TRUE(s.server.requests().empty());
  }
  // The holder gone, the same button runs; at its end the window lets the folder go.
  ASSERT_TRUE(s.h->check_and_patch());
  EXPECT_EQ(s.h->statuses.back().first, "Patch complete.") << dump(s.h->statuses);
  EXPECT_EQ(read_file(s.h->game / "gh.exe"), "new exe");
  EXPECT_TRUE(s.lock().has_value());
}

TEST(WindowRunLock, HeldWhileTheRunGoesAndFreedWhenTheWindowCloses) {
  LockSetup s;
  Response slow = Response::ok(manifest_body(s.client, json("2.0")));
  slow.stall_before_head_ms = 120000;  // cut short when the server goes
  s.server.route("/manifest.json", slow);
  PatcherApp& w = s.h->window();
  probe(w).install_dir->setText(to_qstring(s.h->game));
  probe(w).patch_btn->click();
  ASSERT_TRUE(QTest::qWaitFor([&s] { return s.server.request_count("/manifest.json") == 1; }, 60000));
  EXPECT_TRUE(w.is_busy());
  EXPECT_FALSE(s.lock().has_value());
  s.h->app.reset();  // closing the window stops its run
  EXPECT_TRUE(s.lock().has_value());
}

}  // namespace
}  // namespace gf::test
