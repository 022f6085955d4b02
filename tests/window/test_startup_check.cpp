// The version check that runs when the window opens.
#include <QCoreApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <future>
#include <optional>

#include "signing_key.h"
#include "support/test_server.h"
#include "window/canvas.h"
#include "window_fixture.h"

namespace gf::test {
namespace {

using gf::SigningKey;
using json = nlohmann::ordered_json;

class StartupCheckTest : public WindowTest {
 protected:
  // Settings and server routes must be in place before this is called, because the check starts
  // with the window.
  std::unique_ptr<PatcherApp> window_on(const std::string& server_base) {
    PatcherOptions o = quiet_options();
    o.server_base = server_base;
    o.check_version_at_startup = true;
    return make_window(o);
  }
  // Reads the line from the canvas item, so the tests compare what the player sees and not the
  // fields behind it.
  static std::string version_line(const PatcherApp& w) { return probe(w).bg_canvas->text(probe(w)._version_id).toStdString(); }
};

TEST_F(StartupCheckTest, SameVersionOnTheServerLightsLaunch) {
  write_settings(json{{"install_dir", "/games/gf"}, {"installed_version", "1.4.2"}});
  TestServer server;
  // "files" and "baseUrl" are the patch run's business and never stop this check.
  server.route("/manifest.json", Response::ok(R"({"gameVersion": "1.4.2", "files": null, "baseUrl": 5})"));
  auto w = window_on(server.base_url());
  // The answer arrives through the event loop, which this macro keeps running while it waits.
  QTRY_VERIFY_WITH_TIMEOUT(probe(w).launch_btn->isEnabled(), 10000);
  EXPECT_EQ(probe(w).launch_btn->property("gfStyle").toString().toStdString(), "Go");
  EXPECT_EQ(version_line(*w), "Installed: 1.4.2    Latest: 1.4.2");
  const auto requests = server.requests();
  // The check costs the server a single request: it fetches the list and none of the files.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/manifest.json");
  EXPECT_EQ(requests[0].header("User-Agent").value_or(""), "GlenFallowPatcher/1.0");
}

TEST_F(StartupCheckTest, EmptyVersionOnBothSidesStillLightsLaunch) {
  write_settings(json{{"installed_version", ""}});
  TestServer server;
  server.route("/manifest.json", Response::ok(R"({"gameVersion": ""})"));
  auto w = window_on(server.base_url());
  // The spy can be attached only once the window exists, so this test relies on the signal coming
  // after the constructor has returned. An emission during construction would be missed and the
  // wait below would time out.
  QSignalSpy done(w.get(), &PatcherApp::startup_check_finished);
  QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 10000);
  // An empty version counts as an answer. The check reports success and the two equal labels light
  // Launch, although the line shows an empty label with the same words as a missing one.
  EXPECT_TRUE(done.at(0).at(0).toBool());
  EXPECT_TRUE(probe(w).launch_btn->isEnabled());
  EXPECT_EQ(version_line(*w), "Installed: unknown    Latest: checking\u2026");
}

TEST_F(StartupCheckTest, NewerVersionIsShownAndLaunchStaysOff) {
  write_settings(json{{"installed_version", "1.4.2"}});
  TestServer server;
  // The version is a JSON number here, and its label must keep the decimal: 2.0 is shown as "2.0",
  // not "2".
  server.route("/manifest.json", Response::ok(R"({"gameVersion": 2.0})"));
  auto w = window_on(server.base_url());
  QTRY_COMPARE_WITH_TIMEOUT(version_line(*w), std::string("Installed: 1.4.2    Latest: 2.0"), 10000);
  EXPECT_FALSE(probe(w).launch_btn->isEnabled());
  EXPECT_EQ(probe(w).launch_btn->property("gfStyle").toString().toStdString(), "plain");
}

TEST_F(StartupCheckTest, GivesUpSilentlyOnEveryFailure) {
  std::string dead_base;
  {
    // This server lives just long enough to give out its address. Once the scope ends nothing
    // listens there, so a connection is refused.
    TestServer gone;
    dead_base = gone.base_url();
  }
  TestServer server;
  server.route("/bad/manifest.json", Response::ok("this is not json"));
  // Behind the mark stands a valid list with the installed version, so the mark alone can make
  // this case fail.
  server.route("/bom/manifest.json", Response::ok("\xEF\xBB\xBF{\"gameVersion\": \"1.4.2\"}"));
  server.route("/array/manifest.json", Response::ok(R"(["gameVersion", "1.4.2"])"));
  // In UTF-8 the byte E9 opens a three-byte sequence. Here the closing quote follows it, so the
  // text is invalid although it would pass as Latin-1.
  server.route("/latin1/manifest.json", Response::ok("{\"gameVersion\": \"1.4.2\xE9\"}"));
  struct Case { const char* what; std::string base; };
  const std::vector<Case> cases = {
      {"refused", dead_base},
      {"404", server.base_url() + "missing/"},
      {"not json", server.base_url() + "bad/"},
      {"byte-order mark", server.base_url() + "bom/"},
      {"not an object", server.base_url() + "array/"},
      {"not utf-8", server.base_url() + "latin1/"},
  };
  write_settings(json{{"installed_version", "1.4.2"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = window_on(c.base);
    QSignalSpy done(w.get(), &PatcherApp::startup_check_finished);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 10000);
    EXPECT_FALSE(done.at(0).at(0).toBool());
    // The line shows the same words for an empty label and for a missing one, so the field itself
    // is checked for having no value.
    EXPECT_FALSE(probe(w).latest_version.has_value());
    EXPECT_EQ(version_line(*w), "Installed: 1.4.2    Latest: checking\u2026");
    EXPECT_FALSE(probe(w).launch_btn->isEnabled());
  }
}

// A signed build takes the latest version only from a list that passes every check, gives
// up silently on the others, and leaves the kept serial to the run.
TEST_F(StartupCheckTest, SignedBuildGivesUpSilentlyOnRefusedLists) {
  // The windows below are given only the public half of `key`. A signature by `stranger` is well
  // formed but comes from a key they do not know.
  const SigningKey key = SigningKey::generate(), stranger = SigningKey::generate();
  const auto list = [](int serial, const char* expires) {
    return json{{"gameVersion", "1.5"}, {"serial", serial}, {"expires", expires}, {"files", json::array()}}.dump();
  };
  // The serials lie on either side of the 42 kept in the settings: 43 moves forward, 41 goes back.
  // The stale list also has 43, so its past date is the one reason to refuse it.
  const std::string good = list(43, "2999-01-01T00:00:00Z"), old = list(41, "2999-01-01T00:00:00Z"),
                    stale = list(43, "2001-01-01T00:00:00Z");
  TestServer server;
  // Without a signature the .sig path gets no route, so the window finds the list but nothing to
  // check it against.
  const auto publish = [&](const std::string& dir, const std::string& body, std::optional<std::string> sig) {
    server.route("/" + dir + "/manifest.json", Response::ok(body));
    if (sig) server.route("/" + dir + "/manifest.json.sig", Response::ok(*sig));
  };
  publish("good", good, key.signature_line(good));
  publish("unsigned", good, std::nullopt);
  publish("stranger", good, stranger.signature_line(good));
  publish("rollback", old, key.signature_line(old));
  publish("expired", stale, key.signature_line(stale));
  struct Case {
    const char* dir;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"good", true}, {"unsigned", false}, {"stranger", false}, {"rollback", false}, {"expired", false}};
  // Installed 1.4 differs from the published 1.5, so an accepted list shows in the version line.
  // The settings are written anew for each case, so no case depends on the one before.
  const json settings = {{"installed_version", "1.4"}, {"manifest_serial", 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    write_settings(settings);
    PatcherOptions o = quiet_options();
    o.server_base = server.base_url() + c.dir + "/";
    o.check_version_at_startup = true;
    o.manifest_keys = {key.public_key()};
    auto w = make_window(o);
    QSignalSpy done(w.get(), &PatcherApp::startup_check_finished);
    QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 10000);
    EXPECT_EQ(done.at(0).at(0).toBool(), c.accepted);
    EXPECT_EQ(version_line(*w), c.accepted ? "Installed: 1.4    Latest: 1.5" : "Installed: 1.4    Latest: checking\u2026");
    // The whole file is compared as text. Even the accepted list with serial 43 must leave 42 in
    // place, or a mere check would change what the next run compares against.
    EXPECT_EQ(read_file(tmp / "GlenFallowPatcher/settings.json"), settings.dump(2)) << "the check never writes";
  }
}

TEST_F(StartupCheckTest, WindowClosedBeforeTheAnswerComesIsNoHarm) {
  TestServer server;
  std::promise<void> release;
  // The handler keeps its own copy of the future. A shared_future can be copied, which a plain
  // std::future cannot.
  std::shared_future<void> released = release.get_future().share();
  server.route("/manifest.json", [released](const Request&) {
    released.wait();
    return Response::ok(R"({"gameVersion": "1.4.2"})");
  });
  auto w = window_on(server.base_url());
  // Waiting until the server has counted the request makes sure that the window closes with its
  // check under way, not before it has begun.
  QTRY_COMPARE_WITH_TIMEOUT(server.request_count("/manifest.json"), std::size_t{1}, 10000);
  // Closing the window stops the check that still waits for its answer: the window is
  // gone before the answer comes, and nothing of the check is left to deliver it.
  w.reset();
  // The handler waits without a time limit, so it must be released here before the server goes out
  // of scope.
  release.set_value();
  // Runs whatever is still queued. An event left over from the closed window's check would be
  // delivered here.
  QCoreApplication::processEvents();
  auto again = make_window();
  EXPECT_FALSE(probe(again).latest_version.has_value());
}

}  // namespace
}  // namespace gf::test
