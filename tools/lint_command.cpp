// gfmanifest lint: finds the entries of a manifest that can't each be a file of their own on
// a player's Windows disk, or can't be requested as they stand. A manifest written by hand
// or by another tool is checked before it is signed; build already refuses all of these.
// The patcher's own list (with "patcherVersion") may not name the folder where the patcher
// stages its updates either.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "command_support.h"
#include "engine/base/utf8_path.h"
#include "engine/release/manifest.h"
#include "path_checks.h"

namespace fs = std::filesystem;

namespace gf::tool {

int run_lint(const std::vector<std::string>& argv) {
  const Args a = parse_args(argv, "lint");
  if (a.positional.size() != 1) throw UsageError("lint needs exactly one MANIFEST");
  const fs::path manifest_file = gf::path_from_utf8(a.positional[0]);
  const std::string body = read_whole(manifest_file);
  gf::Manifest manifest;
  try {
    manifest = gf::read_manifest(body, "http://server/");
  } catch (const std::exception& e) {
    throw std::runtime_error(gf::path_to_utf8(manifest_file) + ": " + e.what());
  }

  std::vector<std::string> problems;
  const nlohmann::ordered_json doc = gf::parse_manifest_document(body);
  const bool patcher_list = is_patcher_list(doc);
  if (const auto why = patcher_version_problem(doc)) problems.push_back(*why);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    try {
      const std::string path = manifest.files[i].path();
      if (auto why = patcher_list ? patcher_file_problem(path) : windows_name_problem(path)) {
        problems.push_back(shown(path) + ": " + *why);
      } else if (auto bad = name_problem(path)) {
        problems.push_back(shown(path) + ": " + *bad);
      } else if (auto long_path = length_problem(path)) {
        problems.push_back(shown(path) + ": " + *long_path);
      }
      paths.push_back(path);
    } catch (const std::exception& e) {
      problems.push_back("entry " + std::to_string(i + 1) + ": " + e.what());
    }
  }
  const std::vector<std::string> clashes = collision_problems(paths);
  for (const std::string& line : clashes) problems.push_back(line);
  // A ".part" name stands where the patcher keeps a download, whether or not the manifest
  // also lists the file it would belong to (that clash is named above).
  for (const std::string& path : paths) {
    const auto why = part_problem(path);
    const std::string here = shown(path) + ": ";
    if (why && std::none_of(clashes.begin(), clashes.end(), [&](const std::string& l) { return l.starts_with(here); }))
      problems.push_back(here + *why);
  }

  for (const std::string& line : problems) std::cout << line << "\n";
  const std::size_t n = manifest.files.size();
  const std::string entries = std::to_string(n) + " manifest entr" + (n == 1 ? "y" : "ies");
  if (problems.empty()) {
    std::cout << "OK: " << entries << ", each a file of its own\n";
    return 0;
  }
  std::cout << problems.size() << " problem(s) in " << entries << "\n";
  return EXIT_MISMATCH;
}

}  // namespace gf::tool
