#include "engine/files/check.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "engine/base/constants.h"
#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/files/digest.h"
#include "engine/files/paths.h"
#include "engine/base/utf8_path.h"

namespace gf {

namespace fs = std::filesystem;

namespace {

struct Examined {
  bool needs_digest = false;  // false: fetch it without reading
  fs::path file;
};

// Everything before the digest for one entry; none when the entry is never touched.
// Raises what the check would raise at this entry, in the same order.
std::optional<Examined> examine(const fs::path& folder, const ManifestEntry& entry) {
  const std::string rel = entry.path();
  if (is_never_touched(rel)) return std::nullopt;
  Examined ex{false, local_file(folder, rel)};

  std::error_code ec;
  const fs::file_status st = fs::status(ex.file, ec);
  // A missing file, or a file where a folder of its path should be: nothing there to keep.
  if (st.type() == fs::file_type::not_found) return ex;
  if (ec) throw std::runtime_error("Could not examine " + path_to_utf8(ex.file) + ": " + ec.message());
  if (!fs::is_regular_file(st)) return ex;

  const std::uintmax_t size = fs::file_size(ex.file, ec);
  if (ec) throw std::runtime_error("Could not examine " + path_to_utf8(ex.file) + ": " + ec.message());
  ex.needs_digest = size == entry.size();
  return ex;
}

// The manifest may spell its digests in either case.
bool same_digest(const std::string& hex, const std::string& listed) { return iequals(hex, listed); }

void sum_sizes(DownloadPlan& plan) {
  plan.total_bytes = 0;
  for (const ManifestEntry& e : plan.to_download) plan.total_bytes += e.size();
}

DownloadPlan check_sequential(const fs::path& folder, const std::vector<ManifestEntry>& entries,
                              std::stop_token stop) {
  DownloadPlan plan;
  ReadBuffer buffer;  // grown to what the files need
  for (const ManifestEntry& entry : entries) {
    if (stop.stop_requested()) throw Stopped();
    const auto ex = examine(folder, entry);
    if (!ex) continue;
    if (ex->needs_digest && same_digest(sha256_file(ex->file, buffer, stop), entry.sha256())) {
      ++plan.ok;
      continue;
    }
    plan.to_download.push_back(entry);
  }
  sum_sizes(plan);
  return plan;
}

}  // namespace

// The cheap part (keys, status, size) runs in order on this thread; the digests run on
// the pool; the plan is then assembled in manifest order, meeting each failure where the
// sequential check would have met it.
DownloadPlan check_folder(const fs::path& game_folder, const std::vector<ManifestEntry>& entries,
                          unsigned workers, std::stop_token stop) {
  if (workers == 1) return check_sequential(game_folder, entries, stop);

  std::vector<std::optional<Examined>> examined;
  examined.reserve(entries.size());
  std::exception_ptr ended;  // the failure that ends the cheap pass, if any
  for (const ManifestEntry& entry : entries) {
    if (stop.stop_requested()) throw Stopped();
    try {
      examined.push_back(examine(game_folder, entry));
    } catch (...) {
      ended = std::current_exception();
      break;
    }
  }

  std::vector<fs::path> to_hash;
  for (const auto& ex : examined)
    if (ex && ex->needs_digest) to_hash.push_back(ex->file);
  const std::vector<FileDigest> digests = sha256_files(to_hash, workers, {}, stop);

  DownloadPlan plan;
  std::size_t next_digest = 0;
  for (std::size_t i = 0; i < examined.size(); ++i) {
    const auto& ex = examined[i];
    if (!ex) continue;
    if (ex->needs_digest) {
      const FileDigest& d = digests[next_digest++];
      if (d.error) std::rethrow_exception(d.error);
      // Skipped only after an earlier failure, which was rethrown above.
      const std::string hex = d.done ? d.hex : sha256_file(ex->file, stop);
      if (same_digest(hex, entries[i].sha256())) {
        ++plan.ok;
        continue;
      }
    }
    plan.to_download.push_back(entries[i]);
  }
  if (ended) std::rethrow_exception(ended);
  sum_sizes(plan);
  return plan;
}

}  // namespace gf
