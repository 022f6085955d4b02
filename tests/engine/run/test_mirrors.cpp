// A patch server with mirrors: the release list from the first base that serves one
// passing every check, each file from the base that served the list, a file that fails
// there from the bases after it, and once a base has worn out a file's retries, the files
// after it from the next base.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/release/release_signature.h"
#include "engine/run/patch_run.h"
#include "signing_key.h"
#include "state/settings_record.h"
#include "support/run_fixture.h"
#include "support/run_recorder.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

using Json = nlohmann::ordered_json;

// Runs run_patch over a table of base lists and compares what each base was asked for, in order,
// with what the row expects. release() makes a list, serving() turns it into a Base with its
// signature and files, and the test starts a loopback server for each live base and joins the
// addresses into one server_base string. Every row gets its own game folder, settings and servers,
// so no row sees what another left behind. The server logs, the recorded statuses and the files in
// the game folder then decide the row.
const std::string NEW_EXE = "gh.exe of release 1.5";
const std::string NEW_DATA = "data of release 1.5";

// The serial and the expiry go in together or not at all: release(43) has both,
// release(std::nullopt) neither. The entries are made from the same constants the file routes
// serve, so list and served bytes agree.
std::string release(std::optional<int> serial, const std::string& version = "1.5") {
  Json m = Json::object();
  m["gameVersion"] = version;
  if (serial) {
    m["serial"] = *serial;
    m["expires"] = "2027-01-31T12:00:00Z";
  }
  m["files"] = Json::array({entry("gh.exe", NEW_EXE), entry("data/a.bin", NEW_DATA)});
  return m.dump(2) + "\n";
}

// Made on first use and kept for the whole process, so the signatures from serving() and the
// public key put in the request belong to one pair.
const SigningKey& publisher() {
  static const SigningKey k = SigningKey::generate();
  return k;
}

// One base: what it serves, by path below it ("manifest.json", "client/gh.exe", ...).
// A base that is down is a port nobody listens on.
struct Base {
  bool down = false;
  std::map<std::string, Response> routes;
};

// The signature is made over the very string that is served, so the two can't drift apart. With
// signature false there is no route for manifest.json.sig, which is how a row gets a base whose
// list is unsigned.
Base serving(const std::string& list, bool signature, std::map<std::string, Response> files) {
  Base b;
  b.routes["manifest.json"] = Response::ok(list);
  if (signature) b.routes["manifest.json.sig"] = Response::ok(publisher().signature_line(list));
  for (auto& [path, r] : files) b.routes[path] = r;
  return b;
}

std::map<std::string, Response> both_files() {
  return {{"client/gh.exe", Response::ok(NEW_EXE)}, {"client/data/a.bin", Response::ok(NEW_DATA)}};
}

// The returned string is built before the local server is destroyed, so the address is read from a
// live one.
std::string closed_port_base() {
  TestServer gone;
  return gone.base_url();  // nothing listens there once it is gone
}

TEST(Mirrors, Table) {
  const std::string good = release(43);
  const std::string older = release(41, "1.4");
  const std::string unsigned_list = release(std::nullopt);
  const Response busy = Response::status_only(503, "Service Unavailable");
  const Response missing = Response::status_only(404, "Not Found");

  struct Case {
    const char* name;
    bool signed_build;
    std::vector<Base> bases;
    bool completes;
    // Per base, the paths asked for, in order (a base that is down asks nothing).
    std::vector<std::vector<std::string>> asked;
    std::vector<std::string> details;  // texts some status detail holds, "{M1}" for mirror 1's host
    std::string failure = {};          // a text the failure's message holds
  };
  const std::vector<std::string> list_and_files_signed = {"/manifest.json", "/manifest.json.sig", "/client/gh.exe",
                                                          "/client/data/a.bin"};
  const std::vector<std::string> list_and_files = {"/manifest.json", "/client/gh.exe", "/client/data/a.bin"};
  const std::vector<Case> cases = {
      {"primary down: list and files from the mirror",
       true,
       {Base{true, {}}, serving(good, true, both_files())},
       true,
       {{}, list_and_files_signed},
       {"trying mirror {M1}", "from mirror {M1}"}},
      {"a file busy on the primary, the next mirror behind (404), the last has it",
       false,
       {serving(unsigned_list, false, {{"client/gh.exe", Response::ok(NEW_EXE)}, {"client/data/a.bin", busy}}),
        serving(unsigned_list, false, {{"client/data/a.bin", missing}}),
        serving(unsigned_list, false, {{"client/data/a.bin", Response::ok(NEW_DATA)}})},
       true,
       // A base that never took a file's content query is asked once more without it before
       // its 404 counts.
       {{"/manifest.json", "/client/gh.exe", "/client/data/a.bin", "/client/data/a.bin"},
        {"/client/data/a.bin", "/client/data/a.bin"},
        {"/client/data/a.bin"}},
       {"from mirror {M2}"}},
      {"the primary overrun once its list is out: after the first file gives up there, the next starts on "
       "the mirror",
       false,
       {serving(unsigned_list, false, {{"client/gh.exe", busy}, {"client/data/a.bin", busy}}),
        serving(unsigned_list, false, both_files())},
       true,
       {{"/manifest.json", "/client/gh.exe", "/client/gh.exe"}, {"/client/gh.exe", "/client/data/a.bin"}},
       {"from mirror {M1}"}},
      {"the primary busy for a while, the mirror then behind: the file it lacks comes from the primary after all",
       false,
       {serving(unsigned_list, false, {{"client/gh.exe", busy}, {"client/data/a.bin", Response::ok(NEW_DATA)}}),
        serving(unsigned_list, false, {{"client/gh.exe", Response::ok(NEW_EXE)}, {"client/data/a.bin", missing}})},
       true,
       {{"/manifest.json", "/client/gh.exe", "/client/gh.exe", "/client/data/a.bin"},
        {"/client/gh.exe", "/client/data/a.bin"}},
       {"from mirror {M1}"}},
      {"signed: the primary's list older, the first mirror's unsigned, the second's taken",
       true,
       {serving(older, true, both_files()), serving(unsigned_list, false, both_files()),
        serving(good, true, both_files())},
       true,
       {{"/manifest.json", "/manifest.json.sig"}, {"/manifest.json", "/manifest.json.sig"}, list_and_files_signed},
       {"trying mirror {M1}", "trying mirror {M2}", "from mirror {M2}"}},
      {"signed: no base serves an acceptable list: the primary's refusal is told",
       true,
       {serving(older, true, both_files()), serving(unsigned_list, false, both_files())},
       false,
       {{"/manifest.json", "/manifest.json.sig"}, {"/manifest.json", "/manifest.json.sig"}},
       {},
       "older release list (serial 41"},
      {"a file missing everywhere fails the run, nothing replaced",
       false,
       {serving(unsigned_list, false, {{"client/gh.exe", Response::ok(NEW_EXE)}, {"client/data/a.bin", missing}}),
        serving(unsigned_list, false, {{"client/data/a.bin", missing}})},
       false,
       {{"/manifest.json", "/client/gh.exe", "/client/data/a.bin"}, {"/client/data/a.bin", "/client/data/a.bin"}},
       {},
       "404"},
      {"unsigned build: a primary answering junk is passed over",
       false,
       {Base{false, {{"manifest.json", Response::ok("<html>maintenance</html>")}}},
        serving(unsigned_list, false, both_files())},
       true,
       {{"/manifest.json"}, list_and_files},
       {"trying mirror {M1}"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir game, appdata;
    write_file(game / "gh.exe", "old gh.exe");
    write_file(game / "data" / "a.bin", "old data");
    const auto before = tree(game.path());

    std::vector<std::unique_ptr<TestServer>> servers;
    std::string list;
    std::vector<std::string> hosts;
    for (const Base& b : c.bases) {
      std::string url;
      if (b.down) {
        servers.push_back(nullptr);
        url = closed_port_base();
      } else {
        servers.push_back(std::make_unique<TestServer>());
        for (const auto& [path, r] : b.routes) servers.back()->route("/" + path, r);
        url = servers.back()->base_url();
      }
      list += (list.empty() ? "" : " ; ") + url;
      hosts.push_back(url.substr(7, url.size() - 8));  // "127.0.0.1:PORT"
    }

    RunRequest request;
    request.target = game.path();
    request.server_base = list;
    request.record = settings_record(appdata / "settings.json");
    request.installed_version = "1.4";
    request.manifest_timeout = 5;
    request.download_timeout = 5;
    request.connections = 1;
    request.manifest_keys = c.signed_build ? std::vector<PublicKey>{publisher().public_key()} : std::vector<PublicKey>{};
    request.clock = [] { return std::chrono::system_clock::time_point(*parse_utc_time("2027-01-15T00:00:00Z")); };
    request.retry.retries = 1;
    request.retry.waits = {std::chrono::milliseconds(0)};
    request.manifest_refetch_wait = std::chrono::milliseconds(0);
    if (c.signed_build) request.record->keep_serial(42);
    RunRecorder view;
    const RunEnding ending = run_patch(request, view, {});

    for (std::size_t i = 0; i < c.bases.size(); ++i) {
      SCOPED_TRACE("base " + std::to_string(i));
      std::vector<std::string> asked;
      if (servers[i])
        for (const auto& r : servers[i]->requests()) asked.push_back(r.path);
      EXPECT_EQ(asked, c.asked[i]);
    }
    for (std::string want : c.details) {
      for (std::size_t m = 1; m < hosts.size(); ++m) {
        const std::string tag = "{M" + std::to_string(m) + "}";
        if (const auto at = want.find(tag); at != std::string::npos) want.replace(at, tag.size(), hosts[m]);
      }
      bool seen = false;
      for (const auto& [text, detail] : view.statuses) seen = seen || detail.find(want) != std::string::npos;
      EXPECT_TRUE(seen) << "no status detail holds \"" << want << "\"";
    }
    // A base that is down is left at once for the next, its list not retried there.
    for (const auto& [text, detail] : view.statuses)
      EXPECT_EQ(detail.find("no connection, retrying"), std::string::npos) << detail;
    if (c.completes) {
      EXPECT_EQ(ending, RunEnding::Completed);
      EXPECT_EQ(read_file(game / "gh.exe"), NEW_EXE);
      EXPECT_EQ(read_file(game / "data" / "a.bin"), NEW_DATA);
    } else {
      EXPECT_EQ(ending, RunEnding::Failed);
      ASSERT_EQ(view.failures.size(), 1u);
      EXPECT_NE(view.failures[0].failure.message.find(c.failure), std::string::npos)
          << view.failures[0].failure.message;
      if (c.signed_build) {
        EXPECT_EQ(tree(game.path()), before) << "the game folder changed";
      }
      EXPECT_EQ(read_file(game / "data" / "a.bin"), "old data");
    }
  }
}

}  // namespace
}  // namespace gf::test
