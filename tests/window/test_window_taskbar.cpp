// The taskbar button during a run, through a stand-in of the platform's taskbar: progress
// in the normal state while files come, red after a failure, nothing once the run is over.
#include "platform/taskbar.h"
#include "support/run_cases.h"
#include "support/test_server.h"
#include "window/test_patch_run_support.h"

namespace gf::test {
namespace {

struct TaskbarCall {
  std::string what;  // "progress", "error", "clear"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

class RecordingTaskbar final : public TaskbarProgress {
 public:
  explicit RecordingTaskbar(std::vector<TaskbarCall>& calls) : calls_(calls) {}
  void set_progress(std::uint64_t done, std::uint64_t total) override { calls_.push_back({"progress", done, total}); }
  void set_error() override { calls_.push_back({"error"}); }
  void clear() override { calls_.push_back({"clear"}); }

 private:
  std::vector<TaskbarCall>& calls_;
};

struct Taskbar : ::testing::Test {
  TestServer server;
  std::vector<TaskbarCall> calls;
  std::vector<std::string> status_when_error;

  PatcherOptions options() {
    PatcherOptions o;
    o.server_base = server.base_url();
    o.taskbar = [this](QWidget&) { return std::make_unique<RecordingTaskbar>(calls); };
    return o;
  }
};

TEST_F(Taskbar, FollowsTheDownloadAndClearsAtTheEnd) {
  RunHarness h(options());
  const std::string big = pattern(3 * 1024 * 1024 + 17, 'q');
  lay_out(h.tmp.path() / "server", {{"big.pak", big}});
  server.serve_directory("/client/", path_to_utf8(h.tmp.path() / "server"));
  server.route("/manifest.json", Response::ok(manifest_body({{"big.pak", big}}, json("1"))));
  lay_out(h.game, {{"gh.exe", "exe"}});
  ASSERT_TRUE(h.check_and_patch());

  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().what, "progress");
  EXPECT_EQ(calls.front().done, 0u);
  EXPECT_EQ(calls.front().total, big.size());
  EXPECT_EQ(calls.back().what, "clear");
  const TaskbarCall& last_progress = calls[calls.size() - 2];
  EXPECT_EQ(last_progress.what, "progress");
  EXPECT_EQ(last_progress.done, big.size());
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, "progress");
    EXPECT_GE(calls[i].done, calls[i - 1].done);
  }
  // A second run starts from an empty button again.
  calls.clear();
  ASSERT_TRUE(h.check_and_patch());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().what, "clear");
}

TEST_F(Taskbar, TurnsRedWhileTheFailureIsShownThenClears) {
  RunHarness h(options());
  server.route("/manifest.json", Response::status_only(500, "Internal Server Error"));
  lay_out(h.game, {{"gh.exe", "exe"}});
  ASSERT_TRUE(h.check_and_patch());
  ASSERT_EQ(h.dialogs.size(), 1u);
  std::vector<std::string> seen;
  for (const TaskbarCall& c : calls) seen.push_back(c.what);
  EXPECT_EQ(seen, (std::vector<std::string>{"error", "clear"}));
}

// The real taskbar where there is one (Windows, Wine included) is made for a real window
// without trouble and takes every call; elsewhere the stand-in that does nothing.
TEST(TaskbarReal, MadeForTheWindowAndTakesEveryCall) {
  QWidget window;
  window.show();
  auto taskbar = make_taskbar_progress(ON_WINDOWS ? static_cast<std::uintptr_t>(window.winId()) : 0);
  ASSERT_NE(taskbar, nullptr);
  taskbar->set_progress(5, 10);
  taskbar->set_progress(20, 10);
  taskbar->set_progress(0, 0);
  taskbar->set_error();
  taskbar->clear();
}

}  // namespace
}  // namespace gf::test
