// The patcher's update of its own installation: which lists it takes, the swap and its
// journal, and that a swap cut short or never confirmed leaves the old installation.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/paths.h"
#include "engine/run/patcher_update.h"
#include "signing_key.h"
#include "support/links.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

using namespace std::chrono_literals;

const std::vector<ServedFile> OLD = {
    {"GlenFallowPatcher.exe", "patcher 1"}, {"Qt6Core.dll", "qt 6.4"}, {"data/gf_bg.png", "picture"},
    {"data/old_only.txt", "kept"}, {"Qt6Widgets.dll", "widgets 6.4"}};
const std::vector<ServedFile> NEW = {
    {"GlenFallowPatcher.exe", "patcher 2"}, {"Qt6Core.dll", "qt 6.5"}, {"data/gf_bg.png", "picture"},
    {"platforms/qwindows.dll", "plugin"}};

std::map<std::string, std::string> new_installation() {
  auto m = as_map(NEW);
  // An update adds and replaces; of the files it doesn't list it removes only the
  // installation's own (Qt6Widgets.dll), never another.
  m["data/old_only.txt"] = "kept";
  return m;
}

std::string patcher_list(const std::vector<ServedFile>& files, const std::string& version, json serial = nullptr,
                         std::uint64_t first_size = 0) {
  json m = json::object();
  m["patcherVersion"] = version;
  if (!serial.is_null()) {
    m["serial"] = serial;
    m["expires"] = "2030-01-01T00:00:00Z";
  }
  m["files"] = json::array();
  for (const auto& f : files) m["files"].push_back(entry(f.path, f.content));
  if (first_size) m["files"][0]["size"] = first_size;
  return m.dump(2) + "\n";
}

struct Recorder : StatusSink {
  std::vector<StatusPair> seen;
  void status(const std::string& text, const std::string& detail) override { seen.emplace_back(text, detail); }
};

struct MemoryRecord : ReleaseRecord {
  std::uint64_t serial = 0;
  std::uint64_t kept_serial() const override { return serial; }
  void keep_serial(std::uint64_t s) override { serial = s; }
  void record_installed_version(const nlohmann::ordered_json&) override {}
};

struct UpdateSetup {
  TempDir tmp;
  TestServer server;
  fs::path install = tmp.path() / "install";
  std::shared_ptr<MemoryRecord> record = std::make_shared<MemoryRecord>();
  int started = 0;
  int ended = 0;  // new programs ended for not saying they run

  explicit UpdateSetup(const std::string& list = patcher_list(NEW, "2")) {
    lay_out(install, OLD);
    lay_out(tmp.path() / "web", NEW);
    server.serve_directory("/patcher/client/", path_to_utf8(tmp.path() / "web"));
    server.route("/patcher/manifest.json", Response::ok(list));
  }

  // A new program that starts and says so, as the real one does first thing.
  PatcherUpdateRequest request() {
    PatcherUpdateRequest r;
    r.install_dir = install;
    r.program = "GlenFallowPatcher.exe";
    r.running_version = "1";
    r.server_base = server.base_url();
    r.record = record;
    r.keys = {};
    r.retry = RetryPolicy{0};
    r.confirm_within = 5s;
    r.rename_patience = 200ms;
    r.start = [this](const fs::path& program, const std::vector<std::string>&) {
      ++started;
      EXPECT_EQ(read_file(program), "patcher 2");
      return confirm_patcher_started(install, "2");
    };
    r.end_started = [this] { ++ended; };
    r.built_serial = 0;
    return r;
  }
};

TEST(PatcherUpdate, SwapsHandsOverAndTheNewProgramClearsWhatWasSetAside) {
  UpdateSetup s;
  Recorder status;
  const PatcherUpdateOutcome out = update_patcher(s.request(), status);
  ASSERT_EQ(out.ending, PatcherUpdateEnding::Handed) << out.message;
  EXPECT_EQ(out.version, "2");
  EXPECT_EQ(s.started, 1);
  EXPECT_EQ(s.ended, 0);
  EXPECT_EQ(status.seen.front().first, "Updating the patcher to version 2\u2026");
  // The same file on the server is neither fetched nor swapped.
  EXPECT_EQ(s.server.request_count("/patcher/client/data/gf_bg.png"), 0u);
  EXPECT_EQ(tree(s.install).count("GlenFallowPatcher.exe"), 1u);
  EXPECT_TRUE(fs::exists(s.install / "patcher-update" / "aside" / "Qt6Core.dll"));

  // The new program, once the old one has gone.
  EXPECT_EQ(settle_patcher_update(s.install, "2"), SwapSettled::Finished);
  EXPECT_EQ(tree(s.install), new_installation());
  EXPECT_FALSE(fs::exists(s.install / "patcher-update"));

  // And from now on it is current.
  Recorder again;
  EXPECT_EQ(update_patcher([&] { auto r = s.request(); r.running_version = "2"; return r; }(), again).ending,
            PatcherUpdateEnding::Current);
}

// A primary that serves the list but lost a file: the file comes from the mirror.
TEST(PatcherUpdate, AFileMissingOnThePrimaryComesFromAMirror) {
  UpdateSetup s;
  TestServer primary;
  primary.route("/patcher/manifest.json", Response::ok(patcher_list(NEW, "2")));
  auto r = s.request();
  r.server_base = primary.base_url() + ";" + s.server.base_url();
  Recorder status;
  EXPECT_EQ(update_patcher(r, status).ending, PatcherUpdateEnding::Handed);
  EXPECT_EQ(s.server.request_count("/patcher/client/Qt6Core.dll"), 1u);
  EXPECT_EQ(settle_patcher_update(s.install, "2"), SwapSettled::Finished);
  EXPECT_EQ(tree(s.install), new_installation());
}

// The patcher's own files may have any name: each is asked for at its path percent-encoded,
// on the primary and on a mirror alike.
TEST(PatcherUpdate, FilesWithSpacesHashesAndAccentsAreFetchedByTheirEncodedPaths) {
  std::vector<ServedFile> files = NEW;
  files.push_back({"data/Read me #1.txt", "read me"});
  files.push_back({"data/\xC3\xA9t\xC3\xA9 100%.txt", "summer"});
  UpdateSetup s(patcher_list(files, "2"));
  s.server.route("/patcher/client/data/Read%20me%20%231.txt", Response::ok("read me"));
  TestServer primary;
  primary.route("/patcher/manifest.json", Response::ok(patcher_list(files, "2")));
  primary.route("/patcher/client/data/Read%20me%20%231.txt", Response::ok("read me"));
  primary.serve_directory("/patcher/client/", path_to_utf8(s.tmp.path() / "web"));
  s.server.route("/patcher/client/data/%C3%A9t%C3%A9%20100%25.txt", Response::ok("summer"));
  auto r = s.request();
  r.server_base = primary.base_url() + ";" + s.server.base_url();
  Recorder status;
  const PatcherUpdateOutcome out = update_patcher(r, status);
  ASSERT_EQ(out.ending, PatcherUpdateEnding::Handed) << out.message;
  EXPECT_EQ(primary.request_count("/patcher/client/data/Read%20me%20%231.txt"), 1u);
  EXPECT_EQ(primary.request_count("/patcher/client/data/%C3%A9t%C3%A9%20100%25.txt"), 1u);  // not there
  EXPECT_EQ(s.server.request_count("/patcher/client/data/%C3%A9t%C3%A9%20100%25.txt"), 1u);
  EXPECT_EQ(settle_patcher_update(s.install, "2"), SwapSettled::Finished);
  auto expected = new_installation();
  expected["data/Read me #1.txt"] = "read me";
  expected["data/\xC3\xA9t\xC3\xA9 100%.txt"] = "summer";
  EXPECT_EQ(tree(s.install), expected);
}

TEST(PatcherUpdate, AnInstallationAlreadyAsListedIsCurrentWhateverItsVersionSays) {
  UpdateSetup s;
  lay_out(s.install, NEW);
  fs::remove(s.install / "data/old_only.txt");
  fs::remove(s.install / "Qt6Widgets.dll");
  Recorder status;
  EXPECT_EQ(update_patcher(s.request(), status).ending, PatcherUpdateEnding::Current);
  EXPECT_EQ(s.started, 0);
  EXPECT_TRUE(status.seen.empty());
}

TEST(PatcherUpdate, ANewProgramThatNeverConfirmsIsRolledBack) {
  UpdateSetup s;
  auto r = s.request();
  r.confirm_within = 300ms;
  r.start = [](const fs::path&, const std::vector<std::string>&) { return true; };
  // Ended before its files go, so it doesn't carry on from them.
  r.end_started = [&] {
    ++s.ended;
    EXPECT_EQ(read_file(s.install / "GlenFallowPatcher.exe"), "patcher 2");
  };
  Recorder status;
  const PatcherUpdateOutcome out = update_patcher(r, status);
  EXPECT_EQ(out.ending, PatcherUpdateEnding::RolledBack);
  EXPECT_EQ(out.message, "The new patcher did not start within 1 s.");
  EXPECT_EQ(tree(s.install), as_map(OLD));
  EXPECT_EQ(s.ended, 1);

  // A program that can't be started at all, likewise.
  r.start = [](const fs::path&, const std::vector<std::string>&) { return false; };
  EXPECT_EQ(update_patcher(r, status).ending, PatcherUpdateEnding::RolledBack);
  EXPECT_EQ(tree(s.install), as_map(OLD));
  EXPECT_EQ(s.ended, 1) << "nothing started, nothing to end";
}

// A stop (the window closing) once the swap has begun: before the new program starts the
// swap is undone and nothing starts; once it has started the update goes on to its end.
// Never the new program started and its files then taken away.
TEST(PatcherUpdate, AStopDuringTheSwapEitherUndoesItBeforeTheStartOrFinishes) {
  {
    SCOPED_TRACE("stopped while the files are renamed");
    UpdateSetup s;
    std::stop_source stop;
    auto r = s.request();
    r.at_step = [&](int step) {
      if (step == 3) stop.request_stop();
    };
    Recorder status;
    EXPECT_EQ(update_patcher(r, status, stop.get_token()).ending, PatcherUpdateEnding::Stopped);
    EXPECT_EQ(s.started, 0);
    EXPECT_EQ(tree(s.install), as_map(OLD));
  }
  {
    SCOPED_TRACE("stopped once the new program was started");
    UpdateSetup s;
    std::stop_source stop;
    std::jthread says_it_runs;
    auto r = s.request();
    r.start = [&](const fs::path&, const std::vector<std::string>&) {
      ++s.started;
      stop.request_stop();
      // The new program takes a moment to say it runs.
      says_it_runs = std::jthread([&] {
        std::this_thread::sleep_for(300ms);
        confirm_patcher_started(s.install, "2");
      });
      return true;
    };
    Recorder status;
    EXPECT_EQ(update_patcher(r, status, stop.get_token()).ending, PatcherUpdateEnding::Handed);
    EXPECT_EQ(s.started, 1);
    EXPECT_EQ(s.ended, 0);
    EXPECT_EQ(settle_patcher_update(s.install, "2"), SwapSettled::Finished);
    EXPECT_EQ(tree(s.install), new_installation());
  }
}

TEST(PatcherUpdate, ARenameThatKeepsFailingIsRolledBack) {
  UpdateSetup s;
  auto r = s.request();
  // Once the swap has begun, what is still staged is taken away: the next rename fails
  // however often it is tried. (On Windows the file whose rename comes next is held so that
  // nobody can open it; it goes at the step after.)
  bool taken = false;
  r.at_step = [&](int step) {
    if (step < 2 || taken) return;
    std::error_code ec;
    fs::remove_all(s.install / "patcher-update" / "staged", ec);
    taken = !ec;
  };
  Recorder status;
  const PatcherUpdateOutcome out = update_patcher(r, status);
  EXPECT_EQ(out.ending, PatcherUpdateEnding::RolledBack) << out.message;
  EXPECT_NE(out.message.find("Could not rename"), std::string::npos) << out.message;
  EXPECT_EQ(s.started, 0);
  EXPECT_EQ(tree(s.install), as_map(OLD));
  EXPECT_FALSE(fs::exists(s.install / "patcher-update"));
}

// The installation as a kill after each step of the swap would leave it (a copy taken
// there): whichever program starts next settles it into the old installation or the new
// one, never a mix.
// Each row's swap is killed after every step in turn, and the state it left settled.
struct KillCase {
  const char* name;
  bool second_names;  // the system gives a file a second name (POSIX, or NTFS for a file not in use)
  bool confirms;      // the new program says it runs; otherwise the swap is undone, and killed on the way
};

class PatcherUpdateKills : public ::testing::TestWithParam<KillCase> {};

// The installation as a kill would leave it. On Windows the file whose rename comes next is
// held so that nobody else can open it: a staged one holds the new release's bytes, one set
// aside (put back by a roll back) the old installation's, and those are copied instead.
void copy_installation(const fs::path& install, const fs::path& to) {
  const fs::path staged = install / "patcher-update" / "staged";
  const fs::path aside = install / "patcher-update" / "aside";
  for (const auto& e : fs::recursive_directory_iterator(install)) {
    const fs::path rel = e.path().lexically_relative(install);
    if (e.is_directory()) {
      fs::create_directories(to / rel);
      continue;
    }
    fs::create_directories((to / rel).parent_path());
    std::error_code ec;
    fs::copy_file(e.path(), to / rel, ec);
    if (!ec) continue;
    const auto below = [&](const fs::path& folder) {
      const fs::path r = e.path().lexically_relative(folder);
      return r.empty() || *r.begin() == ".." ? std::string() : r.generic_string();
    };
    const auto was = below(staged).empty() ? as_map(OLD) : as_map(NEW);
    const std::string name = below(staged).empty() ? below(aside) : below(staged);
    ASSERT_TRUE(was.count(name)) << path_to_utf8(rel) << ": " << ec.message();
    write_file(to / rel, was.at(name));
  }
}

TEST_P(PatcherUpdateKills, AKillAfterAnyStepLeavesTheOldInstallationOrTheNew) {
  const KillCase& c = GetParam();
  UpdateSetup s;
  auto r = s.request();
  if (!c.confirms) {
    r.confirm_within = 200ms;
    r.start = [&](const fs::path&, const std::vector<std::string>&) { return true; };
  }
  // Without second names the old file is renamed aside and the new one in, as Windows does
  // for a running program.
  r.second_names = c.second_names;
  std::vector<fs::path> snapshots;
  r.at_step = [&](int step) {
    snapshots.push_back(s.tmp.path() / ("killed-" + std::to_string(step)));
    copy_installation(s.install, snapshots.back());
  };
  Recorder status;
  ASSERT_EQ(update_patcher(r, status).ending, c.confirms ? PatcherUpdateEnding::Handed : PatcherUpdateEnding::RolledBack);
  int old_ones = 0, new_ones = 0, programless = 0, undoing = 0;
  for (const fs::path& left : snapshots) {
    SCOPED_TRACE(path_to_utf8(left.filename()));
    if (read_file(left / "patcher-update" / "swap.json").find("rolling back") != std::string::npos) ++undoing;
    // The program the player starts next is whichever one the installation holds. Without
    // second names there is a moment between two renames when the program has none: then
    // another program of the installation (still the old one) starts.
    std::string version = "1";
    if (fs::exists(left / "GlenFallowPatcher.exe")) {
      const std::string program = read_file(left / "GlenFallowPatcher.exe");
      ASSERT_TRUE(program == "patcher 1" || program == "patcher 2");
      version = program == "patcher 1" ? "1" : "2";
    } else {
      ++programless;
      EXPECT_FALSE(c.second_names) << "the program went missing";
      EXPECT_EQ(read_file(left / "patcher-update" / "aside" / "GlenFallowPatcher.exe"), "patcher 1");
    }
    confirm_patcher_started(left, version);
    std::string left_version;
    settle_patcher_update(left, version, 5000ms, &left_version);
    const auto files = tree(left);
    if (files == as_map(OLD))
      ++old_ones;
    else if (files == new_installation())
      ++new_ones;
    else
      ADD_FAILURE() << "a mix";
    // A start that undid the swap under the new program reports the version it left.
    EXPECT_EQ(left_version, files == as_map(OLD) ? "1" : "2");
  }
  EXPECT_GT(old_ones, 0);
  EXPECT_GT(new_ones, 0);  // from "started" on, the new program that starts finishes the swap
  // A kill can land between any two renames: between the old program's and the new one's
  // where the system has no second names, and between those of the undoing.
  EXPECT_EQ(programless > 0, !c.second_names);
  EXPECT_EQ(undoing > 1, !c.confirms);
}

INSTANTIATE_TEST_SUITE_P(PatcherUpdate, PatcherUpdateKills,
                         ::testing::Values(KillCase{"SecondNames", true, true}, KillCase{"NoSecondNames", false, true},
                                           KillCase{"SecondNamesUndone", true, false},
                                           KillCase{"NoSecondNamesUndone", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A journal broken on disk (or by hand) no longer lists the files: what lies aside is put
// back all the same.
TEST(PatcherUpdate, ABrokenJournalStillPutsBackWhatWasSetAside) {
  TempDir tmp;
  const fs::path install = tmp.path() / "install";
  lay_out(install, NEW);
  write_file(install / "patcher-update" / "aside" / "GlenFallowPatcher.exe", "patcher 1");
  write_file(install / "patcher-update" / "aside" / "data" / "gf_bg.png", "old picture");
  write_file(install / "patcher-update" / "swap.json", "{\"from\": \"1\", \"to\": ");
  EXPECT_EQ(settle_patcher_update(install, "2"), SwapSettled::RolledBack);
  auto expected = as_map(NEW);
  expected["GlenFallowPatcher.exe"] = "patcher 1";
  expected["data/gf_bg.png"] = "old picture";
  EXPECT_EQ(tree(install), expected);
}

TEST(PatcherUpdate, RefusedListsChangeNothing) {
  const SigningKey publisher = SigningKey::generate();
  const SigningKey stranger = SigningKey::generate();
  const std::string good = patcher_list(NEW, "2", 50);
  const std::string same_serial = patcher_list(NEW, "2", 60);
  struct Case {
    const char* name;
    std::string list;
    std::optional<std::string> signature;
    std::uint64_t kept;
    std::string says;
    std::uint64_t built = 0;  // the serial of the running program's own list
  };
  const std::vector<Case> cases = {
      {"unsigned", good, std::nullopt, 0, "no signature"},
      {"forged", good, stranger.signature_line(good), 0, "not signed"},
      {"rolled back", good, publisher.signature_line(good), 51, "older"},
      {"no version", patcher_list(NEW, ""), std::nullopt, 0, "patcherVersion"},
      {"outside", patcher_list({{"../gh.exe", "x"}}, "2"), std::nullopt, 0, "outside its installation"},
      {"update folder", patcher_list({{"Patcher-Update/swap.json", "x"}}, "2"), std::nullopt, 0, "update folder"},
      {"twice", patcher_list({{"Qt6Core.dll", "a"}, {"qt6core.DLL", "b"}}, "2"), std::nullopt, 0, "twice"},
      {"device name", patcher_list({{"data/CON.txt", "x"}}, "2"), std::nullopt, 0, "outside its installation"},
      {"player's saves", patcher_list({{"saves/slot1.sav", "x"}}, "2"), std::nullopt, 0, "never touches"},
      {"player's settings", patcher_list({{"./SettingsV5.cfg", "x"}}, "2"), std::nullopt, 0, "never touches"},
      {"game program", patcher_list({{"GH.exe", "x"}}, "2"), std::nullopt, 0, "never touches"},
      {"older than the program", good, publisher.signature_line(good), 0, "older", 60},
      {"the program's own serial", same_serial, publisher.signature_line(same_serial), 0, "not newer", 60},
      {"no room", patcher_list(NEW, "2", nullptr, std::uint64_t{1} << 50), std::nullopt, 0, "Not enough free space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSetup s(c.list);
    if (c.signature) s.server.route("/patcher/manifest.json.sig", Response::ok(*c.signature));
    s.record->serial = c.kept;
    auto r = s.request();
    r.built_serial = c.built;
    // The unsigned cases of the table are read by an unsigned build; the rest by a signed one.
    if (c.signature || std::string(c.name) == "unsigned") r.keys = {publisher.public_key()};
    Recorder status;
    const PatcherUpdateOutcome out = update_patcher(r, status);
    EXPECT_EQ(out.ending, PatcherUpdateEnding::Failed);
    EXPECT_NE(out.message.find(c.says), std::string::npos) << out.message;
    EXPECT_EQ(tree(s.install), as_map(OLD));
    EXPECT_EQ(s.server.request_count("/patcher/client/Qt6Core.dll"), 0u);
    EXPECT_EQ(s.record->serial, c.kept);
  }
}

TEST(PatcherUpdate, ASignedListIsTakenAndItsSerialKept) {
  const SigningKey publisher = SigningKey::generate();
  const std::string list = patcher_list(NEW, "2", 50);
  UpdateSetup s(list);
  s.server.route("/patcher/manifest.json.sig", Response::ok(publisher.signature_line(list)));
  s.record->serial = 49;
  auto r = s.request();
  r.keys = {publisher.public_key()};
  Recorder status;
  EXPECT_EQ(update_patcher(r, status).ending, PatcherUpdateEnding::Handed);
  EXPECT_EQ(s.record->serial, 50u);
}

#ifndef _WIN32
TEST(PatcherUpdate, NothingIsWrittenThroughALinkInTheInstallation) {
  UpdateSetup s;
  const fs::path elsewhere = s.tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, s.install / "platforms");
  Recorder status;
  const PatcherUpdateOutcome out = update_patcher(s.request(), status);
  EXPECT_EQ(out.ending, PatcherUpdateEnding::Failed);
  EXPECT_NE(out.message.find("not a plain folder"), std::string::npos) << out.message;
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Nor read or cleared through one standing for the update folder.
  fs::remove(s.install / "platforms");
  write_file(elsewhere / "staged" / "theirs.txt", "not ours");
  write_file(elsewhere / "swap.json", R"({"from":"1","to":"2","phase":"swapping","files":[]})");
  fs::create_directory_symlink(elsewhere, s.install / "patcher-update");
  EXPECT_EQ(settle_patcher_update(s.install, "1"), SwapSettled::Nothing);
  EXPECT_EQ(update_patcher(s.request(), status).ending, PatcherUpdateEnding::Failed);
  EXPECT_EQ(tree(elsewhere).size(), 2u);
  EXPECT_EQ(tree(s.install), as_map(OLD));
}
#endif

// A folder of the installation (or of the update) swapped for a link to an outside folder
// in the middle of the swap: the swap's renames never reach outside, the update is undone,
// and the old program stays.
TEST(PatcherUpdate, AFolderSwappedForALinkMidSwapTakesNothingOutside) {
  struct Case {
    const char* name;
    const char* folder;  // below the installation
    int step;            // the swap's step after which it is swapped
  };
  const std::vector<Case> cases = {
      {"a folder the swap makes", "platforms", 1},
      {"a folder with a file to replace", "data", 4},
      {"the staged files", "patcher-update/staged", 2},
  };
  auto release = NEW;
  release[2].content = "new picture";  // data/gf_bg.png changes as well
  const std::map<std::string, std::string> planted = {{"GlenFallowPatcher.exe", "theirs"},
                                                      {"Qt6Core.dll", "theirs"},
                                                      {"gf_bg.png", "theirs"},
                                                      {"qwindows.dll", "theirs"},
                                                      {"platforms/qwindows.dll", "theirs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSetup s(patcher_list(release, "2"));
    write_file(s.tmp.path() / "web" / "data" / "gf_bg.png", "new picture");
    const fs::path outside = s.tmp.path() / "outside";
    const fs::path moved = s.tmp.path() / "moved";
    const fs::path folder = s.install / c.folder;
    for (const auto& [rel, content] : planted) write_file(outside / rel, content);
    auto r = s.request();
    bool swapped = false;
    r.at_step = [&](int step) {
      if (step != c.step) return;
      std::error_code ec;
      if (fs::exists(folder)) fs::rename(folder, moved, ec);
      swapped = !ec && make_folder_link(outside, folder);
    };
    Recorder status;
    const PatcherUpdateOutcome out = update_patcher(r, status);
    if (!swapped) {
      std::printf("[   NOTE   ] the folder could not be swapped here: %s\n", c.name);
      continue;
    }
    EXPECT_EQ(out.ending, PatcherUpdateEnding::RolledBack) << out.message;
    EXPECT_NE(out.message.find("is now a link or no folder"), std::string::npos) << out.message;
    EXPECT_EQ(s.started, 0);
    EXPECT_EQ(tree(outside), planted);
    EXPECT_EQ(read_file(s.install / "GlenFallowPatcher.exe"), "patcher 1");
    // Wine can't remove a link the tests made: the update's folder then keeps it.
    if (!links_are_removable()) continue;
    EXPECT_FALSE(fs::exists(s.install / "patcher-update"));
    // With the folder put back, the installation is the old one.
    fs::remove(folder);
    if (fs::exists(moved) && fs::path(c.folder).parent_path().empty()) fs::rename(moved, folder);
    EXPECT_EQ(tree(s.install), as_map(OLD));
  }
}


// A staged file changed while the swap waited for its start (a game still running, say):
// it is checked again as it goes in, so the update is undone and nothing else is installed.
TEST(PatcherUpdate, AStagedFileChangedBeforeTheSwapIsNeverInstalled) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& staged, const fs::path& outside)> change;
  };
  const std::vector<Case> cases = {
      {"other bytes of the same size",
       [](const fs::path& staged, const fs::path&) {
         write_file(staged.string() + ".x", "qt 6.X");
         fs::rename(staged.string() + ".x", staged);
         return true;
       }},
      {"a second name of a file outside",
       [](const fs::path& staged, const fs::path& outside) {
         fs::remove(staged);
         std::error_code ec;
         fs::create_hard_link(outside / "qt.dll", staged, ec);
         return !ec;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSetup s;
    const fs::path outside = s.tmp.path() / "outside";
    write_file(outside / "qt.dll", "qt 6.5");
    auto r = s.request();
    bool changed = false;
    r.before_swap = [&] {
      changed = c.change(s.install / "patcher-update" / "staged" / "Qt6Core.dll", outside);
    };
    Recorder status;
    const PatcherUpdateOutcome out = update_patcher(r, status);
    if (!changed) {
      std::printf("[   NOTE   ] left out here: %s\n", c.name);
      continue;
    }
    EXPECT_EQ(out.ending, PatcherUpdateEnding::RolledBack) << out.message;
    EXPECT_EQ(s.started, 0);
    EXPECT_EQ(tree(s.install), as_map(OLD));
    EXPECT_EQ(read_file(outside / "qt.dll"), "qt 6.5");
    EXPECT_EQ(fs::hard_link_count(s.install / "Qt6Core.dll"), 1u);
  }
}

#ifndef _WIN32
// A file new to the installation is readable as the user's other files are; a replaced one
// keeps the mode of the file it replaces.
TEST(PatcherUpdate, NewFilesTakeTheModeTheUsersUmaskGives) {
  const mode_t old = ::umask(022);
  UpdateSetup s;
  fs::permissions(s.install / "Qt6Core.dll", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  Recorder status;
  const PatcherUpdateEnding ending = update_patcher(s.request(), status).ending;
  ::umask(old);
  ASSERT_EQ(ending, PatcherUpdateEnding::Handed);
  const auto mode = [&](const char* rel) { return fs::status(s.install / rel).permissions() & fs::perms::all; };
  EXPECT_EQ(mode("platforms/qwindows.dll"),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(mode("Qt6Core.dll"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
}
#endif

}  // namespace
}  // namespace gf::test
