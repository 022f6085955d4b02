// Destinations through the whole run: a manifest whose files can't all land where they
// should fails before anything is fetched or changed, and the links a game folder holds
// never take a write, or the removal of leftovers, outside it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/run/housekeeping.h"
#include "engine/run/patch_run.h"
#include "state/settings_record.h"
#include "support/run_fixture.h"
#include "support/links.h"
#include "support/run_recorder.h"
#include "support/test_server.h"

namespace gf::test {
namespace {

struct Outcome {
  RunEnding ending;
  RunRecorder view;
  std::size_t file_requests = 0;
};

// One run of `manifest` on `target`, the client files served from `served`; `routes` may
// answer some paths itself.
Outcome run(const fs::path& target, const fs::path& appdata, const std::string& manifest,
            const std::vector<ServedFile>& served, const std::function<void(TestServer&)>& routes = {}) {
  TestServer server;
  if (routes) routes(server);
  const fs::path root = appdata / "served";
  lay_out(root, served);
  server.serve_directory("/client/", path_to_utf8(root));
  server.route("/manifest.json", Response::ok(manifest));
  RunRequest request;
  request.target = target;
  request.server_base = server.base_url();
  request.record = settings_record(appdata / "settings.json");
  request.manifest_timeout = 5;
  request.download_timeout = 5;
  request.manifest_keys = {};
  Outcome out;
  out.ending = run_patch(request, out.view);
  for (const auto& r : server.requests())
    if (r.path.rfind("/client/", 0) == 0) ++out.file_requests;
  return out;
}

bool any_part_file(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".part") return true;
  return false;
}

// "Patch failed" with `description`, nothing requested, the folder as it was.
void expect_refused(const Outcome& o, const std::string& description) {
  EXPECT_EQ(o.ending, RunEnding::Failed);
  ASSERT_EQ(o.view.failures.size(), 1u);
  EXPECT_EQ(o.view.failures[0].failure.title, "Patch failed");
  EXPECT_EQ(o.view.failures[0].failure.description, description);
  EXPECT_EQ(o.view.failures[0].failure.message, description);
  ASSERT_FALSE(o.view.statuses.empty());
  EXPECT_EQ(o.view.statuses.back(), StatusPair("Patch failed.", description));
  EXPECT_EQ(o.file_requests, 0u);
}

TEST(RunDestinations, CheckedBeforeAnythingIsFetched) {
  struct Case {
    const char* name;
    std::vector<json> listed;
    std::vector<ServedFile> local;  // the game folder before, beside gh.exe
    std::string failure;          // "" when the run completes
    std::size_t file_requests = 0;
  };
  const std::vector<Case> cases = {
      {"one file listed twice, two contents", {entry("data/a.bin", "AAAA"), entry("data//a.bin", "BBBB")}, {},
       "The manifest lists data/a.bin and data//a.bin, one file on this computer, with different contents"},
      {"a file and its .part", {entry("a.bin", "AAAA"), entry("a.bin.part", "BBBB")}, {},
       "The manifest lists both a.bin and a.bin.part, the temporary file of a.bin"},
      {"a line break in a path", {entry("gh.exe", "new exe"), entry("data/a\nb.bin", "BBBB")}, {},
       "data/a\\nb.bin: the path holds a control character"},
      {"a folder where a file goes", {entry("gh.exe", "new exe"), entry("data", "BBBB")},
       {{"data/x.txt", "the player's"}}, "data: a folder stands where the manifest lists a file"},
      {"one file listed twice, one content", {entry("a.bin", "AAAA"), entry("./a.bin", "AAAA")}, {}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path game = tmp / "game";
    std::vector<ServedFile> local = c.local;
    local.push_back({"gh.exe", "exe"});
    lay_out(game, local);
    const auto before = tree(game);
    const Outcome o = run(game, tmp / "appdata", manifest_body({}, json("2"), c.listed),
                          {{"gh.exe", "new exe"}, {"a.bin", "AAAA"}, {"a.bin.part", "BBBB"}, {"data", "BBBB"}});
    if (c.failure.empty()) {
      EXPECT_EQ(o.ending, RunEnding::Completed);
      EXPECT_TRUE(o.view.failures.empty());
      EXPECT_EQ(read_file(game / "a.bin"), "AAAA");
      EXPECT_EQ(o.file_requests, c.file_requests);
      EXPECT_EQ(o.view.statuses.at(2), StatusPair("0 files up to date, 1 need patching (0.0 MB).", ""));
    } else {
      expect_refused(o, c.failure);
      EXPECT_EQ(tree(game), before);
    }
    EXPECT_FALSE(any_part_file(game));
  }
}

// Links are made where the system lets the test make them; a case it can't set up is
// named on the output and left out, and a test with no case left is skipped.
bool make_link(const fs::path& target, const fs::path& link, bool folder) {
  return folder ? make_folder_link(target, link) : make_file_link(target, link);
}

void left_out(const char* name) { std::printf("[   NOTE   ] left out, no such link here: %s\n", name); }
TEST(RunDestinations, LinksInTheGameFolder) {
  const std::string NEW = "the publisher's new a.bin, longer than what the link leads to";
  struct Case {
    const char* name;
    // Lays out links in the game folder; `outside` is a folder beside it.
    std::function<bool(const fs::path& game, const fs::path& outside)> links;
    std::string listed;               // the one entry, content NEW
    std::string link;                 // the link a failure names, below the game folder
    std::string failure;              // after "{entry}: {link}"; "" when the run goes on
    std::vector<ServedFile> after;      // the game folder afterwards, gh.exe left out
    bool game_is_a_link = false;
  };
  const std::vector<Case> cases = {
      {"a folder link out of the folder",
       [](const fs::path& game, const fs::path& outside) { return make_link(outside, game / "data", true); },
       "data/a.bin", "data", " leads outside the game folder", {}},
      {"a .part link out of the folder",
       [](const fs::path& game, const fs::path& outside) {
         return make_link(outside / "a.bin", game / "data" / "a.bin.part", false);
       },
       "data/a.bin", "data/a.bin.part", " leads outside the game folder", {}},
      {"a .part that is a folder link out of the folder",
       [](const fs::path& game, const fs::path& outside) {
         return make_link(outside, game / "data" / "a.bin.part", true);
       },
       "data/a.bin", "data/a.bin.part", " leads outside the game folder", {}},
      {"a link deeper down leading out",
       [](const fs::path& game, const fs::path& outside) {
         fs::create_directories(game / "data");
         return make_link(outside, game / "data" / "maps", true);
       },
       "data/maps/a.bin", "data/maps", " leads outside the game folder", {}},
      {"a link back into Macros",
       [](const fs::path& game, const fs::path&) {
         write_file(game / "Macros" / "a.bin", "my macro");
         return make_link("Macros", game / "data", true);
       },
       "data/a.bin", "", "", {{"Macros/a.bin", "my macro"}}},
      {"a link that stays inside",
       [](const fs::path& game, const fs::path&) {
         fs::create_directories(game / "real");
         return make_link("real", game / "data", true);
       },
       "data/a.bin", "", "", {{"real/a.bin", NEW}}},
      {"the game folder itself a link", [](const fs::path&, const fs::path&) { return true; }, "data/a.bin", "",
       "", {{"data/a.bin", NEW}}, true},
      // Another name of the outside file: continuing it would write into that file.
      {"a .part that is a hard link to a file outside",
       [](const fs::path& game, const fs::path& outside) {
         std::error_code ec;
         fs::create_directories(game / "data");
         fs::create_hard_link(outside / "a.bin", game / "data" / "a.bin.part", ec);
         return !ec;
       },
       "data/a.bin", "", "", {{"data/a.bin", NEW}}},
  };
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path game = tmp / "game";
    const fs::path outside = tmp / "outside";
    lay_out(game, {{"gh.exe", "exe"}});
    lay_out(outside, {{"a.bin", "outside's own"}, {"keep.txt", "kept"}});
    fs::path target = game;
    bool made = c.links(game, outside);
    if (c.game_is_a_link) {
      target = tmp / "link to game";
      made = make_link(game, target, true);
    }
    if (!made) {
      left_out(c.name);
      continue;
    }
    ++tried;

    const Outcome o = run(target, tmp / "appdata", manifest_body({{c.listed, NEW}}, json("2")), {{c.listed, NEW}});
    EXPECT_EQ(tree(outside), as_map({{"a.bin", "outside's own"}, {"keep.txt", "kept"}}));
    if (c.failure.empty()) {
      EXPECT_TRUE(o.view.failures.empty());
      auto after = as_map(c.after);
      after["gh.exe"] = "exe";
      EXPECT_EQ(tree(game), after);
      EXPECT_EQ(o.file_requests, c.after.front().content == NEW ? 1u : 0u);
    } else {
      // Named as the system writes it, one component at a time.
      fs::path link = game;
      for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
        end = c.link.find('/', start);
        link /= path_from_utf8(c.link.substr(start, end == std::string::npos ? std::string::npos : end - start));
      }
      expect_refused(o, c.listed + ": " + path_to_utf8(link) + c.failure);
      EXPECT_FALSE(any_part_file(outside));
    }
  }
  if (tried == 0) GTEST_SKIP() << "this system doesn't let the test make links";
}

// A folder on the way swapped for a link to an outside folder while the file is on the
// wire: the run fails and nothing lands outside.
TEST(RunDestinations, AFolderSwappedForALinkMidRunTakesNoWrite) {
  const std::string NEW = "the publisher's new a.bin";
  struct Case {
    const char* name;
    std::string listed;
    std::string swapped;  // below the game folder
  };
  const std::vector<Case> cases = {
      {"the file's own folder", "sub/a.bin", "sub"},
      {"a folder above it", "data/sub/a.bin", "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path game = tmp / "game";
    const fs::path outside = tmp / "outside";
    lay_out(game, {{"gh.exe", "exe"}, {c.listed, "old"}});
    const std::vector<ServedFile> outside_files = {{"a.bin", "outside's own"}, {"sub/a.bin", "outside's own"}};
    lay_out(outside, outside_files);
    bool swapped = false;
    const Outcome o =
        run(game, tmp / "appdata", manifest_body({{c.listed, NEW}}, json("2")), {{c.listed, NEW}}, [&](TestServer& s) {
          s.route("/client/" + c.listed, Handler([&](const Request&) {
                    std::error_code ec;
                    fs::rename(game / c.swapped, tmp / "moved away", ec);
                    swapped = !ec && make_folder_link(outside, game / c.swapped);
                    return Response::ok(NEW);
                  }));
        });
    EXPECT_EQ(tree(outside), as_map(outside_files));
    if (!swapped) {
      // Windows refuses to move a folder the run holds open: nothing to swap.
      std::printf("[   NOTE   ] the folder could not be swapped here: %s\n", c.name);
      continue;
    }
    EXPECT_EQ(o.ending, RunEnding::Failed);
    ASSERT_EQ(o.view.failures.size(), 1u);
    EXPECT_NE(o.view.failures[0].failure.description.find("it is now a link or no folder, and is not followed"),
              std::string::npos)
        << o.view.failures[0].failure.description;
  }
}

struct Sink : StatusSink {
  std::vector<std::string> texts;
  void status(const std::string& text, const std::string&) override { texts.push_back(text); }
};

// The nested leftover folder goes with every link in it; what the links lead to stays.
TEST(RunDestinations, LeftoverFolderLinksAreRemovedNotFollowed) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& nested, const fs::path& outside)> lay_out_nested;
  };
  const std::vector<Case> cases = {
      {"a folder link inside the nested folder",
       [](const fs::path& nested, const fs::path& outside) {
         write_file(nested / "inner" / "x.txt", "stray");
         return make_link(outside, nested / "inner" / "to outside", true);
       }},
      {"a file link inside the nested folder",
       [](const fs::path& nested, const fs::path& outside) {
         write_file(nested / "x.txt", "stray");
         return make_link(outside / "keep.txt", nested / "file link", false);
       }},
      {"the nested folder itself a link",
       [](const fs::path& nested, const fs::path& outside) { return make_link(outside, nested, true); }},
  };
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path game = tmp / "game";
    const fs::path outside = tmp / "outside";
    lay_out(game, {{"gh.exe", "exe"}});
    lay_out(outside, {{"keep.txt", "kept"}, {"deep/in.txt", "deep"}});
    if (!links_are_removable() || !c.lay_out_nested(game / "Glenfallow", outside)) {
      left_out(c.name);
      continue;
    }
    ++tried;
    Sink sink;
    cleanup_old_files(game, sink);
    EXPECT_EQ(sink.texts, std::vector<std::string>{"Removed stray nested Glenfallow/ folder."});
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "Glenfallow", ec)));
    EXPECT_EQ(tree(outside), as_map({{"keep.txt", "kept"}, {"deep/in.txt", "deep"}}));
    EXPECT_EQ(tree(game), as_map({{"gh.exe", "exe"}}));
  }
  if (tried == 0) GTEST_SKIP() << "this system doesn't let the test make links";
}


#ifndef _WIN32
// A file the run installs is readable as the user's other files are (a server run under
// another account reads the game); its ".part" was the owner's alone while it was written.
TEST(RunDestinations, InstalledFilesTakeTheModeTheUsersUmaskGives) {
  const mode_t old = ::umask(022);
  TempDir tmp;
  const fs::path game = tmp / "game";
  lay_out(game, {{"gh.exe", "exe"}});
  const Outcome o = run(game, tmp / "appdata", manifest_body({{"data/a.bin", "AAAA"}}, json("2")), {{"data/a.bin", "AAAA"}});
  ::umask(old);
  ASSERT_EQ(o.ending, RunEnding::Completed);
  EXPECT_EQ(fs::status(game / "data" / "a.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}
#endif

}  // namespace
}  // namespace gf::test
