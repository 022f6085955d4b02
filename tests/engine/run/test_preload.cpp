// Pre-loading the next release and taking it on the day: what lands in the game folder,
// what stays out of it, and what the server is asked for.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/files/chunk_index.h"
#include "engine/files/paths.h"
#include "engine/run/patch_run.h"
#include "engine/run/preload.h"
#include "signing_key.h"
#include "state/settings_record.h"
#include "support/links.h"
#include "support/noise.h"
#include "support/run_fixture.h"
#include "support/run_recorder.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

using Json = nlohmann::ordered_json;

// Keeps what a run reports, in order, for the tests to search afterwards. `on_line` runs inside
// `status`, after the line is stored, so a test can act on a run while it is still going.
struct Lines : StatusSink {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> on_line;
  void status(const std::string& text, const std::string& detail) override {
    lines.push_back(detail.empty() ? text : text + " | " + detail);
    if (on_line) on_line(text);
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

struct PublishedList {
  std::string version;
  std::vector<ServedFile> files;
  std::uint64_t serial = 0;
  std::string expires = "2999-01-01T00:00:00Z";
  std::optional<std::string> live_at;
  std::optional<std::string> role;  // "next" for a list published as the next release's
  bool sign = true;
  // Only listed, after the real files: nothing is written for them on the server, so a test can
  // name a path or a size that could never be stored.
  std::vector<Json> extra;   // entries as given
  bool index = false;        // chunk indexes for the files over 1 MiB
};

PublishedList list_of(std::string version, std::vector<ServedFile> files, std::uint64_t serial) {
  PublishedList l;
  l.version = std::move(version);
  l.files = std::move(files);
  l.serial = serial;
  return l;
}

// A patch server on disk: the live release at the root, the next one in next/.
class Stand {
 public:
  // The web folder is still empty here and `publish` fills it later, also between two runs of one
  // test. The settings start at serial 100, the same number `set_up` gives the live list.
  Stand() {
    server.serve_directory("/", path_to_utf8(web.path()));
    settings = appdata.path() / "settings.json";
    write_file(settings, R"({"install_dir": "G", "installed_version": "1.4", "manifest_serial": 100})");
  }

  // Writes a release into `folder` ("" or "next/") of the web root.
  void publish(const std::string& folder, const PublishedList& list) {
    const fs::path root = web.path() / path_from_utf8(folder);
    fs::remove_all(root / "client");
    Json m = Json::object();
    m["gameVersion"] = list.version;
    m["serial"] = list.serial;
    m["expires"] = list.expires;
    if (list.role) m["role"] = *list.role;
    if (list.live_at) m["liveAt"] = *list.live_at;
    m["files"] = Json::array();
    for (const ServedFile& f : list.files) {
      write_file(root / "client" / path_from_utf8(f.path), f.content);
      Json e = entry(f.path, f.content);
      if (list.index && f.content.size() > (1u << 20)) {
        const std::string index = serialize_chunk_index(chunk_file(root / "client" / path_from_utf8(f.path)));
        const std::string name = "chunks/" + sha256_hex(f.path).substr(0, 16) + ".gfci";
        write_file(root / path_from_utf8(name), index);
        e["chunkIndex"] = {{"path", name}, {"size", index.size()}, {"sha256", sha256_hex(index)}};
      }
      m["files"].push_back(e);
    }
    for (const Json& e : list.extra) m["files"].push_back(e);
    const std::string body = m.dump(2) + "\n";
    write_file(root / "manifest.json", body);
    std::error_code ec;
    fs::remove(root / "manifest.json.sig", ec);
    if (list.sign) write_file(root / "manifest.json.sig", key.signature_line(body));
  }

  // Built anew for each run, so the record is opened again on the current settings file. The
  // installed version stays "1.4" even after a run has patched the folder.
  RunRequest request() const {
    RunRequest r;
    r.target = game.path();
    r.server_base = server.base_url();
    r.record = settings_record(settings);
    r.installed_version = "1.4";
    r.manifest_timeout = 5;
    r.download_timeout = 5;
    r.retry = RetryPolicy{0};
    r.manifest_keys = {key.public_key()};
    return r;
  }

  // The default token belongs to no stop source and so never asks for a stop.
  PreloadOutcome preload(Lines& lines, std::stop_token stop = {}) {
    return run_preload(request(), next_settings_record(settings), lines, stop);
  }

  // Requests below `prefix` ("/client/", "/next/client/") since the server started.
  std::size_t asked(const std::string& prefix) const {
    std::size_t n = 0;
    // `rfind` from position 0 matches at the start only: "/client/" doesn't count
    // "/next/client/data/a.pak", which keeps live and pre-load requests apart.
    for (const Request& r : server.requests())
      if (r.path.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  SigningKey key = SigningKey::generate();
  // Members are destroyed in reverse order, so the server goes before the folder it serves from.
  TempDir game, appdata, web;
  TestServer server;
  fs::path settings;
};

// The two trees hold the same files; a difference is told by name, not by megabytes of content.
::testing::AssertionResult same_files(const std::map<std::string, std::string>& actual,
                                      const std::map<std::string, std::string>& expected) {
  std::string diff;
  for (const auto& [path, content] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end()) diff += " missing " + path;
    else if (it->second != content) diff += " differs " + path;
  }
  // The first loop walks the expected files only; this one finds what the folder holds beyond
  // them, such as a leftover ".part".
  for (const auto& [path, content] : actual)
    if (!expected.contains(path)) diff += " extra " + path;
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

const std::string EXE = "MZ game";
const std::string A_OLD = noise(3 << 20, 1);
const std::string B = noise(5000, 3);

// Swaps 4000 bytes for 4000 others, so the length and all later offsets stay. `at` must leave 4000
// bytes before the end, or the result grows; past the end `replace` throws.
std::string changed(const std::string& s, std::size_t at, std::uint64_t seed) {
  std::string out = s;
  out.replace(at, 4000, noise(4000, seed));
  return out;
}

// Bytes 1,048,576 to 1,052,575 differ from the old file, a small part of its 3,145,728. It must
// stay below A_OLD, as constants in one file are initialized in the order they stand.
const std::string A_NEW = changed(A_OLD, 1 << 20, 2);
const std::string NEW_FILE = noise(70000, 4);

// Tests pick entries by position, [1] for data/a.pak and [2] for data/b.dat, so the order matters.
const std::vector<ServedFile> LIVE = {{"gh.exe", EXE}, {"data/a.pak", A_OLD}, {"data/b.dat", B}};
// Against LIVE one file changes and one is new; the other two are the same and have no place in a
// pre-load.
const std::vector<ServedFile> NEXT = {{"gh.exe", EXE}, {"data/a.pak", A_NEW}, {"data/b.dat", B},
                                    {"data/new.pak", NEW_FILE}};

// A stand whose game folder is current with live 1.4 and whose server has 1.5 in next/.
void set_up(Stand& s, const PublishedList& next) {
  s.publish("", list_of("1.4", LIVE, 100));
  lay_out(s.game.path(), LIVE);
  s.publish("next/", next);
}

PublishedList next_release() {
  PublishedList n = list_of("1.5", NEXT, 101);
  n.live_at = "2027-01-31T12:00:00Z";
  n.role = "next";
  n.index = true;
  return n;
}

TEST(Preload, PreloadsTheChangingFilesAndTheDayFetchesOnlyTheList) {
  Stand s;
  set_up(s, next_release());
  Lines lines;
  const PreloadOutcome out = s.preload(lines);
  ASSERT_EQ(out.ending, PreloadEnding::Preloaded) << lines.all();
  EXPECT_EQ(out.files, 2u);
  // The live game is untouched; the changing files wait in the pre-load folder.
  EXPECT_TRUE(same_files(tree(s.game.path(), PRELOAD_FOLDER), as_map(LIVE)));
  EXPECT_TRUE(same_files(tree(preload_folder(s.game.path())), as_map({{"data/a.pak", A_NEW}, {"data/new.pak", NEW_FILE}})));
  // The changed big file came by chunk update against the current copy, not whole.
  for (const Request& r : s.server.requests()) {
    // A request without Range would be a download of the whole 3 MiB.
    if (r.path == "/next/client/data/a.pak") {
      EXPECT_TRUE(r.header("Range").has_value());
    }
  }
  EXPECT_NE(lines.all().find("Pre-loading 1.5: "), std::string::npos) << lines.all();
  EXPECT_TRUE(text_matches("Version 1.5 is pre-loaded and will be ready on 2027-01-31 {any}.", lines.lines.back(), ""))
      << lines.all();
  // The live serial is the live list's alone; the next one's is kept apart.
  EXPECT_EQ(settings_record(s.settings)->kept_serial(), 100u);
  EXPECT_EQ(next_settings_record(s.settings)->kept_serial(), 101u);

  // Release day: the same files go live.
  const std::size_t before = s.asked("/client/");
  // Serial 102 is above both the live 100 and the pre-loaded list's 101. The count is taken
  // before, as the server's requests add up over the whole test.
  s.publish("", list_of("1.5", NEXT, 102));
  RunRecorder view("1.4");
  ASSERT_EQ(run_patch(s.request(), view, {}), RunEnding::Completed) << dump(view.statuses);
  EXPECT_EQ(s.asked("/client/"), before);
  // The pre-load folder isn't left out of the tree this time, so a file still waiting in it would
  // show as extra.
  EXPECT_TRUE(same_files(tree(s.game.path()), as_map(NEXT)));
  EXPECT_NE(dump(view.statuses).find("came from the pre-load"), std::string::npos) << dump(view.statuses);
}

TEST(Preload, AFileChangedAfterThePreloadIsFetchedAndTheStaleCopyRemoved) {
  Stand s;
  set_up(s, next_release());
  Lines lines;
  ASSERT_EQ(s.preload(lines).ending, PreloadEnding::Preloaded) << lines.all();

  // Made from A_OLD, not A_NEW, so it differs from the pre-loaded copy in two places: around 1
  // MiB, where the old bytes are back, and at 2 MiB.
  const std::string a_final = changed(A_OLD, 2 << 20, 9);
  std::vector<ServedFile> live = NEXT;
  live[1].content = a_final;
  s.publish("", list_of("1.5", live, 102));
  RunRecorder view("1.4");
  ASSERT_EQ(run_patch(s.request(), view, {}), RunEnding::Completed) << dump(view.statuses);
  // `list_of` leaves the chunk index off, so the file is expected whole, in one request.
  // data/new.pak still matches its pre-loaded copy and needs none.
  EXPECT_EQ(s.server.request_count("/client/data/a.pak"), 1u);
  EXPECT_EQ(s.server.request_count("/client/data/new.pak"), 0u);
  EXPECT_TRUE(same_files(tree(s.game.path()), as_map(live)));  // the stale copy neither used nor left behind
}

// A fix to the current release before the day leaves the pre-load for the release to come;
// once the server has no next release, nothing pre-loaded is of use and it goes.
TEST(Preload, AFixBeforeTheDayKeepsThePreloadUntilNoReleaseIsToCome) {
  Stand s;
  set_up(s, next_release());
  Lines lines;
  ASSERT_EQ(s.preload(lines).ending, PreloadEnding::Preloaded) << lines.all();
  const auto preloaded = as_map({{"data/a.pak", A_NEW}, {"data/new.pak", NEW_FILE}});

  std::vector<ServedFile> fix = LIVE;
  fix[2].content = noise(6000, 5);
  // The waiting 1.5 list has serial 101 too. That is no clash, because the live and the next
  // serial are kept in separate records.
  s.publish("", list_of("1.4.1", fix, 101));
  RunRecorder view("1.4");
  ASSERT_EQ(run_patch(s.request(), view, {}), RunEnding::Completed) << dump(view.statuses);
  EXPECT_TRUE(same_files(tree(s.game.path(), PRELOAD_FOLDER), as_map(fix)));
  EXPECT_TRUE(same_files(tree(preload_folder(s.game.path())), preloaded));

  // With next/ gone the server has no next manifest to give, while the live release stays in
  // place.
  fs::remove_all(s.web.path() / "next");
  EXPECT_EQ(s.preload(lines).ending, PreloadEnding::NoNextRelease) << lines.all();
  EXPECT_FALSE(fs::exists(preload_folder(s.game.path())));
  EXPECT_TRUE(same_files(tree(s.game.path()), as_map(fix)));
}

struct RefusedCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::function<void(PublishedList&)> change;
};

class PreloadRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PreloadRefused, NothingIsPreloaded) {
  Stand s;
  PublishedList next = next_release();
  // The change is made before publishing, so the signature, where there is one, fits the changed
  // list and only the one altered point can be the reason for the refusal.
  GetParam().change(next);
  set_up(s, next);
  Lines lines;
  const PreloadOutcome out = s.preload(lines);
  EXPECT_EQ(out.ending, PreloadEnding::Refused) << lines.all();
  EXPECT_EQ(s.asked("/next/client/"), 0u);
  EXPECT_EQ(tree(preload_folder(s.game.path())).size(), 0u);
  EXPECT_TRUE(same_files(tree(s.game.path()), as_map(LIVE)));
  // A refused list must leave no serial behind, or its number would count against later lists.
  EXPECT_EQ(next_settings_record(s.settings)->kept_serial(), 0u);
  EXPECT_NE(lines.all().find("Not pre-loading"), std::string::npos) << lines.all();
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PreloadRefused,
    ::testing::Values(RefusedCase{"Unsigned", [](PublishedList& n) { n.sign = false; }},
                      RefusedCase{"OlderThanTheLiveRelease", [](PublishedList& n) { n.serial = 99; }},
                      RefusedCase{"Expired", [](PublishedList& n) { n.expires = "2001-01-01T00:00:00Z"; }},
                      // The live list (or one signed before lists said what they are for).
                      RefusedCase{"NotMarkedAsTheNextRelease", [](PublishedList& n) { n.role.reset(); }},
                      RefusedCase{"MarkedAsLive", [](PublishedList& n) { n.role = "live"; }},
                      RefusedCase{"RefusedPath",
                                  [](PublishedList& n) { n.extra.push_back(entry("data/x\x01y.pak", "bad")); }}),
    [](const auto& info) { return info.param.name; });

TEST(Preload, AStoppedPreloadResumesAndNeverTouchesTheLiveFiles) {
  Stand s;
  PublishedList next = next_release();
  next.index = false;  // whole files: the ".part" is what a stop leaves
  set_up(s, next);
  std::stop_source stop;
  Lines first;
  first.on_line = [&](const std::string& text) {
    // Progress that still reads ": 0 /" is let pass, so that the stop comes once something has
    // arrived; the test needs a ".part" with bytes in it.
    if (text.rfind("Pre-loading 1.5: ", 0) == 0 && text.find(": 0 /") == std::string::npos) stop.request_stop();
  };
  RunRequest limited = s.request();
  limited.download_limit = 1 << 20;  // slow enough to be stopped mid-file
  // With one connection a single file is on its way when the stop comes, and the size check below
  // expects it to be data/a.pak.
  limited.connections = 1;
  const PreloadOutcome out = run_preload(limited, next_settings_record(s.settings), first, stop.get_token());
  ASSERT_EQ(out.ending, PreloadEnding::Stopped) << first.all();
  EXPECT_TRUE(same_files(tree(s.game.path(), PRELOAD_FOLDER), as_map(LIVE)));
  const auto part = fs::file_size(preload_folder(s.game.path()) / "data" / "a.pak.part");
  // An empty ".part" would give the second run nothing to continue from.
  ASSERT_GT(part, 0u);

  Lines second;
  ASSERT_EQ(s.preload(second).ending, PreloadEnding::Preloaded) << second.all();
  // Offsets start at 0, so a part of 1,000,000 bytes is continued with "bytes=1000000-", its first
  // missing byte. The request list also holds the first run's requests, but those began without a
  // part.
  bool resumed = false;
  for (const Request& r : s.server.requests())
    if (r.path == "/next/client/data/a.pak" && r.header("Range") == "bytes=" + std::to_string(part) + "-")
      resumed = true;
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(same_files(tree(s.game.path(), PRELOAD_FOLDER), as_map(LIVE)));
  EXPECT_TRUE(same_files(tree(preload_folder(s.game.path())), as_map({{"data/a.pak", A_NEW}, {"data/new.pak", NEW_FILE}})));
}

TEST(Preload, TooLittleDiskIsSaidAndNothingFetched) {
  Stand s;
  PublishedList next = next_release();
  // Far beyond any disk this runs on.
  next.extra.push_back(Json{{"path", "data/huge.pak"}, {"size", std::uint64_t{1} << 55}, {"sha256", std::string(64, 'a')}});
  // Publishing works although the listed file is 1 << 55 bytes, 32 PiB, because extra entries are
  // never written to disk.
  set_up(s, next);
  Lines lines;
  const PreloadOutcome out = s.preload(lines);
  EXPECT_EQ(out.ending, PreloadEnding::NoSpace) << lines.all();
  EXPECT_TRUE(text_matches("Not pre-loading 1.5: it needs {any} MB with room to install it, {any} MB are free on {any}.",
                           lines.lines.back(), ""))
      << lines.all();
  EXPECT_EQ(s.asked("/next/client/"), 0u);
  EXPECT_TRUE(same_files(tree(s.game.path()), as_map(LIVE)));
}

TEST(Preload, AFolderBehindTheLiveReleaseWaitsUntilPatched) {
  Stand s;
  set_up(s, next_release());
  // data/b.dat is the same in 1.4 and 1.5, so a pre-load wouldn't fetch it. That it differs from
  // the live list is enough to hold the pre-load back.
  write_file(s.game.path() / "data/b.dat", "an older b");
  Lines lines;
  EXPECT_EQ(s.preload(lines).ending, PreloadEnding::NotCurrent) << lines.all();
  EXPECT_EQ(s.asked("/next/client/"), 0u);
  EXPECT_FALSE(fs::exists(preload_folder(s.game.path())));

  RunRecorder view("1.4");
  // The run brings data/b.dat back to the live content although the version is already 1.4; after
  // that the same pre-load goes through.
  ASSERT_EQ(run_patch(s.request(), view, {}), RunEnding::Completed) << dump(view.statuses);
  EXPECT_EQ(s.preload(lines).ending, PreloadEnding::Preloaded) << lines.all();
}


// ---- what may stand in the folders, and what must never be taken ----

std::string settings_version(const Stand& s) {
  return Json::parse(read_file(s.settings)).value("installed_version", std::string());
}

#ifndef _WIN32
std::uint64_t links_of(const fs::path& p) { return fs::hard_link_count(p); }
#endif

// The day's run after a pre-load, with the folders changed under it: before the run (the
// pre-load folder as another user of a shared folder could leave it), or once a pre-loaded
// copy has passed its checks and is about to be renamed in. Whatever happens, nothing
// outside changes, nothing is installed that isn't the listed file, and a copy that can't
// be taken is fetched.
struct DayCase {
  std::string name;
  std::function<bool(const fs::path& game, const fs::path& outside)> before_day;
  // False when this system doesn't let the test make the change (Windows holds what the
  // run has open).
  std::function<bool(const fs::path& game, const fs::path& outside, const std::string& rel)> at_move = {};
  bool fails = false;  // the run fails, the version unrecorded
};

void PrintTo(const DayCase& c, std::ostream* os) { *os << c.name; }

class PreloadDay : public ::testing::TestWithParam<DayCase> {};

TEST_P(PreloadDay, OnlyTheListedBytesAreInstalled) {
  Stand s;
  set_up(s, next_release());
  Lines lines;
  ASSERT_EQ(s.preload(lines).ending, PreloadEnding::Preloaded) << lines.all();
  TempDir outside_dir;
  const fs::path outside = outside_dir.path();
  lay_out(outside, {{"a.pak", A_NEW}, {"keep.txt", "kept"}});
  const fs::path game = s.game.path();
  if (GetParam().before_day && !GetParam().before_day(game, outside)) GTEST_SKIP() << "no such link here";
  const auto outside_before = tree(outside);

  s.publish("", list_of("1.5", NEXT, 102));
  RunRequest request = s.request();
  bool asked = false, changed = false;
  if (GetParam().at_move)
    request.before_preload_move = [&](const std::string& rel) {
      if (asked) return;
      asked = true;
      changed = GetParam().at_move(game, outside, rel);
    };
  RunRecorder view("1.4");
  const RunEnding ending = run_patch(request, view, {});
  EXPECT_EQ(tree(outside), outside_before);
  if (GetParam().at_move && !changed) GTEST_SKIP() << "the folder could not be changed mid-run here";
  if (GetParam().fails) {
    EXPECT_EQ(ending, RunEnding::Failed) << dump(view.statuses);
    EXPECT_EQ(settings_version(s), "1.4");
    return;
  }
  ASSERT_EQ(ending, RunEnding::Completed) << dump(view.statuses);
  EXPECT_TRUE(same_files(tree(game, PRELOAD_FOLDER), as_map(NEXT)));
#ifndef _WIN32
  EXPECT_EQ(links_of(game / "data" / "a.pak"), 1u);
  EXPECT_EQ(links_of(game / "data" / "new.pak"), 1u);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Preload, PreloadDay,
    ::testing::Values(
        // Swapped while it was hashed: the bytes checked are not the bytes at the name.
        DayCase{"ACopySwappedAfterItsCheck", {},
                [](const fs::path& game, const fs::path&, const std::string& rel) {
                  const fs::path copy = local_file(preload_folder(game), rel);
                  write_file(copy.string() + ".swap", std::string(fs::file_size(copy), '\0'));
                  std::error_code ec;
                  fs::rename(copy.string() + ".swap", copy, ec);
                  return !ec;
                }},
        // Another name of a file outside: its owner would rewrite the game file later.
        DayCase{"ACopyThatIsAHardLinkToAFileOutside",
                [](const fs::path& game, const fs::path& outside) {
                  const fs::path copy = preload_folder(game) / "data" / "a.pak";
                  fs::remove(copy);
                  std::error_code ec;
                  fs::create_hard_link(outside / "a.pak", copy, ec);
                  return !ec;
                }},
        // A game folder swapped for a link to outside once the copy was checked.
        DayCase{"AGameFolderSwappedForALinkDuringTheCheck", {},
                [](const fs::path& game, const fs::path& outside, const std::string&) {
                  std::error_code ec;
                  fs::rename(game / "data", outside.parent_path() / (outside.filename().string() + "-moved"), ec);
                  return !ec && make_folder_link(outside, game / "data");
                },
                true},
        // A folder of the pre-load that leads outside: what lies there stays there.
        DayCase{"AFolderLinkInsideThePreload",
                [](const fs::path& game, const fs::path& outside) {
                  const fs::path data = preload_folder(game) / "data";
                  lay_out(outside / "pdata", {{"a.pak", A_NEW}, {"new.pak", NEW_FILE}});
                  fs::remove_all(data);
                  return make_folder_link(outside / "pdata", data);
                }},
        // The pre-load folder itself made by someone else as a link.
        DayCase{"ThePreloadFolderALink",
                [](const fs::path& game, const fs::path& outside) {
                  lay_out(outside / "pre", {{"data/a.pak", A_NEW}, {"data/new.pak", NEW_FILE}});
                  fs::remove_all(preload_folder(game));
                  return make_folder_link(outside / "pre", preload_folder(game));
                }}),
    [](const auto& info) { return info.param.name; });

// A link planted in the pre-load folder while the pre-load is at work takes no write: not
// outside the game folder, not into the live game.
TEST(Preload, ALinkPlantedWhileItRunsTakesNoWrite) {
  struct Case {
    const char* name;
    bool into_the_game;  // the link leads to the game's own data folder
  };
  for (const Case c : {Case{"to a folder outside", false}, Case{"to the live game's folder", true}}) {
    SCOPED_TRACE(c.name);
    Stand s;
    PublishedList next = next_release();
    next.index = false;
    set_up(s, next);
    TempDir outside;
    lay_out(outside.path(), {{"keep.txt", "kept"}});
    const fs::path data = preload_folder(s.game.path()) / "data";
    const fs::path target = c.into_the_game ? s.game.path() / "data" : outside.path();
    TempDir away;
    bool planted = false;
    s.server.route("/next/client/data/a.pak", Handler([&](const Request& r) {
                     std::error_code ec;
                     fs::rename(data, away.path() / "data", ec);
                     planted = !ec && make_folder_link(target, data);
                     return ranged(r, A_NEW);
                   }));
    RunRequest request = s.request();
    request.connections = 1;
    Lines lines;
    const PreloadOutcome out = run_preload(request, next_settings_record(s.settings), lines, {});
    if (!planted) {
      // Windows refuses to move a folder the pre-load holds open: nothing to swap.
      std::printf("[   NOTE   ] the folder could not be swapped here: %s\n", c.name);
      continue;
    }
    EXPECT_EQ(out.ending, PreloadEnding::Failed) << lines.all();
    EXPECT_EQ(tree(outside.path()), as_map({{"keep.txt", "kept"}}));
    EXPECT_TRUE(same_files(tree(s.game.path(), PRELOAD_FOLDER), as_map(LIVE)));
  }
}

// Release day as the publisher does it: the next list goes live and next/ is removed. The
// window's idle pre-load meets the 404 first; what it pre-loaded is still taken.
TEST(Preload, OnReleaseDayTheIdlePreloadKeepsWhatTheLiveListNeeds) {
  Stand s;
  set_up(s, next_release());
  Lines lines;
  ASSERT_EQ(s.preload(lines).ending, PreloadEnding::Preloaded) << lines.all();
  s.publish("", list_of("1.5", NEXT, 102));
  fs::remove_all(s.web.path() / "next");
  EXPECT_EQ(s.preload(lines).ending, PreloadEnding::NoNextRelease) << lines.all();
  EXPECT_TRUE(same_files(tree(preload_folder(s.game.path())), as_map({{"data/a.pak", A_NEW}, {"data/new.pak", NEW_FILE}})));

  const std::size_t before = s.asked("/client/");
  RunRecorder view("1.4");
  ASSERT_EQ(run_patch(s.request(), view, {}), RunEnding::Completed) << dump(view.statuses);
  EXPECT_EQ(s.asked("/client/"), before);
  EXPECT_TRUE(same_files(tree(s.game.path()), as_map(NEXT)));
}

// Clearing the pre-load removes a link in it, never what the link leads to.
TEST(Preload, ClearingRemovesLinksInsideNotWhatTheyLeadTo) {
  Stand s;
  set_up(s, next_release());
  Lines lines;
  ASSERT_EQ(s.preload(lines).ending, PreloadEnding::Preloaded) << lines.all();
  TempDir documents;
  lay_out(documents.path(), {{"letter.txt", "the player's"}, {"deep/photo.png", "also theirs"}});
  if (!make_folder_link(documents.path(), preload_folder(s.game.path()) / "docs")) GTEST_SKIP() << "no folder link here";
  fs::remove_all(s.web.path() / "next");  // no release to come, and the folder current
  const PreloadEnding ending = s.preload(lines).ending;
  // Wine can't remove the link itself (it shows a host link as a junction it won't delete);
  // what the link leads to must stay there too.
  if (links_are_removable()) {
    EXPECT_EQ(ending, PreloadEnding::NoNextRelease) << lines.all();
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(preload_folder(s.game.path()), ec)));
  }
  EXPECT_EQ(tree(documents.path()), as_map({{"letter.txt", "the player's"}, {"deep/photo.png", "also theirs"}}));
}

// The next list's files are fetched as the run fetches the live list's: by their encoded
// paths, and from a mirror when the primary lacks one.
TEST(Preload, FilesComeByEncodedPathsAndFromMirrors) {
  Stand s;
  PublishedList next = next_release();
  next.files.push_back({"data/a b#c 100%.pak", "odd name"});
  set_up(s, next);
  TestServer mirror;
  const TempDir mirror_dir;
  // Into a folder not there yet: mingw's copy refuses to merge into an existing one.
  const fs::path mirror_web = mirror_dir.path() / "web";
  fs::copy(s.web.path(), mirror_web, fs::copy_options::recursive);
  mirror.serve_directory("/", path_to_utf8(mirror_web));
  fs::remove(s.web.path() / "next" / "client" / "data" / "new.pak");  // the primary lacks it
  RunRequest request = s.request();
  request.server_base = s.server.base_url() + ";" + mirror.base_url();
  Lines lines;
  ASSERT_EQ(run_preload(request, next_settings_record(s.settings), lines, {}).ending, PreloadEnding::Preloaded)
      << lines.all();
  EXPECT_TRUE(same_files(tree(preload_folder(s.game.path())),
                         as_map({{"data/a.pak", A_NEW}, {"data/new.pak", NEW_FILE}, {"data/a b#c 100%.pak", "odd name"}})));
  EXPECT_EQ(mirror.request_count("/next/client/data/new.pak"), 1u);
}

// Sizes that wrap a 64-bit sum must not read as a small need.
TEST(Preload, SizesThatWouldWrapTheSumStillNeedMoreThanTheDisk) {
  Stand s;
  PublishedList next = next_release();
  for (const char* name : {"data/x.pak", "data/y.pak"})
    next.extra.push_back(Json{{"path", name}, {"size", std::uint64_t{1} << 63}, {"sha256", std::string(64, 'a')}});
  set_up(s, next);
  Lines lines;
  EXPECT_EQ(s.preload(lines).ending, PreloadEnding::NoSpace) << lines.all();
  EXPECT_EQ(s.asked("/next/client/"), 0u);
}

#ifndef _WIN32
// Installed files are readable as the user's other files are; the ".part" and the copy in
// the pre-load folder stay the owner's alone until they go in (a group-writable umask
// included, whose copies would otherwise be refused on the day and fetched again).
TEST(Preload, FilesTakeTheModeTheUsersUmaskGives) {
  for (const auto& [mask, mode] : {std::pair{022, 0644}, std::pair{002, 0664}}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(static_cast<mode_t>(mask));
    Stand s;
    set_up(s, next_release());
    Lines lines;
    const PreloadEnding preloaded = s.preload(lines).ending;
    const auto copy_mode = fs::status(preload_folder(s.game.path()) / "data" / "new.pak").permissions();
    s.publish("", list_of("1.5", NEXT, 102));
    const std::size_t before = s.asked("/client/");
    RunRecorder view("1.4");
    const RunEnding ending = run_patch(s.request(), view, {});
    ::umask(old);
    ASSERT_EQ(preloaded, PreloadEnding::Preloaded) << lines.all();
    EXPECT_EQ(copy_mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(ending, RunEnding::Completed) << dump(view.statuses);
    EXPECT_EQ(s.asked("/client/"), before);
    for (const char* rel : {"data/a.pak", "data/new.pak"})
      EXPECT_EQ(fs::status(s.game.path() / rel).permissions() & fs::perms::all, static_cast<fs::perms>(mode)) << rel;
  }
}
#endif

}  // namespace
}  // namespace gf::test
