// The one writer of our own files: nothing planted beside the file (a link, another name of
// an outside file) takes its bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/base/file_io.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace gf::test {
namespace {

namespace fs = std::filesystem;

// Sorted because a directory iterator gives names in no set order, and the caller compares the
// list with a fixed one.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SafeWriter, NothingPlantedBesideTheFileIsWrittenThrough) {
  // `plant` puts an entry at `planted` that leads to `victim`, and returns false where the system
  // refuses to make it.
  struct Case {
    const char* name;
    std::function<bool(const fs::path& victim, const fs::path& planted)> plant;
  };
  const std::vector<Case> cases = {
      {"a link at a temporary name", [](const fs::path& victim, const fs::path& planted) {
         return make_file_link(victim, planted);
       }},
      {"another name of an outside file at a temporary name", [](const fs::path& victim, const fs::path& planted) {
         std::error_code ec;
         fs::create_hard_link(victim, planted, ec);
         return !ec;
       }},
  };
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "settings";
    const fs::path victim = tmp / "outside" / "victim.txt";
    write_file(victim, "the player's own");
    write_file(dir / "settings.json", "old");
    // The planted name is the target's own name plus ".tmp", where a writer using a fixed
    // temporary name would write straight into the victim. A kind of link this system refuses is
    // passed over, not failed.
    if (!c.plant(victim, dir / "settings.json.tmp")) continue;
    ++tried;
    replace_file_contents(dir / "settings.json", "new");
    // Both kinds of link share the victim's content, so a write through either would show here as
    // "new".
    EXPECT_EQ(read_file(victim), "the player's own");
    EXPECT_EQ(read_file(dir / "settings.json"), "new");
    // No temporary file of ours is left behind.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"settings.json", "settings.json.tmp"}));
  }
  // Without this, a system that refuses both kinds would pass with nothing tested.
  if (tried == 0) GTEST_SKIP() << "this system doesn't let the test make links";
}

}  // namespace
}  // namespace gf::test
