// Signed release lists through the whole run: which lists a run accepts, what the player is
// told when it refuses one, and that a refusal requests no client file and changes nothing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/patch_run.h"
#include "engine/release/release_signature.h"
#include "signing_key.h"
#include "state/settings.h"
#include "state/settings_record.h"
#ifndef _WIN32
#include "support/nginx_server.h"
#endif
#include "support/run_fixture.h"
#include "support/run_recorder.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

using Json = nlohmann::ordered_json;

// The list entry is built from this text, and the completed cases compare the installed file with
// it byte for byte.
const std::string NEW_EXE = "the publisher's gh.exe 1.5";
const std::string OLD_EXE = "gh.exe 1.4";

// Builds the text of a list with one file, gh.exe. Json keeps members in insertion order, so the
// same arguments give the same bytes. Callers must sign, serve and digest this exact string:
// parsing and dumping it differently would break the signature.
std::string release(const Json& serial, const Json& expires, const std::string& version = "1.5",
                    const std::string& exe = NEW_EXE) {
  Json m = Json::object();
  m["gameVersion"] = version;
  // A discarded value leaves the member out altogether, whereas a null would be written as
  // "serial": null, which is a different list.
  if (!serial.is_discarded()) m["serial"] = serial;
  if (!expires.is_discarded()) m["expires"] = expires;
  m["files"] = Json::array({entry("gh.exe", exe)});
  return m.dump(2) + "\n";
}

// Passed to release() or marked() to leave a member out. It is tested with is_discarded() and must
// not be stored in a list.
const Json ABSENT = Json(Json::value_t::discarded);
// The settings before a run, with serial 42 as the highest seen. The text equals
// settings_with("1.4", "42"), so a refused run can be checked by comparing the whole file with it.
const char* const SETTINGS = "{\n  \"install_dir\": \"G\",\n  \"installed_version\": \"1.4\",\n  \"manifest_serial\": 42\n}";

// The settings after a run; with `list`, the digest of that list kept beside its serial.
std::string settings_with(const std::string& version, const std::string& serial, const std::string& list = "") {
  // The result is compared with the settings file as text, so member order, indentation and the
  // missing final newline all count.
  std::string text = "{\n  \"install_dir\": \"G\",\n  \"installed_version\": \"" + version +
                     "\",\n  \"manifest_serial\": " + serial;
  // The digest covers the whole list as served, and the serial is repeated beside it. Without a
  // list the member is absent, as after a run with no keys, which leaves 42 as it was.
  if (!list.empty())
    text += ",\n  \"manifest_serial_sha256\": {\n    \"serial\": " + serial + ",\n    \"sha256\": \"" +
            gf::list_digest(list) + "\"\n  }";
  return text + "\n}";
}

// Three unrelated key pairs: publisher signs the good lists, next stands second among the built-in
// keys in one case, and stranger is in no request's manifest_keys, so its signatures must be
// refused.
struct Keys {
  SigningKey publisher = SigningKey::generate();
  SigningKey next = SigningKey::generate();
  SigningKey stranger = SigningKey::generate();
};
// The static makes the pairs once, on first use. Signatures and public keys taken in separate
// calls, or in different tests, therefore belong together.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Table also compares a case's failure with this sentence to decide whether the pair is expected
// to be fetched twice, so those cases must use it unaltered.
std::string not_signed() { return "The patch server's release list is not signed by the publisher."; }

// Runs each row against its own server, game folder and settings file, then checks the ending, the
// dialog, the paths requested in order, and the settings text. Apart from the last row, the lists
// are judged against the fixed clock and the kept serial 42.
TEST(SignedRun, Table) {
  const SigningKey& pub = keys().publisher;
  const std::vector<PublicKey> trusted = {pub.public_key()};
  const std::string expires = "2027-01-31T12:00:00Z";
  const std::string good = release(43, expires);
  std::string tampered = good;
  // The first "1.5" is the value of gameVersion, so the version becomes "9.5". The list stays
  // valid JSON of the same length, with a good serial and expiry, which leaves the signature as
  // the reason to refuse it.
  tampered[tampered.find("1.5")] = '9';
  // Properly signed and not expired, so its serial 41 against the kept 42 is what gets it refused.
  const std::string previous = release(41, expires, "1.4", OLD_EXE);
  const std::string equal = release(42, expires);
  // One second before the run's clock, which stands at 2027-01-15T00:00:00Z.
  const std::string expired = release(43, "2027-01-14T23:59:59Z");
  const std::string no_serial = release(ABSENT, expires);
  const std::string no_expires = release(43, ABSENT);
  const std::string unsigned_list = release(ABSENT, ABSENT);
  // The next release's list, signed above the live one, served as the live one.
  const auto marked = [&](const Json& role, const Json& live_at) {
    // Starting from the good list keeps serial 43 and a valid expiry, so a refusal can come only
    // from role or liveAt.
    Json m = Json::parse(good);
    if (!role.is_discarded()) m["role"] = role;
    if (!live_at.is_discarded()) m["liveAt"] = live_at;
    return m.dump(2) + "\n";
  };
  const std::string next_list = marked("next", "2027-01-31T12:00:00Z");
  // This liveAt is two weeks before the run's clock, so the date alone would let the list through;
  // the role must refuse it. before_its_day is the reverse: no role, and a date still to come.
  const std::string next_list_past_its_day = marked("next", "2027-01-01T00:00:00Z");
  const std::string before_its_day = marked(ABSENT, "2027-01-31T12:00:00Z");
  // One byte over the limit, and sent without a Content-Length, so the run has to notice the size
  // from the bytes it receives.
  Response huge = Response::ok(std::string(MAX_SIGNATURE_BYTES + 1, 'x'));
  huge.send_content_length = false;

  struct Case {
    const char* name;
    std::string manifest;
    std::optional<Response> signature;  // none: 404
    std::vector<PublicKey> keys;
    std::string served_exe;             // what the server has at client/gh.exe
    std::string failure;                // "Title: text" of the dialog, "" when the run completes
    std::string settings;               // the settings file afterwards
    // True also for the forged file, where the list is accepted and the run fails later, on the
    // download.
    bool client_asked;                  // whether the run got as far as client/gh.exe
    bool signature_asked = true;
  };
  // The settings column shows when things are recorded. An accepted list's serial and digest are
  // kept even if the download then fails: the forged file case ends with version 1.4 but serial
  // 43. That forged exe has the same 26 bytes in length as NEW_EXE, so its size can't give it away
  // and the digest must.
  const std::vector<Case> cases = {
      {"valid", good, Response::ok(pub.signature_line(good)), trusted, NEW_EXE, "", settings_with("1.5", "43", good), true},
      {"one byte of the manifest changed", tampered, Response::ok(pub.signature_line(good)), trusted, NEW_EXE,
       "Patch failed: " + not_signed(), SETTINGS, false},
      {"signed by another key", good, Response::ok(keys().stranger.signature_line(good)), trusted, NEW_EXE,
       "Patch failed: " + not_signed(), SETTINGS, false},
      {"no .sig (404)", good, std::nullopt, trusted, NEW_EXE,
       "Patch failed: The patch server's release list has no signature from the publisher.", SETTINGS, false},
      {"empty .sig", good, Response::ok(""), trusted, NEW_EXE, "Patch failed: " + not_signed(), SETTINGS, false},
      {"garbage .sig", good, Response::ok("<html>Sign in to the café Wi-Fi</html>\n"), trusted, NEW_EXE,
       "Patch failed: " + not_signed(), SETTINGS, false},
      {"two built-in keys, the second verifies", good, Response::ok(keys().next.signature_line(good)),
       {pub.public_key(), keys().next.public_key()}, NEW_EXE, "", settings_with("1.5", "43", good), true},
      {"rollback: serial lower than kept", previous, Response::ok(pub.signature_line(previous)), trusted, OLD_EXE,
       "Patch failed: The patch server offered an older release list (serial 41, this computer has seen 42).",
       SETTINGS, false},
      {"serial equal to kept", equal, Response::ok(pub.signature_line(equal)), trusted, NEW_EXE, "",
       settings_with("1.5", "42", equal), true},
      {"freeze: expired", expired, Response::ok(pub.signature_line(expired)), trusted, NEW_EXE,
       "Patch failed: The patch server's release list expired on 2027-01-14 23:59:59 UTC.", SETTINGS, false},
      {"no serial", no_serial, Response::ok(pub.signature_line(no_serial)), trusted, NEW_EXE,
       "Patch failed: The patch server's release list has no valid serial number.", SETTINGS, false},
      {"no expires", no_expires, Response::ok(pub.signature_line(no_expires)), trusted, NEW_EXE,
       "Patch failed: The patch server's release list has no valid expiry date.", SETTINGS, false},
      {"mix-and-match: last release's signature beside this list", good,
       Response::ok(pub.signature_line(previous)), trusted, NEW_EXE, "Patch failed: " + not_signed(), SETTINGS, false},
      {"endless .sig", good, huge, trusted, NEW_EXE,
       "Patch failed: The patch server's signature file is larger than 64 KiB", SETTINGS, false},
      {".sig unreachable", good, Response::status_only(502, "Bad Gateway"), trusted, NEW_EXE,
       "Network error: Could not reach the patch server.\n\nHTTP 502 Bad Gateway", SETTINGS, false},
      // A signed list pins every file by size and digest: a forged file fails its check.
      {"forged file behind a valid list", good, Response::ok(pub.signature_line(good)), trusted,
       "an attacker's own gh.exe!!", "Patch failed: does not match the release.",
       settings_with("1.4", "43", good), true},
      {"the next release's list as the live one", next_list, Response::ok(pub.signature_line(next_list)), trusted,
       NEW_EXE, "Patch failed: The patch server offered the list of a release to come as the current one.", SETTINGS,
       false},
      {"the next release's list, past its day, as the live one", next_list_past_its_day,
       Response::ok(pub.signature_line(next_list_past_its_day)), trusted, NEW_EXE,
       "Patch failed: The patch server offered the list of a release to come as the current one.", SETTINGS, false},
      {"a list before its day", before_its_day, Response::ok(pub.signature_line(before_its_day)), trusted, NEW_EXE,
       "Patch failed: The patch server offered a release list that goes live only on 2027-01-31 12:00 UTC.", SETTINGS,
       false},
      {"unsigned build ignores all of this", unsigned_list, std::nullopt, {}, NEW_EXE, "", settings_with("1.5", "42"),
       true, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir game, appdata;
    write_file(game / "gh.exe", OLD_EXE);
    // A player's file that no list names; it is part of the tree that a refused run must leave
    // unchanged.
    write_file(game / "Macros" / "heal.mac", "/cast Heal");
    const auto before = tree(game.path());
    const fs::path settings = appdata / "settings.json";
    write_file(settings, SETTINGS);

    TestServer server;
    server.route("/manifest.json", Response::ok(c.manifest));
    if (c.signature) server.route("/manifest.json.sig", *c.signature);
    server.route("/client/gh.exe", Response::ok(c.served_exe));

    RunRequest request;
    request.target = game.path();
    request.server_base = server.base_url();
    request.record = settings_record(settings);
    request.installed_version = "1.4";
    request.manifest_timeout = 5;
    request.download_timeout = 5;
    request.manifest_keys = c.keys;
    // A fixed clock keeps the table independent of the real date: expired is one second past,
    // while expiries and liveAt dates on 2027-01-31 are still ahead.
    request.clock = [] { return std::chrono::system_clock::time_point(*parse_utc_time("2027-01-15T00:00:00Z")); };
    // Zero waits keep the retries from slowing the test. One wait is given, yet the 502 case still
    // expects three retries, so the length of this list doesn't set their number.
    request.retry.waits = {std::chrono::milliseconds(0)};
    request.manifest_refetch_wait = std::chrono::milliseconds(0);
    RunRecorder view;
    const RunEnding ending = run_patch(request, view, {});

    std::vector<std::string> asked;
    for (const auto& r : server.requests()) asked.push_back(r.path);
    std::vector<std::string> expected_asked = {"/manifest.json"};
    if (c.signature_asked) expected_asked.push_back("/manifest.json.sig");
    // A pair that doesn't verify is fetched once more; a busy .sig is tried again.
    const bool not_verified = c.failure == "Patch failed: " + not_signed();
    const bool sig_busy = c.signature && c.signature->status == 502;
    // Replaces the paths gathered so far, since the list and its signature are fetched again as a
    // pair. A busy .sig instead adds three requests for the .sig alone: one for the list, then
    // four for the signature.
    if (not_verified) expected_asked = {"/manifest.json", "/manifest.json.sig", "/manifest.json", "/manifest.json.sig"};
    if (sig_busy) expected_asked.insert(expected_asked.end(), 3, "/manifest.json.sig");
    if (c.failure.empty()) {
      EXPECT_EQ(ending, RunEnding::Completed);
      EXPECT_TRUE(view.failures.empty());
      EXPECT_EQ(read_file(game / "gh.exe"), NEW_EXE);
    } else {
      EXPECT_EQ(ending, RunEnding::Failed);
      // Stops the whole test, remaining cases included, because the lines below read failures[0].
      ASSERT_EQ(view.failures.size(), 1u);
      // "Title: text": the dialog's title, and a text its message holds.
      const std::size_t colon = c.failure.find(": ");
      // The first ": " splits the text: for "Network error: Could not reach..." it is at 13, so
      // the title is the first 13 characters and the text starts at 15.
      EXPECT_EQ(view.failures[0].failure.title, c.failure.substr(0, colon));
      EXPECT_NE(view.failures[0].failure.message.find(c.failure.substr(colon + 2)), std::string::npos)
          << view.failures[0].failure.message;
      // Holds for the forged file too: it was downloaded, but the old gh.exe must still be in
      // place and no temporary file left behind.
      EXPECT_EQ(tree(game.path()), before) << "the game folder changed";
      if (!c.client_asked) {
        // Nothing after the list: no comparing, no client file asked for.
        const bool network = view.failures[0].failure.kind == FailureKind::Network;
        std::vector<StatusPair> expected = {{"Fetching manifest\u2026", ""}};
        if (sig_busy)
          for (int i = 1; i <= 3; ++i)
            expected.push_back({"Fetching manifest\u2026", "server answered 502, retrying (" + std::to_string(i) + "/3)"});
        // The refusal's wording is left open here because the dialog's message was checked above.
        expected.push_back({network ? "Network error." : "Patch failed.", network ? "" : "{any}"});
        EXPECT_TRUE(pairs_match(expected, view.statuses, ""));
      }
    }
    // Comes last and once: the client file is requested after the list is accepted, and a forged
    // one is not requested again.
    if (c.client_asked) expected_asked.push_back("/client/gh.exe");
    EXPECT_EQ(asked, expected_asked);
    EXPECT_EQ(read_text_file(settings), c.settings);
  }
}

// The leftovers of old releases go only once a list is accepted: a refused list leaves the
// game folder exactly as it was, leftovers and all.
TEST(SignedRun, RefusedListLeavesLeftovers) {
  const SigningKey& pub = keys().publisher;
  const std::string good = release(43, "2027-01-31T12:00:00Z");
  const std::string expired = release(43, "2027-01-14T23:59:59Z");
  const std::string previous = release(41, "2027-01-31T12:00:00Z", "1.4", OLD_EXE);
  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
  };
  // One list for each ground of refusal: the signature, the expiry date and the serial. The last
  // two are signed by the trusted key, so a valid signature alone must not start the cleanup.
  const std::vector<Case> cases = {
      {"signed by another key", good, keys().stranger.signature_line(good)},
      {"expired", expired, pub.signature_line(expired)},
      {"older than kept", previous, pub.signature_line(previous)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir game, appdata;
    write_file(game / "gh.exe", OLD_EXE);
    write_file(game / "MirewickPatcher.exe", "old patcher");
    write_file(game / "Glenfallow" / "inner" / "x.txt", "stray");
    const auto before = tree(game.path());
    const fs::path settings = appdata / "settings.json";
    write_file(settings, SETTINGS);
    TestServer server;
    server.route("/manifest.json", Response::ok(c.manifest));
    server.route("/manifest.json.sig", Response::ok(c.signature));
    server.route("/client/gh.exe", Response::ok(NEW_EXE));

    RunRequest request;
    request.target = game.path();
    request.server_base = server.base_url();
    request.record = settings_record(settings);
    request.installed_version = "1.4";
    request.manifest_timeout = 5;
    request.manifest_keys = {pub.public_key()};
    request.clock = [] { return std::chrono::system_clock::time_point(*parse_utc_time("2027-01-15T00:00:00Z")); };
    RunRecorder view;
    EXPECT_EQ(run_patch(request, view, {}), RunEnding::Failed);
    // The list signed by another key is fetched twice, as in Table, but the second fetch adds no
    // status line, so all three cases show the same two.
    EXPECT_TRUE(pairs_match({{"Fetching manifest\u2026", ""}, {"Patch failed.", "{any}"}}, view.statuses, ""));
    EXPECT_EQ(tree(game.path()), before);
    EXPECT_EQ(server.request_count("/client/gh.exe"), 0u);
    EXPECT_EQ(read_text_file(settings), SETTINGS);
  }
}

#ifndef _WIN32  // nginx runs here only
// The same run over https, nginx holding a certificate made for this test: trusted through
// the request's CA file it completes; unknown to the system's store, or sent back to plain
// http, it is a network failure that changes nothing.
TEST(SignedRun, OverHttps) {
  TempDir web, certs;
  // No clock is set in this test, so the expiry is judged by the real date and has to lie far
  // ahead.
  const std::string body = release(7, "2999-01-01T00:00:00Z");
  write_file(web / "manifest.json", body);
  write_file(web / "manifest.json.sig", keys().publisher.signature_line(body));
  write_file(web / "client" / "gh.exe", NEW_EXE);
  const auto tls = test::make_test_certificate(certs.path());
  // The plain http target of the redirect. It would serve the very same list, so its request count
  // tells whether the run followed the redirect.
  TestServer plain;
  plain.route("/manifest.json", Response::ok(body));
  test::NginxServer server(web.path(), tls,
                               "    location = /down/manifest.json { return 302 " + plain.base_url() +
                                   "manifest.json; }\n");
  struct Case {
    const char* name;
    std::string base;
    std::string ca_file;
    std::string failure;  // "" when the run completes
  };
  const std::vector<Case> cases = {
      {"trusted", server.base_url(), tls.certificate.string(), ""},
      {"untrusted certificate", server.base_url(), "", "Network error"},
      {"https to http redirect", server.base_url() + "down/", tls.certificate.string(), "Network error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir game, appdata;
    write_file(game / "gh.exe", OLD_EXE);
    RunRequest request;
    request.target = game.path();
    request.server_base = c.base;
    // The file isn't created beforehand, so there is no kept serial to compare 7 with, and a
    // failed run must leave no settings file at all.
    const fs::path settings = appdata / "settings.json";
    request.record = settings_record(settings);
    request.manifest_timeout = 5;
    request.download_timeout = 5;
    request.manifest_keys = {keys().publisher.public_key()};
    request.tls.ca_file = c.ca_file;
    RunRecorder view;
    const RunEnding ending = run_patch(request, view, {});
    if (c.failure.empty()) {
      EXPECT_EQ(ending, RunEnding::Completed);
      EXPECT_EQ(read_file(game / "gh.exe"), NEW_EXE);
      EXPECT_EQ(kept_serial(Json::parse(read_file(settings))), 7u);
    } else {
      EXPECT_EQ(ending, RunEnding::Failed);
      ASSERT_EQ(view.failures.size(), 1u);
      EXPECT_EQ(view.failures[0].failure.title, c.failure) << view.failures[0].failure.message;
      EXPECT_EQ(read_file(game / "gh.exe"), OLD_EXE);
      EXPECT_FALSE(fs::exists(settings));
    }
  }
  // Checked after all cases: the redirect must be refused before any request goes out over http,
  // not after the answer has come back.
  EXPECT_EQ(plain.request_count("/manifest.json"), 0u);
}

#endif

}  // namespace
}  // namespace gf::test
