#pragma once
// What tests of a whole run share, window or not: manifests and folders described as
// lists of files, and status pairs matched against patterns.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/constants.h"
#include "engine/files/digest.h"
#include "engine/base/utf8_path.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace gf::test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using StatusPair = std::pair<std::string, std::string>;

struct ServedFile {
  std::string path;
  std::string content;
};

inline std::string sha256_hex(const std::string& s) {
  Sha256 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

inline json entry(const std::string& path, const std::string& content) {
  return json{{"path", path}, {"size", content.size()}, {"sha256", sha256_hex(content)}};
}

// A manifest listing `files` (plus `extra` entries as given), with an optional version.
inline std::string manifest_body(const std::vector<ServedFile>& files, std::optional<json> version,
                                 const std::vector<json>& extra = {}) {
  json m = json::object();
  if (version) m["gameVersion"] = *version;
  m["files"] = json::array();
  for (const auto& f : files) m["files"].push_back(entry(f.path, f.content));
  for (const auto& e : extra) m["files"].push_back(e);
  return m.dump(2);
}

inline void lay_out(const fs::path& root, const std::vector<ServedFile>& files) {
  fs::create_directories(root);
  for (const auto& f : files) write_file(root / path_from_utf8(f.path), f.content);
}

// Every regular file below `root`, "/"-separated relative path -> content. A folder named
// `skip` right below `root` is not entered (one that another program may be clearing as
// this runs), and the lock file a patcher holds there while it runs is not listed.
inline std::map<std::string, std::string> tree(const fs::path& root, const fs::path& skip = {}) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  // Links are not entered: on Windows a junction would otherwise look like a plain folder.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path name = it->path().filename();
    if (is_link(it->path()) || (!skip.empty() && it.depth() == 0 && name == skip)) {
      it.disable_recursion_pending();
    } else if (it.depth() == 0 && (name == RUN_LOCK_FILE || name == UPDATE_LOCK_FILE)) {
      continue;
    } else if (it->is_regular_file()) {
      const std::u8string rel = fs::relative(it->path(), root).generic_u8string();
      out[std::string(rel.begin(), rel.end())] = read_file(it->path());
    }
  }
  return out;
}

inline std::map<std::string, std::string> as_map(const std::vector<ServedFile>& files) {
  std::map<std::string, std::string> out;
  for (const auto& f : files) out[f.path] = f.content;
  return out;
}

// Exact text, except "{secs}" (a whole number), "{any}" (anything) and "{game}".
inline bool text_matches(const std::string& pattern, const std::string& text, const std::string& game) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string rx;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::size_t open = pattern.find('{', pos);
    std::string lit = pattern.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
    rx += std::regex_replace(lit, special, R"(\$&)");
    if (open == std::string::npos) break;
    const std::size_t close = pattern.find('}', open);
    const std::string name = pattern.substr(open, close - open + 1);
    if (name == "{secs}") rx += "[0-9]+";
    else if (name == "{any}") rx += "[\\s\\S]*";
    else if (name == "{game}") rx += std::regex_replace(game, special, R"(\$&)");
    else rx += std::regex_replace(name, special, R"(\$&)");
    pos = close + 1;
  }
  return std::regex_match(text, std::regex(rx));
}

inline std::string dump(const std::vector<StatusPair>& v) {
  std::string s;
  for (const auto& [a, b] : v) s += "  [" + a + "] [" + b + "]\n";
  return s;
}

inline ::testing::AssertionResult pairs_match(const std::vector<StatusPair>& expected,
                                              const std::vector<StatusPair>& actual, const std::string& game) {
  bool ok = expected.size() == actual.size();
  for (std::size_t i = 0; ok && i < expected.size(); ++i)
    ok = text_matches(expected[i].first, actual[i].first, game) &&
         text_matches(expected[i].second, actual[i].second, game);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected:\n" << dump(expected) << "actual:\n" << dump(actual);
}

}  // namespace gf::test
