// gfmanifest build: lists a client folder as the manifest the patcher reads.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "chunk_indexes.h"
#include "commands.h"
#include "command_support.h"
#include "engine/base/file_io.h"
#include "engine/base/format.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/chunk_index.h"
#include "engine/files/digest.h"
#include "engine/files/paths.h"
#include "engine/release/release_signature.h"
#include "path_checks.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace gf::tool {

namespace {

constexpr std::uint64_t MAX_DAYS = 36500;

struct Found {
  std::string path;  // "/"-separated, relative to the client folder
  fs::path file;
  std::uint64_t size = 0;
};

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

// A whole number from 1 to `max`.
std::uint64_t whole_number(const std::string& option, const std::string& text, std::uint64_t max) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || text[0] == '+' || ec != std::errc() || end != text.data() + text.size() || v == 0 || v > max)
    throw UsageError(option + " must be a whole number from 1 to " + std::to_string(max) + ", got \"" + text + "\"");
  return v;
}

std::vector<Found> walk(const fs::path& root) {
  std::vector<Found> found;
  std::error_code ec;
  // Symbolic links to folders are not followed: the walk stays inside the client folder.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  const fs::recursive_directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const fs::file_status st = e.symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(st)) continue;  // links, folders, devices, pipes
    const fs::path rel = e.path().lexically_relative(root);
    const std::string path = gf::path_to_utf8(rel.generic_u8string());
    const std::uintmax_t size = e.file_size(ec);
    if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(e.path()) + ": " + os_reason(ec));
    found.push_back({path, e.path(), size});
  }
  if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(root) + ": " + os_reason(ec));
  std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.path < y.path; });
  return found;
}

// Digests on every core, with a progress line on a terminal (at most five updates a second).
std::vector<std::string> digest_all(const std::vector<Found>& found) {
  std::vector<fs::path> files;
  std::uint64_t total = 0;
  for (const Found& f : found) {
    files.push_back(f.file);
    total += f.size;
  }
  const bool show = stderr_is_terminal();
  std::mutex mu;
  std::size_t done_files = 0;
  std::uint64_t done_bytes = 0;
  auto last = std::chrono::steady_clock::now();
  auto on_done = [&](std::size_t i) {
    if (!show) return;
    std::lock_guard<std::mutex> lock(mu);
    ++done_files;
    done_bytes += found[i].size;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(200) && done_files != found.size()) return;
    last = now;
    const int width = 30;
    const int filled = total ? static_cast<int>(static_cast<double>(done_bytes) / total * width) : width;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu files, %s/%s MB", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), done_files, found.size(),
                 gf::mb_text(done_bytes).c_str(), gf::mb_text(total).c_str());
    std::fflush(stderr);
  };
  const std::vector<gf::FileDigest> digests = gf::sha256_files(files, 0, on_done);
  if (show && !found.empty()) std::fputc('\n', stderr);

  std::vector<std::string> hex;
  for (const gf::FileDigest& d : digests) {
    if (d.error) std::rethrow_exception(d.error);
    hex.push_back(d.hex);
  }
  return hex;
}

// The chunk indexes of the big files, written below the manifest's folder before the
// manifest names them. None without -o (there is no folder to write them to).
std::vector<std::optional<json>> chunk_indexes(const Args& a, const fs::path& root, const std::vector<Found>& found,
                                               const std::vector<std::string>& digests) {
  std::vector<std::optional<json>> none(found.size());
  if (a.no_index || !a.output) return none;
  const std::uint64_t min_size =
      a.index_min ? whole_number("--chunk-index-min", *a.index_min, UINT64_MAX) : gf::DEFAULT_INDEX_THRESHOLD;
  std::error_code ec;
  const fs::path out_dir = fs::absolute(gf::path_from_utf8(*a.output), ec).parent_path();
  const fs::path client = fs::weakly_canonical(root, ec);
  const fs::path index_dir = fs::weakly_canonical(out_dir / "chunks", ec);
  // Inside the client folder the indexes would be listed as client files by the next build.
  const auto rel = index_dir.lexically_relative(client);
  if (!rel.empty() && *rel.begin() != "..")
    throw UsageError("the chunk indexes would go into the client folder (" + gf::path_to_utf8(index_dir) +
                     "); write the manifest outside it or use --no-chunk-index");
  std::vector<IndexedFile> files;
  for (std::size_t i = 0; i < found.size(); ++i) files.push_back({found[i].file, found[i].size, digests[i]});
  return write_chunk_indexes(files, out_dir, min_size);
}

}  // namespace

int run_build(const std::vector<std::string>& argv) {
  const Args a = parse_args(argv, "build");
  if (a.positional.size() != 1) throw UsageError("build needs exactly one CLIENT_DIR");
  if (!a.game_version) throw UsageError("build needs --game-version");
  if (a.game_version->empty()) throw UsageError("--game-version must not be empty");
  if (a.base_url && !a.base_url->empty() && !a.base_url->ends_with("/"))
    throw UsageError("--base-url must end with \"/\" (or be empty)");
  if (a.base_url && url_problem(*a.base_url))
    throw UsageError("--base-url " + *url_problem(*a.base_url));

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::uint64_t serial = a.serial ? whole_number("--serial", *a.serial, UINT64_MAX)
                                        : static_cast<std::uint64_t>(now.time_since_epoch().count());
  const std::uint64_t days = a.expires_in ? whole_number("--expires-in", *a.expires_in, MAX_DAYS) : 90;
  const gf::UtcTime expires = now + std::chrono::days(days);

  const fs::path root = gf::path_from_utf8(a.positional[0]);
  require_folder(root);
  const std::vector<Found> found = walk(root);

  std::vector<std::string> refused;
  for (const Found& f : found) {
    std::optional<std::string> why = url_problem(f.path);
    // A download the patcher left unfinished, most likely copied from a game folder: on a
    // player's disk it would stand where the patcher writes.
    if (!why && gf::lower(f.path).ends_with(".part"))
      why = "is a \".part\" file, an unfinished download of the patcher; take it out of the client folder";
    if (!why) {
      why = delivery_problem(f.path);
      if (why && a.allow_protected && gf::is_protected(f.path) && gf::path_components(f.path) &&
          !gf::is_windows_alias(f.path))
        why.reset();
    }
    if (why) refused.push_back(shown(f.path) + ": " + *why);
  }
  // Names that differ in letter case only are one file on the players' Windows.
  std::vector<std::string> paths;
  for (const Found& f : found)
    if (!gf::lower(f.path).ends_with(".part")) paths.push_back(f.path);
  for (const std::string& line : collision_problems(paths)) refused.push_back(line);
  if (!refused.empty()) {
    std::cerr << "gfmanifest: refusing " << refused.size() << " path(s):\n";
    for (const std::string& line : refused) std::cerr << "  " << line << "\n";
    return EXIT_MISMATCH;
  }

  const std::vector<std::string> digests = digest_all(found);
  const auto indexes = chunk_indexes(a, root, found, digests);
  json manifest = json::object();
  manifest["gameVersion"] = *a.game_version;
  if (a.base_url) manifest["baseUrl"] = *a.base_url;
  manifest["serial"] = serial;
  manifest["expires"] = gf::format_utc_time(expires);
  json files = json::array();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    files.push_back(json{{"path", found[i].path}, {"size", found[i].size}, {"sha256", digests[i]}});
    if (indexes[i]) files.back()["chunkIndex"] = *indexes[i];
    total += found[i].size;
  }
  manifest["files"] = std::move(files);
  const std::string text = manifest.dump(2, ' ', true) + "\n";

  if (a.output) {
    // Through a temporary file renamed over the destination: an interrupted run never
    // leaves a half-written manifest where the server serves it.
    gf::replace_file_contents(gf::path_from_utf8(*a.output), text);
  } else {
#ifdef _WIN32
    // The same bytes as with -o: a text-mode stdout would put a CR before every line end.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::cout << text << std::flush;
    if (!std::cout) throw std::runtime_error("cannot write to standard output");
  }
  std::cerr << found.size() << " files, " << gf::mb_text(total) << " MB\n";
  return 0;
}

}  // namespace gf::tool
