#include "engine/files/check.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/base/constants.h"
#include "engine/base/errors.h"
#include "engine/base/file_stamp.h"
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
  std::optional<FileStamp> stamp;  // when it could be read in one call
  const VerifiedFile* vouched = nullptr;  // the record's entry that still describes it
};

std::runtime_error examine_error(const fs::path& file, const std::error_code& ec) {
  return std::runtime_error("Could not examine " + path_to_utf8(file) + ": " + ec.message());
}

// The library's own look at a file the stamp couldn't read: the same answers, no stamp.
void examine_plainly(Examined& ex, const ManifestEntry& entry) {
  std::error_code ec;
  const fs::file_status st = fs::status(ex.file, ec);
  // A missing file, or a file where a folder of its path should be: nothing there to keep.
  if (st.type() == fs::file_type::not_found) return;
  if (ec) throw examine_error(ex.file, ec);
  if (!fs::is_regular_file(st)) return;
  const std::uintmax_t size = fs::file_size(ex.file, ec);
  if (ec) throw examine_error(ex.file, ec);
  ex.needs_digest = size == entry.size();
}

// The file system's granularity for each volume the files lie on, looked up once.
class Granularity {
 public:
  std::int64_t of(const FileStamp& stamp, const fs::path& file) {
    auto it = by_volume_.find(stamp.volume);
    if (it == by_volume_.end()) it = by_volume_.emplace(stamp.volume, stamp_granularity_ns(file.parent_path())).first;
    return it->second;
  }

 private:
  std::map<std::uint64_t, std::int64_t> by_volume_;
};

// Everything before the digest for one entry; none when the entry is never touched.
// Raises what the check would raise at this entry, in the same order.
std::optional<Examined> examine(const fs::path& folder, const ManifestEntry& entry, const CheckOptions& options,
                                Granularity& granularity) {
  const std::string rel = entry.path();
  if (is_never_touched(rel)) return std::nullopt;
  Examined ex{false, local_file(folder, rel), std::nullopt, nullptr};

  FileStamp stamp;
  std::error_code ec;
  const StampKind kind = stamp_path(ex.file, stamp, ec);
  if (ec) {
    examine_plainly(ex, entry);
    return ex;
  }
  if (kind != StampKind::File) return ex;
  ex.stamp = stamp;
  ex.needs_digest = stamp.size == entry.size();
  if (ex.needs_digest && options.known) {
    const auto it = options.known->find(rel);
    if (it != options.known->end() && still_verified(it->second, stamp, granularity.of(stamp, ex.file)))
      ex.vouched = &it->second;
  }
  return ex;
}

// The manifest may spell its digests in either case.
bool same_digest(const std::string& hex, const std::string& listed) { return iequals(hex, listed); }

void sum_sizes(DownloadPlan& plan) {
  plan.total_bytes = 0;
  for (const ManifestEntry& e : plan.to_download) plan.total_bytes += e.size();
}

std::string lowercase(std::string hex) {
  for (char& c : hex)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return hex;
}

void learn(const CheckOptions& options, const std::string& rel, const Examined& ex, const std::string& hex,
           std::int64_t at) {
  if (!options.learnt) return;
  if (ex.vouched) {
    (*options.learnt)[rel] = *ex.vouched;
  } else if (ex.stamp) {
    (*options.learnt)[rel] = VerifiedFile{*ex.stamp, lowercase(hex), at};
  }
}

// The digests of `files`, reported on this thread while the pool reads them.
std::vector<FileDigest> digests_with_progress(const std::vector<fs::path>& files, std::uint64_t total,
                                              const CheckOptions& options, std::stop_token stop) {
  if (!options.progress || total == 0) return sha256_files(files, options.workers, {}, stop);
  std::atomic<std::uint64_t> counted{0};
  std::stop_source reading;
  const std::stop_callback forward(stop, [&reading] { reading.request_stop(); });
  std::vector<FileDigest> digests;
  std::exception_ptr failed;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool reported = false;
  std::thread pool([&] {
    try {
      digests = sha256_files(files, options.workers, {}, reading.get_token(), &counted);
    } catch (...) {
      failed = std::current_exception();
    }
    const std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  });
  try {
    std::unique_lock lock(mutex);
    auto wait = options.progress_after;
    while (!ended.wait_for(lock, wait, [&done] { return done; })) {
      lock.unlock();
      options.progress(std::min(counted.load(), total), total);
      reported = true;
      wait = options.progress_every;
      lock.lock();
    }
  } catch (...) {
    reading.request_stop();
    pool.join();
    throw;
  }
  pool.join();
  if (failed) std::rethrow_exception(failed);
  if (reported) options.progress(total, total);
  return digests;
}

DownloadPlan check_sequential(const fs::path& folder, const std::vector<ManifestEntry>& entries,
                              const CheckOptions& options, std::stop_token stop) {
  DownloadPlan plan;
  Granularity granularity;
  ReadBuffer buffer;  // grown to what the files need
  for (const ManifestEntry& entry : entries) {
    if (stop.stop_requested()) throw Stopped();
    const auto ex = examine(folder, entry, options, granularity);
    if (!ex) continue;
    if (ex->needs_digest) {
      std::string hex;
      std::int64_t at = 0;
      if (ex->vouched) {
        hex = ex->vouched->sha256;
        ++plan.trusted;
      } else {
        at = clock_now_ns();
        hex = sha256_file(ex->file, buffer, stop);
        ++plan.hashed;
      }
      learn(options, entry.path(), *ex, hex, at);
      if (same_digest(hex, entry.sha256())) {
        ++plan.ok;
        continue;
      }
    }
    plan.to_download.push_back(entry);
  }
  sum_sizes(plan);
  return plan;
}

}  // namespace

DownloadPlan check_folder(const fs::path& game_folder, const std::vector<ManifestEntry>& entries,
                          unsigned workers, std::stop_token stop) {
  CheckOptions options;
  options.workers = workers;
  return check_folder(game_folder, entries, options, stop);
}

// The cheap part (keys, status, size, the record) runs in order on this thread; the
// digests run on the pool; the plan is then assembled in manifest order, meeting each
// failure where the sequential check would have met it.
DownloadPlan check_folder(const fs::path& game_folder, const std::vector<ManifestEntry>& entries,
                          const CheckOptions& options, std::stop_token stop) {
  if (options.workers == 1) return check_sequential(game_folder, entries, options, stop);

  Granularity granularity;
  std::vector<std::optional<Examined>> examined;
  examined.reserve(entries.size());
  std::exception_ptr ended;  // the failure that ends the cheap pass, if any
  for (const ManifestEntry& entry : entries) {
    if (stop.stop_requested()) throw Stopped();
    try {
      examined.push_back(examine(game_folder, entry, options, granularity));
    } catch (...) {
      ended = std::current_exception();
      break;
    }
  }

  std::vector<fs::path> to_hash;
  std::uint64_t to_read = 0;
  for (const auto& ex : examined) {
    if (ex && ex->needs_digest && !ex->vouched) {
      to_hash.push_back(ex->file);
      to_read += ex->stamp ? ex->stamp->size : 0;
    }
  }
  // Every file is read after this moment, so a change after it shows in its times.
  const std::int64_t read_from = clock_now_ns();
  const std::vector<FileDigest> digests = digests_with_progress(to_hash, to_read, options, stop);

  DownloadPlan plan;
  std::size_t next_digest = 0;
  for (std::size_t i = 0; i < examined.size(); ++i) {
    const auto& ex = examined[i];
    if (!ex) continue;
    if (ex->needs_digest) {
      std::string hex;
      if (ex->vouched) {
        hex = ex->vouched->sha256;
        ++plan.trusted;
      } else {
        const FileDigest& d = digests[next_digest++];
        if (d.error) std::rethrow_exception(d.error);
        // Skipped only after an earlier failure, which was rethrown above.
        hex = d.done ? d.hex : sha256_file(ex->file, stop);
        ++plan.hashed;
      }
      learn(options, entries[i].path(), *ex, hex, read_from);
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
