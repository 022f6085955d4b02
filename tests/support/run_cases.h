#pragma once
// The table of whole runs against a loopback server: what the player is shown, what the
// folder and the settings file hold afterwards, what was requested. The engine's tests run
// every row; the window's rerun a few to prove that it shows them the same way.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/constants.h"
#include "support/run_fixture.h"
#include "support/test_server.h"

namespace gf::test {

// With one connection the files of a plan start one after another; with five or more,
// every file of these small plans starts at once. In between, when a file starts would
// depend on how fast the others arrive.
inline constexpr bool ONE_AT_A_TIME = DOWNLOAD_CONNECTIONS == 1;
static_assert(ONE_AT_A_TIME || DOWNLOAD_CONNECTIONS >= 5, "the run table expects one connection or five and more");

inline const std::string ELLIPSIS = "\u2026";
inline const std::string ARROW = "\u2192";

inline std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 131 + i / 7) % 251);
  return s;
}

struct ExpectedDialog {
  std::string title;
  std::string text;           // pattern
  StatusPair status_behind;   // patterns; empty first means "not checked"
};

struct RunCase {
  std::string name;
  std::vector<ServedFile> served;          // below /client/
  std::string manifest;                  // body of /manifest.json; empty: no route (404)
  std::vector<ServedFile> local;           // the game folder before the run
  std::optional<std::string> settings;   // settings file text before the window is built
  std::function<void(const fs::path& game)> prepare;  // anything lay_out can't express
  // Routes of the row's own, taking precedence over the served files.
  std::function<void(TestServer& server, const fs::path& game)> serve;
  std::vector<StatusPair> statuses;      // every pair shown after the press, in order
  std::vector<ExpectedDialog> dialogs;
  bool launch_on = false;
  std::vector<ServedFile> after;           // the game folder afterwards, exactly
  std::optional<json> settings_after;    // none: no settings file at all
  std::size_t file_requests = 0;         // requests below /client/
  bool bar_full = false;                 // a completed run leaves the bar full
  // After the folder is remembered, before the run: what the run itself must meet.
  std::function<void(const fs::path& settings)> after_start;
  bool window_only = false;  // about the button press before a run: the window's tests alone
  bool in_window = false;    // the window's tests rerun this row too
};

inline void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

inline std::string fetching() { return "Fetching manifest" + ELLIPSIS; }
inline std::string loaded(int n) { return "Manifest loaded (" + std::to_string(n) + " files). Comparing" + ELLIPSIS; }

inline std::vector<RunCase> run_cases() {
  std::vector<RunCase> v;
  const std::string big = pattern(5 * 512 * 1024, 'a');  // 2.5 MiB: several blocks

  {  // Missing, outdated, right and never-touched files, a new subfolder, user files.
    RunCase c;
    c.name = "MixedFolder";
    c.served = {{"gh.exe", "game executable v2"},
                {"data/a.bin", big},
                {"data/right.bin", "right"},
                {"data/same_size.bin", "AAAA"},
                {"new/sub/deep.txt", "deep"}};
    c.manifest = manifest_body({c.served[0], c.served[1], c.served[2], c.served[3]}, json("1.1"),
                               {entry("Macros/user.mac", "server macro"), entry("new/sub/deep.txt", "deep"),
                                entry("../outside.txt", "escape")});
    c.local = {{"gh.exe", "game exe v1"},        {"data/right.bin", "right"},
               {"data/same_size.bin", "AAAB"},   {"Macros/user.mac", "my macro"},
               {"notes.txt", "player's notes"}};
    c.settings = R"({"install_dir": "C:\\Elsewhere", "installed_version": "1.0"})";
    c.statuses = {{fetching(), ""},
                  {loaded(7), ""},
                  {"1 files up to date, 4 need patching (2.5 MB).", ""},
                  {"[1/4] gh.exe", "0.0 / 2.5 MB"},
                  {"[2/4] data/a.bin", "0.0 / 2.5 MB"},
                  {"[3/4] data/same_size.bin", ONE_AT_A_TIME ? "2.5 / 2.5 MB" : "0.0 / 2.5 MB"},
                  {"[4/4] new/sub/deep.txt", ONE_AT_A_TIME ? "2.5 / 2.5 MB" : "0.0 / 2.5 MB"},
                  {"Patch complete.", "4 files updated, 2.5 MB in {secs}s.  Version 1.0 " + ARROW + " 1.1."}};
    c.launch_on = true;
    c.after = {c.served[0], c.served[1], c.served[2], c.served[3], c.served[4],
               {"Macros/user.mac", "my macro"}, {"notes.txt", "player's notes"}};
    c.settings_after = json{{"install_dir", "{game}"}, {"installed_version", "1.1"}};
    c.file_requests = 4;
    c.bar_full = true;
    c.in_window = true;
    v.push_back(c);
  }
  {  // Up to date, recorded version differs: recorded without downloading, Launch lit.
    RunCase c;
    c.name = "UpToDateRecordsNewVersion";
    c.served = {{"gh.exe", "exe"}, {"data/a.bin", "aaa"}};
    c.manifest = manifest_body(c.served, json("1.0"));
    c.local = c.served;
    c.settings = R"({"installed_version": "0.9"})";
    c.statuses = {{fetching(), ""},
                  {loaded(2), ""},
                  {"2 files up to date, 0 need patching (0.0 MB).", ""},
                  {"Already up to date.", "Nothing to download."}};
    c.launch_on = true;
    c.after = c.local;
    c.settings_after = json{{"installed_version", "1.0"}, {"install_dir", "{game}"}};
    c.bar_full = true;
    v.push_back(c);
  }
  {  // Up to date without a version: nothing recorded, Launch stays dark.
    RunCase c;
    c.name = "UpToDateWithoutVersion";
    c.served = {{"gh.exe", "exe"}};
    c.manifest = manifest_body(c.served, std::nullopt);
    c.local = c.served;
    c.settings = R"({"installed_version": "0.9"})";
    c.statuses = {{fetching(), ""},
                  {loaded(1), ""},
                  {"1 files up to date, 0 need patching (0.0 MB).", ""},
                  {"Already up to date.", "Nothing to download."}};
    c.after = c.local;
    c.settings_after = json{{"installed_version", "0.9"}, {"install_dir", "{game}"}};
    v.push_back(c);
  }
  {  // Every entry never-touched: counted in the total, in neither count.
    RunCase c;
    c.name = "AllNeverTouched";
    c.manifest = manifest_body({}, json(3), {entry("Macros/a.mac", "x"), entry("saves/s1", "y"),
                                             entry("../up.txt", "z"), entry("settingsV5.cfg.bak", "w")});
    c.local = {{"gh.exe", "exe"}, {"Macros/a.mac", "mine"}};
    c.statuses = {{fetching(), ""},
                  {loaded(4), ""},
                  {"0 files up to date, 0 need patching (0.0 MB).", ""},
                  {"Already up to date.", "Nothing to download."}};
    c.launch_on = true;  // version 3 recorded, then in sync
    c.after = c.local;
    c.settings_after = json{{"install_dir", "{game}"}, {"installed_version", 3}};
    v.push_back(c);
  }
  {  // Sizes all 0: the bar's maximum is 1 and the run reports zero megabytes.
    RunCase c;
    c.name = "EmptyFiles";
    c.served = {{"empty1.dat", ""}, {"sub/empty2.dat", ""}};
    c.manifest = manifest_body(c.served, json(2));
    c.local = {{"gh.exe", "exe"}};
    c.statuses = {{fetching(), ""},
                  {loaded(2), ""},
                  {"0 files up to date, 2 need patching (0.0 MB).", ""},
                  {"[1/2] empty1.dat", "0.0 / 0.0 MB"},
                  {"[2/2] sub/empty2.dat", "0.0 / 0.0 MB"},
                  {"Patch complete.", "2 files updated, 0.0 MB in {secs}s.  Version 2."}};
    c.launch_on = true;
    c.after = {{"gh.exe", "exe"}, {"empty1.dat", ""}, {"sub/empty2.dat", ""}};
    c.settings_after = json{{"install_dir", "{game}"}, {"installed_version", 2}};
    c.file_requests = 2;
    v.push_back(c);
  }
  {  // No "files": zero entries, up to date.
    RunCase c;
    c.name = "NoFilesKey";
    c.manifest = R"({"gameVersion": "7"})";
    c.local = {{"gh.exe", "exe"}};
    c.statuses = {{fetching(), ""},
                  {loaded(0), ""},
                  {"0 files up to date, 0 need patching (0.0 MB).", ""},
                  {"Already up to date.", "Nothing to download."}};
    c.launch_on = true;
    c.after = c.local;
    c.settings_after = json{{"install_dir", "{game}"}, {"installed_version", "7"}};
    v.push_back(c);
  }
  {  // Manifest 404: a network failure.
    RunCase c;
    c.name = "Manifest404";
    c.local = {{"gh.exe", "exe"}};
    c.settings = R"({"installed_version": "1.0"})";
    c.statuses = {{fetching(), ""}, {"Network error.", ""}};
    c.dialogs = {{"Network error", "Could not reach the patch server.\n\n{any}404{any}", {fetching(), ""}}};
    c.after = c.local;
    c.settings_after = json{{"installed_version", "1.0"}, {"install_dir", "{game}"}};
    v.push_back(c);
  }
  {  // A manifest saved with a byte-order mark fails to parse: an ordinary failure.
    RunCase c;
    c.name = "ManifestWithBom";
    c.served = {{"gh.exe", "new exe"}};
    c.manifest = "\xEF\xBB\xBF" + manifest_body(c.served, json("1"));
    c.local = {{"gh.exe", "exe"}};
    c.statuses = {{fetching(), ""}, {"Patch failed.", "{any}"}};
    c.dialogs = {{"Patch failed", "{any}", {fetching(), ""}}};
    c.after = c.local;
    c.settings_after = json{{"install_dir", "{game}"}};
    v.push_back(c);
  }
  {  // The third of five downloads fails: two replaced, the rest untouched, Launch dark.
     // With several in flight, f3 answers once f1 and f2 are in place, and f4 and f5 are
     // still waiting for their answer when it does: they are stopped.
    RunCase c;
    c.name = "ThirdOfFiveFails";
    std::vector<ServedFile> five;
    for (int i = 1; i <= 5; ++i) five.push_back({"f" + std::to_string(i) + ".bin", "new content " + std::to_string(i)});
    c.manifest = manifest_body(five, json("2.0"));
    c.served = {five[0], five[1], five[3], five[4]};
    c.serve = [five](TestServer& server, const fs::path& game) {
      server.route("/client/f3.bin", [five, game](const Request&) {
        // On Windows a file being renamed into place can't be opened for a moment.
        const auto holds = [&game](const char* name, const std::string& content) {
          try {
            return fs::is_regular_file(game / name) && read_file(game / name) == content;
          } catch (const std::exception&) {
            return false;
          }
        };
        for (int i = 0; i < 1000; ++i) {
          if (holds("f1.bin", five[0].content) && holds("f2.bin", five[1].content)) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Response::status_only(404, "Not Found");
      });
      for (const int i : {3, 4}) {
        Response late = Response::ok(five[static_cast<std::size_t>(i)].content);
        late.stall_before_head_ms = 60000;
        server.route("/client/" + five[static_cast<std::size_t>(i)].path, late);
      }
    };
    c.local = {{"gh.exe", "exe"}, {"f1.bin", "old1"}, {"f2.bin", "old2"}, {"f3.bin", "old3"},
               {"f4.bin", "old4"}, {"f5.bin", "old5"}};
    c.settings = R"({"installed_version": "1.0"})";
    c.statuses = {{fetching(), ""},
                  {loaded(5), ""},
                  {"0 files up to date, 5 need patching (0.0 MB).", ""},
                  {"[1/5] f1.bin", "0.0 / 0.0 MB"},
                  {"[2/5] f2.bin", "0.0 / 0.0 MB"},
                  {"[3/5] f3.bin", "0.0 / 0.0 MB"}};
    if (!ONE_AT_A_TIME) c.statuses.insert(c.statuses.end(), {{"[4/5] f4.bin", "0.0 / 0.0 MB"}, {"[5/5] f5.bin", "0.0 / 0.0 MB"}});
    c.statuses.insert(c.statuses.end(), {{"Error.", "f3.bin: {any}404{any}"}, {"Network error.", ""}});
    c.dialogs = {{"Network error", "Could not reach the patch server.\n\n{any}404{any}", {"Error.", "f3.bin: {any}"}}};
    c.after = {{"gh.exe", "exe"}, five[0], five[1], {"f3.bin", "old3"}, {"f4.bin", "old4"}, {"f5.bin", "old5"}};
    c.settings_after = json{{"installed_version", "1.0"}, {"install_dir", "{game}"}};
    c.file_requests = ONE_AT_A_TIME ? 3 : 5;
    c.in_window = true;
    v.push_back(c);
  }
  {  // No gh.exe: the dialog, and nothing on disk changes.
    RunCase c;
    c.name = "NoGameExecutable";
    c.manifest = manifest_body({{"gh.exe", "exe"}}, json("1"));
    c.local = {{"readme.txt", "hello"}, {"MirewickPatcher.exe", "legacy"}};
    c.statuses = {{"gh.exe not found in selected folder.", ""}};
    c.dialogs = {{"gh.exe not found",
                  "gh.exe was not found in:\n\n{game}\n\nCheck the path and make sure you've selected your "
                  "GlenFallow folder (the one that contains gh.exe).\n\nIf you don't have GlenFallow installed "
                  "yet, download a fresh client from the website first, extract it, then point the patcher at "
                  "that folder.",
                  {}}};
    c.after = c.local;
    c.window_only = true;
    v.push_back(c);
  }
  {  // Leftovers of earlier releases go once the list is accepted, each with its status.
    RunCase c;
    c.name = "LegacyFilesAndNestedFolder";
    c.served = {{"gh.exe", "exe"}};
    c.manifest = manifest_body(c.served, json("1"));
    c.local = {{"gh.exe", "exe"},
               {"MirewickPatcher.exe", "old patcher"},
               {"Mirewick Patcher.exe", "older patcher"},
               {"Glenfallow/inner/x.txt", "stray"},
               {"sub/MirewickPatcher.exe", "not at the top: stays"}};
    c.statuses = {{fetching(), ""},
                  {"Removed legacy file: MirewickPatcher.exe", ""},
                  {"Removed legacy file: Mirewick Patcher.exe", ""},
                  {"Removed stray nested Glenfallow/ folder.", ""},
                  {loaded(1), ""},
                  {"1 files up to date, 0 need patching (0.0 MB).", ""},
                  {"Already up to date.", "Nothing to download."}};
    c.launch_on = true;
    c.after = {{"gh.exe", "exe"}, {"sub/MirewickPatcher.exe", "not at the top: stays"}};
    c.settings_after = json{{"install_dir", "{game}"}, {"installed_version", "1"}};
    c.in_window = true;
    v.push_back(c);
  }
  {  // A file named Glenfallow is left alone.
    RunCase c;
    c.name = "GlenfallowFileStays";
    c.served = {{"gh.exe", "exe"}};
    c.manifest = manifest_body(c.served, json("1"));
    c.local = {{"gh.exe", "exe"}, {"Glenfallow", "a file, not a folder"}};
    c.statuses = {{fetching(), ""},
                  {loaded(1), ""},
                  {"1 files up to date, 0 need patching (0.0 MB).", ""},
                  {"Already up to date.", "Nothing to download."}};
    c.launch_on = true;
    c.after = c.local;
    c.settings_after = json{{"install_dir", "{game}"}, {"installed_version", "1"}};
    v.push_back(c);
  }
#ifndef _WIN32  // needs a symbolic link, which Windows makes for administrators only
  {  // "Glenfallow" that can't be examined (a symlink loop): the test's failure ends the run.
    RunCase c;
    c.name = "GlenfallowUnexaminable";
    c.served = {{"gh.exe", "exe"}};
    c.manifest = manifest_body(c.served, json("1"));
    c.local = {{"gh.exe", "exe"}};
    c.prepare = [](const fs::path& game) { fs::create_symlink("Glenfallow", game / "Glenfallow"); };
    c.statuses = {{fetching(), ""}, {"Patch failed.", "{any}Glenfallow{any}"}};
    c.dialogs = {{"Patch failed", "{any}Glenfallow{any}", {}}};
    c.after = c.local;
    c.settings_after = json{{"install_dir", "{game}"}};
    v.push_back(c);
  }
#endif
  {  // Files downloaded, no "gameVersion": Launch lit all the same, no summary, nothing recorded.
    RunCase c;
    c.name = "DownloadWithoutVersion";
    c.served = {{"gh.exe", "new exe"}};
    c.manifest = manifest_body(c.served, std::nullopt);
    c.local = {{"gh.exe", "exe"}};
    c.settings = R"({"installed_version": "0.9"})";
    c.statuses = {{fetching(), ""},
                  {loaded(1), ""},
                  {"0 files up to date, 1 need patching (0.0 MB).", ""},
                  {"[1/1] gh.exe", "0.0 / 0.0 MB"},
                  {"Patch complete.", "1 files updated, 0.0 MB in {secs}s."}};
    c.launch_on = true;
    c.after = c.served;
    c.settings_after = json{{"installed_version", "0.9"}, {"install_dir", "{game}"}};
    c.file_requests = 1;
    c.bar_full = true;
    v.push_back(c);
  }
  {  // The version can't be recorded: the files stay replaced and the run fails with why.
    RunCase c;
    c.name = "VersionRecordFails";
    c.served = {{"gh.exe", "new exe"}};
    c.manifest = manifest_body(c.served, json("2"));
    c.local = {{"gh.exe", "exe"}};
    c.after_start = [](const fs::path& settings) {
      // A folder where the settings file was: it reads as empty and can't be replaced.
      fs::remove(settings);
      fs::create_directories(settings / "in-the-way");
    };
    c.statuses = {{fetching(), ""},
                  {loaded(1), ""},
                  {"0 files up to date, 1 need patching (0.0 MB).", ""},
                  {"[1/1] gh.exe", "0.0 / 0.0 MB"},
                  {"Patch failed.", "{any}settings.json{any}"}};
    c.dialogs = {{"Patch failed", "{any}settings.json{any}", {"[1/1] gh.exe", "0.0 / 0.0 MB"}}};
    c.after = c.served;
    c.file_requests = 1;
    v.push_back(c);
  }
  return v;
}

}  // namespace gf::test
