/*
 * Saves the swap's progress as JSON and reads it back so that a later start can finish or undo the
 * swap. write_journal replaces the file whole and needs the update folder to exist already.
 * read_journal tells a missing journal (none) from an unusable one, which comes back as a
 * rolling-back journal without files.
 */
#include "engine/run/swap_journal.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/base/file_io.h"
#include "engine/base/utf8_path.h"
#include "engine/files/paths.h"
#include "engine/run/swap_steps.h"

namespace gf::swap {

using Json = nlohmann::ordered_json;

void write_journal(const FolderHandle& home, const Journal& j) {
  Json doc = Json::object();
  doc["from"] = j.from;
  doc["to"] = j.to;
  doc["program"] = j.program;
  doc["phase"] = j.phase;
  Json files = Json::array();
  for (const SwapFile& f : j.files) {
    Json file{{"path", f.path}, {"old", f.had_old}};
    if (f.dropped) file["dropped"] = true;
    files.push_back(std::move(file));
  }
  doc["files"] = std::move(files);
  std::error_code ec;
  const FolderHandle update = home.open_below(UPDATE_REL, false, ec);
  if (ec)
    throw std::runtime_error("Could not write " + path_to_utf8(home.path() / UPDATE_REL / "swap.json") + ": " +
                             reason(ec));
  replace_file_contents(update, "swap.json", doc.dump(1) + "\n");
}

std::optional<std::string> read_small_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  FilePtr f = open_file(file, "rb");
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    text.append(buf, n);
    // Tested after each block, so exactly 1,048,576 bytes still pass and one more gives none.
    if (text.size() > (1u << 20)) return std::nullopt;
  }
  return text;
}

std::optional<Journal> read_journal(const fs::path& install) {
  std::error_code ec;
  if (!fs::exists(journal_file(install), ec)) return std::nullopt;
  Journal j;
  // Set before reading, because a journal that exists but can't be read must lead to a roll back.
  // Returning none would make settle_patcher_update clear the aside folder, and the old files with
  // it.
  j.phase = "rolling back";
  const auto text = read_small_file(journal_file(install));
  if (!text) return j;
  try {
    const Json doc = Json::parse(*text);
    j.from = doc.at("from").get<std::string>();
    j.to = doc.at("to").get<std::string>();
    j.program = doc.at("program").get<std::string>();
    j.phase = doc.at("phase").get<std::string>();
    for (const Json& f : doc.at("files")) {
      SwapFile s{f.at("path").get<std::string>(), f.at("old").get<bool>(), f.value("dropped", false)};
      if (!path_components(s.path) || is_windows_alias(s.path)) throw std::runtime_error("bad path");
      j.files.push_back(std::move(s));
    }
  } catch (const std::exception&) {
    // A fresh journal, since `j` may hold entries read before the bad one, and roll_back walks the
    // aside folder only when the list is empty.
    Journal broken;
    broken.phase = "rolling back";
    return broken;
  }
  return j;
}

}  // namespace gf::swap
