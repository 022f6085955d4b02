#pragma once
// What the fault tests share: a client release published with gfmanifest build, a game
// folder holding an older release and the player's own files, and a comparison of the
// folder with what it may hold.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/gfmanifest_runner.h"
#include "support/noise.h"
#include "support/temp_dir.h"

namespace gf::test {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // "/"-separated path -> content

inline void lay_out(const fs::path& root, const Files& files) {
  for (const auto& [path, content] : files) write_file(root / path, content);
}

// Every regular file below `root`, ".part" files left out.
inline Files tree(const fs::path& root) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() == ".part") continue;
    out[e.path().lexically_relative(root).generic_string()] = read_file(e.path());
  }
  return out;
}

// Publishes `client` as version `version` below `site` (manifest.json and client/),
// admitting protected paths so the tests can check that they are never delivered.
inline void publish(const fs::path& site, const Files& client, const std::string& version) {
  fs::remove_all(site / "client");
  lay_out(site / "client", client);
  const ToolRun r = gfmanifest({"build", (site / "client").string(), "--game-version", version,
                                "--allow-protected", "-o", (site / "manifest.json").string()});
  if (r.status != 0) throw std::runtime_error("gfmanifest build failed: " + r.err);
}

}  // namespace gf::test
