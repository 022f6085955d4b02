#include "release_build.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "chunk_indexes.h"
#include "command_support.h"
#include "engine/base/format.h"
#include "engine/base/json_limits.h"
#include "engine/base/utf8_path.h"
#include "engine/files/paths.h"
#include "engine/net/http.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"
#include "path_checks.h"
#include "safe_output.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace gf::tool {

namespace {

std::vector<std::string> path_refusals(const std::vector<ClientFile>& files, bool allow_protected, bool patcher_list) {
  std::vector<std::string> refused;
  for (const ClientFile& f : files) {
    std::optional<std::string> why = name_problem(f.path);
    // A download the patcher left unfinished, most likely copied from a game folder: on a
    // player's disk it would stand where the patcher writes.
    if (!why) why = part_problem(f.path);
    if (!why) why = length_problem(f.path);
    if (!why && patcher_list) {
      why = patcher_file_problem(f.path);
    } else if (!why) {
      why = delivery_problem(f.path);
      if (why && allow_protected && gf::is_protected(f.path) && gf::path_components(f.path) &&
          !gf::is_windows_alias(f.path))
        why.reset();
    }
    if (why) refused.push_back(shown(f.path) + ": " + *why);
  }
  // Names that differ in letter case only are one file on the players' Windows.
  std::vector<std::string> paths;
  for (const ClientFile& f : files)
    if (!part_problem(f.path)) paths.push_back(f.path);
  for (const std::string& line : collision_problems(paths)) refused.push_back(line);
  return refused;
}

// The game's list and the patcher's lie side by side on the server: a slip of -o would
// take one of them away from every player.
void refuse_other_kind(const fs::path& manifest, bool patcher_list) {
  std::error_code ec;
  if (fs::symlink_status(manifest, ec).type() == fs::file_type::not_found) return;
  json doc;
  try {
    doc = gf::parse_manifest_document(read_whole(manifest));
  } catch (const std::exception&) {
    return;  // no list of either kind; the serial's check has its say
  }
  const bool other = patcher_list ? doc.contains("gameVersion") && !is_patcher_list(doc) : is_patcher_list(doc);
  if (!other) return;
  throw std::runtime_error(gf::path_to_utf8(manifest) + " is " +
                           (patcher_list ? "the game's release list" : "the patcher's own release list") +
                           ", which this one would replace; write it elsewhere (the patcher's list goes to "
                           "patcher/manifest.json below the server base)");
}

// The list a release replaces, when it has one with a serial.
struct Previous {
  std::uint64_t serial = 0;
  std::string text;
};

std::optional<Previous> previous_list(const fs::path& manifest) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(manifest, ec);
  if (st.type() == fs::file_type::not_found) return std::nullopt;
  // Not knowing the serial it replaces is no reason to guess: the publisher looks first.
  std::string body = read_whole(manifest);
  try {
    const std::uint64_t serial = gf::read_freshness(gf::parse_manifest_document(body)).serial;
    return Previous{serial, std::move(body)};
  } catch (const std::exception& e) {
    std::cerr << "gfmanifest: warning: " << gf::path_to_utf8(manifest) << " has no serial to compare with ("
              << e.what() << "); replacing it\n";
    return std::nullopt;
  }
}

// Without --serial: the clock's second, or one above the list it replaces when that is not
// below it already (two releases within one second, or a publisher ahead of the clock), and
// one above `serial_above` when that is not below it either (a next release published in
// the second of the live one).
std::uint64_t choose_serial(const BuildSettings& s, gf::UtcTime now, const std::optional<Previous>& before) {
  const auto seconds = static_cast<std::uint64_t>(now.time_since_epoch().count());
  std::uint64_t serial = s.serial.value_or(seconds);
  if (s.serial && s.serial_above && *s.serial <= *s.serial_above)
    throw std::runtime_error("the next release's serial " + std::to_string(*s.serial) +
                             " is not above the live release's serial " + std::to_string(*s.serial_above) +
                             "; give --serial " + std::to_string(*s.serial_above + 1) + " or more");
  std::optional<std::string> derived;  // what the serial was derived from
  if (!s.serial && before && before->serial >= serial && before->serial < UINT64_MAX) {
    serial = before->serial + 1;
    derived = "serial " + std::to_string(before->serial) + " of " + gf::path_to_utf8(*s.replaces);
  }
  if (!s.serial && s.serial_above && *s.serial_above >= serial) {
    if (*s.serial_above == UINT64_MAX)
      throw std::runtime_error("the live release's serial is the highest there is; no next release can go above it");
    serial = *s.serial_above + 1;
    derived = "the live release's serial " + std::to_string(*s.serial_above);
  }
  const std::uint64_t bound = seconds + static_cast<std::uint64_t>(MAX_SERIAL_AHEAD.count());
  if (serial > bound)
    throw std::runtime_error((derived ? "serial " + std::to_string(serial) + ", one above " + *derived + ","
                                      : "--serial " + std::to_string(serial)) +
                             " is more than five years of seconds ahead of the clock (at most " + std::to_string(bound) +
                             "): patchers would refuse every later release below it");
  if (before && !s.allow_lower_serial && serial < before->serial)
    throw std::runtime_error(
        "serial " + std::to_string(serial) + " is lower than serial " + std::to_string(before->serial) + " of " +
        gf::path_to_utf8(*s.replaces) + ", and patchers that took that list refuse a lower one; give --serial " +
        std::to_string(before->serial + 1) + " or more (or --allow-lower-serial when no player has seen it)");
  return serial;
}

// A list under the serial of the one it replaces must be that very list: patchers that
// took the first refuse a second under the same serial, and patchers that take the second
// could be handed the first again. The same release built again keeps the old expiry, so
// building twice gives the same bytes.
void keep_or_refuse_same_serial(json& manifest, std::string& text, const Previous& before, const fs::path& replaces) {
  try {
    const json old = gf::parse_manifest_document(before.text);
    if (old.contains("expires")) manifest["expires"] = old["expires"];
    text = manifest.dump(2, ' ', true) + "\n";
  } catch (const std::exception&) {
    // read_freshness parsed it a moment ago; compared as it is below
  }
  if (text == before.text) return;
  throw std::runtime_error("serial " + std::to_string(before.serial) + " is the serial of " + gf::path_to_utf8(replaces) +
                           ", which lists other content; patchers that took that list refuse another under its "
                           "serial: give --serial " + std::to_string(before.serial + 1) +
                           " or more (or --allow-lower-serial when no player has seen it)");
}

// A progress line on standard error, at most five updates a second.
class Progress {
 public:
  Progress(bool show, const std::vector<ClientFile>& files) : show_(show && !files.empty()), count_(files.size()) {
    if (!show_) return;
    for (const ClientFile& f : files) {
      std::error_code ec;
      const auto size = fs::file_size(f.file, ec);
      sizes_.push_back(ec ? 0 : size);
      total_ += sizes_.back();
    }
  }
  ~Progress() {
    if (show_) std::fputc('\n', stderr);
  }
  void done(std::size_t i) {
    if (!show_) return;
    std::lock_guard<std::mutex> lock(mu_);
    ++files_;
    bytes_ += sizes_[i];
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200) && files_ != count_) return;
    last_ = now;
    const int width = 30;
    const int filled = total_ ? static_cast<int>(static_cast<double>(std::min(bytes_, total_)) / total_ * width) : width;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu files, %s/%s MB", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), files_, count_, gf::mb_text(bytes_).c_str(),
                 gf::mb_text(total_).c_str());
    std::fflush(stderr);
  }

 private:
  bool show_;
  std::size_t count_, files_ = 0;
  std::vector<std::uint64_t> sizes_;
  std::uint64_t total_ = 0, bytes_ = 0;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

// Each file read once: its size and digest, and with a copy folder the same bytes written
// into a new file there.
std::vector<FileRead> read_all(const BuildSettings& s, const std::vector<ClientFile>& files) {
  Progress progress(s.show_progress, files);
  if (!s.copy_to) return read_client_files(s.client, files, [&](std::size_t i) { progress.done(i); });

  std::vector<FileRead> reads;
  std::vector<char> buffer;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path target = *s.copy_to / gf::path_from_utf8(files[i].path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + gf::path_to_utf8(target.parent_path()) + ": " + ec.message());
    NewFile out;
    out.create(target);
    reads.push_back(read_client_file(s.client, files[i].path, buffer,
                                     [&](const char* data, std::size_t size) { out.write(data, size); }));
    out.commit();
    progress.done(i);
  }
  return reads;
}

}  // namespace

BuiltRelease build_release(const BuildSettings& s) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  require_folder(s.client);
  for (const fs::path& out : s.outputs)
    if (lies_within(out, s.client))
      throw std::runtime_error(gf::path_to_utf8(out) + " is inside the client folder " + gf::path_to_utf8(s.client) +
                               ": the release would list its own manifest; write it elsewhere");
  BuiltRelease release;
  if (s.replaces) refuse_other_kind(*s.replaces, s.patcher_version.has_value());
  const std::optional<Previous> before = s.replaces ? previous_list(*s.replaces) : std::nullopt;
  release.serial = choose_serial(s, now, before);
  const gf::UtcTime expires = now + std::chrono::days(s.expires_in_days);

  const ClientListing listing = list_client(s.client);
  std::vector<std::string> refused = listing.refused;
  for (const std::string& line : path_refusals(listing.files, s.allow_protected, s.patcher_version.has_value())) refused.push_back(line);
  if (!refused.empty()) throw Refused(std::move(refused));

  if (s.after_listing) s.after_listing();
  const std::vector<FileRead> reads = read_all(s, listing.files);

  json manifest = json::object();
  if (s.patcher_version)
    manifest[PATCHER_VERSION_KEY] = *s.patcher_version;
  else
    manifest["gameVersion"] = s.game_version;
  if (s.base_url) manifest["baseUrl"] = *s.base_url;
  manifest["serial"] = release.serial;
  manifest["expires"] = gf::format_utc_time(expires);
  if (s.next_release) manifest[gf::ROLE_KEY] = gf::NEXT_ROLE;
  if (s.live_at) manifest[gf::LIVE_AT_KEY] = *s.live_at;
  std::vector<std::optional<json>> indexes(listing.files.size());
  // Patchers fetch their own files whole.
  if (s.index_dir && !s.patcher_version) {
    // Below the client folder the indexes would be listed as client files by the next build.
    if (lies_within(*s.index_dir / "chunks", s.client))
      throw std::runtime_error("the chunk indexes would go into the client folder " + gf::path_to_utf8(s.client) +
                               "; write the manifest outside it or use --no-chunk-index");
    std::vector<IndexedFile> indexed;
    for (std::size_t i = 0; i < listing.files.size(); ++i)
      indexed.push_back({s.copy_to ? *s.copy_to / gf::path_from_utf8(listing.files[i].path)
                                   : s.client / gf::path_from_utf8(listing.files[i].path),
                         reads[i].size, reads[i].sha256});
    indexes = write_chunk_indexes(indexed, *s.index_dir, s.index_min);
  }
  json files = json::array();
  for (std::size_t i = 0; i < listing.files.size(); ++i) {
    files.push_back(json{{"path", listing.files[i].path}, {"size", reads[i].size}, {"sha256", reads[i].sha256}});
    if (indexes[i]) files.back()["chunkIndex"] = *indexes[i];
    release.total_bytes += reads[i].size;
  }
  manifest["files"] = std::move(files);
  release.manifest = manifest.dump(2, ' ', true) + "\n";
  if (before && release.serial == before->serial && !s.allow_lower_serial)
    keep_or_refuse_same_serial(manifest, release.manifest, *before, *s.replaces);
  // A list every patcher would refuse to read is no release.
  if (release.manifest.size() > gf::MAX_FETCH_BYTES)
    throw std::runtime_error("the manifest would be " + gf::mb_text(release.manifest.size()) + " MB, over the " +
                             std::to_string(gf::MAX_FETCH_BYTES / (1024 * 1024)) + " MB patchers read");
  if (const auto why = gf::json_beyond_limits(release.manifest, gf::MAX_JSON_DEPTH, gf::MAX_MANIFEST_VALUES))
    throw std::runtime_error("the manifest " + *why + ", more than patchers read");
  release.file_count = listing.files.size();
  return release;
}

}  // namespace gf::tool
