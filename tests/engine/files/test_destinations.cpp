// Where the manifest's files would land, settled before anything is fetched: one transfer
// per file on the player's disk, no entry in another's temporary file, no unusable path,
// no folder where a file goes.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/constants.h"
#include "engine/files/destinations.h"
#include "support/run_fixture.h"

namespace gf::test {
namespace {

// Builds the ManifestEntry from a path and content, so two rows with equal content describe the
// same file and rows with different content clash.
ManifestEntry listed(const std::string& path, const std::string& content) { return ManifestEntry(entry(path, content)); }

// Each row takes one of two ways through checked_destinations: it returns the entries to fetch,
// compared with kept, or throws, and the whole message is compared with failure. A row that sets
// failure leaves kept empty, since the throw skips that comparison.
TEST(Destinations, Table) {
  struct Case {
    const char* name;
    std::vector<ServedFile> listed;  // path, content
    // Handed straight to checked_destinations instead of being probed from the folder, so both
    // letter-case rules are tested on whatever system runs this.
    bool fold_case;
    // Of several spellings of one file the first listed stays: x/a.bin, x//a.bin, x/./a.bin and
    // x\a.bin with the same content leave just x/a.bin.
    std::vector<std::string> kept;  // the paths checked and fetched, in order
    std::string failure;            // the description, "" when none
    std::vector<std::string> folders = {};  // folders in the game folder before
  };
  // Messages quote paths as the manifest spells them, backslashes and letter case included, with
  // control characters escaped. In the last row Macros/m.mac and ../x drop out before the clash
  // checks, so the file Macros is kept although the dropped entry would need a folder of that
  // name.
  const std::vector<Case> cases = {
      {"slash forms of one file, one content", {{"x/a.bin", "A"}, {"x//a.bin", "A"}, {"x/./a.bin", "A"}, {"x\\a.bin", "A"}},
       false, {"x/a.bin"}, ""},
      {"slash forms of one file, two contents", {{"x/a.bin", "A"}, {"x\\a.bin", "B"}}, false, {},
       "The manifest lists x/a.bin and x\\a.bin, one file on this computer, with different contents"},
      {"a doubled slash, two contents", {{"x/a.bin", "A"}, {"x//a.bin", "B"}}, false, {},
       "The manifest lists x/a.bin and x//a.bin, one file on this computer, with different contents"},
      {"letter case on a folder that ignores it, one content", {{"Data/A.bin", "A"}, {"data/a.BIN", "A"}}, true,
       {"Data/A.bin"}, ""},
      {"letter case on a folder that ignores it, two contents", {{"Data/A.bin", "A"}, {"data/a.BIN", "B"}}, true, {},
       "The manifest lists Data/A.bin and data/a.BIN, one file on this computer, with different contents"},
      {"letter case on a folder that keeps it", {{"Data/A.bin", "A"}, {"data/a.bin", "B"}}, false,
       {"Data/A.bin", "data/a.bin"}, ""},
      {"a file beside its .part", {{"a.bin", "A"}, {"a.bin.part", "B"}}, false, {},
       "The manifest lists both a.bin and a.bin.part, the temporary file of a.bin"},
      {"a .part first, in another case and slash form", {{"X\\A.BIN.PART", "B"}, {"x/a.bin", "A"}}, true, {},
       "The manifest lists both x/a.bin and X\\A.BIN.PART, the temporary file of x/a.bin"},
      {"a .part whose case tells it apart", {{"a.bin", "A"}, {"A.BIN.part", "B"}}, false, {"a.bin", "A.BIN.part"}, ""},
      {"a file where another entry needs a folder", {{"data", "A"}, {"data/x.bin", "B"}}, false, {},
       "The manifest lists both data and data/x.bin, which needs data to be a folder"},
      {"a folder first, the file in another case", {{"Data/Sub/x.bin", "B"}, {"data/sub", "A"}}, true, {},
       "The manifest lists both data/sub and Data/Sub/x.bin, which needs data/sub to be a folder"},
      {"a line break", {{"gh.exe", "A"}, {"data/a\nb.bin", "B"}}, false, {},
       "data/a\\nb.bin: the path holds a control character"},
      {"other control characters", {{"data/\x7f\t.bin", "B"}}, false, {},
       "data/\\u007F\\t.bin: the path holds a control character"},
      {"a C1 control character", {{"data/a\xC2\x85.bin", "B"}}, false, {},
       "data/a\\u0085.bin: the path holds a control character"},
      {"a folder where a file goes", {{"gh.exe", "A"}, {"data", "B"}}, false, {},
       "data: a folder stands where the manifest lists a file", {"data"}},
      {"a folder where a file goes, another slash form", {{"data/sub/", "B"}}, false, {},
       "data/sub/: a folder stands where the manifest lists a file", {"data/sub"}},
      {"never-touched entries are left out", {{"Macros/m.mac", "A"}, {"../x", "B"}, {"gh.exe", "C"}, {"Macros", "D"}},
       false, {"gh.exe", "Macros"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new game folder for each row, so folders made for one row can't block a file in the next.
    TempDir game;
    write_file(game / "gh.exe", "exe");
    for (const std::string& folder : c.folders) fs::create_directories(game.path() / folder);
    std::vector<ManifestEntry> entries;
    for (const ServedFile& f : c.listed) entries.push_back(listed(f.path, f.content));
    try {
      const std::vector<ManifestEntry> kept = checked_destinations(game.path(), entries, c.fold_case);
      // Reached only when nothing was thrown; a row that expects a failure is reported here, with
      // its missing message shown.
      EXPECT_EQ(c.failure, "") << "no failure";
      std::vector<std::string> paths;
      for (const ManifestEntry& e : kept) paths.push_back(e.path());
      EXPECT_EQ(paths, c.kept);
    } catch (const std::runtime_error& e) {
      // A row that expects success has an empty failure, so an unexpected throw fails here and
      // shows its text.
      EXPECT_EQ(e.what(), c.failure);
    }
  }
}

// The run folds letter case where the folder ignores it; a folder on this system's usual
// volume follows the system's rule.
TEST(Destinations, FolderCaseProbe) {
  TempDir game;
  write_file(game / "gh.exe", "exe");
  EXPECT_EQ(folder_ignores_case(game.path()), ON_WINDOWS);
  // A second folder whose only name mixes upper and lower case must give the same answer as one
  // with an all-lowercase name.
  TempDir other;
  write_file(other / "Readme.txt", "x");
  EXPECT_EQ(folder_ignores_case(other.path()), ON_WINDOWS);
  // An empty folder offers no existing name to look up in another case, yet the answer must still
  // be the system's.
  TempDir empty;
  EXPECT_EQ(folder_ignores_case(empty.path()), ON_WINDOWS);
}

}  // namespace
}  // namespace gf::test
