#include "engine/files/delta_transfer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "engine/base/diagnostics.h"
#include "engine/base/errors.h"
#include "engine/base/file_io.h"
#include "engine/base/os_files.h"
#include "engine/base/patient_rename.h"
#include "engine/files/move_in.h"
#include "engine/base/regular_file.h"
#include "engine/base/text.h"
#include "engine/base/utf8_path.h"
#include "engine/files/chunk_index.h"
#include "engine/files/digest.h"
#include "engine/files/dest_folder.h"
#include "engine/files/download.h"
#include "engine/net/http_head.h"

namespace gf {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reasons to fetch the file whole instead.
class NoDelta : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file was rebuilt and checked but the rename failed: the file's failure, not a reason
// to fetch it whole.
class ReplaceFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DigestHash {
  std::size_t operator()(const ChunkDigest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

std::string sha256_hex(const std::string& bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex_digest();
}

// One stretch of the new file, in order: bytes of the old copy, or one fetched piece.
struct Segment {
  bool copy = false;
  std::uint64_t from = 0;  // the old copy's offset (copy) or the new file's (piece)
  std::uint64_t length = 0;
};

struct Piece {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::string data;
  bool running = false;
  bool done = false;
  int retries = 0;
  std::optional<Clock::time_point> retry_at;
};

// The new file as segments, given which of its chunks the old copy holds and where.
std::vector<Segment> plan_segments(const ChunkIndex& index,
                                   const std::unordered_map<ChunkDigest, std::uint64_t, DigestHash>& have,
                                   const DeltaTuning& tuning, std::uint64_t& to_fetch) {
  // The ranges to fetch, merged over small gaps.
  std::vector<ByteRange> ranges;
  for (const Chunk& c : index.chunks) {
    if (have.count(c.digest)) continue;
    const std::uint64_t end = c.offset + c.length;
    if (!ranges.empty() && c.offset - ranges.back().end <= tuning.merge_gap)
      ranges.back().end = end;
    else
      ranges.push_back({c.offset, end});
  }
  to_fetch = 0;
  for (const ByteRange& r : ranges) to_fetch += r.end - r.first;

  std::vector<Segment> segments;
  auto add_copy = [&](std::uint64_t old_offset, std::uint64_t length) {
    if (!segments.empty() && segments.back().copy && segments.back().from + segments.back().length == old_offset)
      segments.back().length += length;
    else
      segments.push_back({true, old_offset, length});
  };
  std::size_t r = 0;
  for (const Chunk& c : index.chunks) {
    while (r < ranges.size() && ranges[r].end <= c.offset) ++r;
    if (r < ranges.size() && ranges[r].first <= c.offset) {
      if (ranges[r].first == c.offset) {
        const std::uint64_t piece = std::max<std::uint64_t>(tuning.piece_size, 1);
        for (std::uint64_t at = ranges[r].first; at < ranges[r].end; at += piece)
          segments.push_back({false, at, std::min(piece, ranges[r].end - at)});
      }
      continue;  // inside a fetched range
    }
    add_copy(have.at(c.digest), c.length);
  }
  return segments;
}

// The index's GET, apart from the pieces' (keyed by their place in the file).
constexpr std::size_t INDEX_KEY = static_cast<std::size_t>(-2);

class DeltaJob {
 public:
  DeltaJob(const FileTransfer& item, const DeltaSource& source, DeltaObserver& observer,
           const TransferOptions& options, std::stop_token stop, const DeltaTuning& tuning)
      : item_(item), source_(source), observer_(observer), options_(options), stop_(stop), tuning_(tuning),
        bases_(options.bases ? options.bases : std::make_shared<BaseState>()),
        own_multi_(options.multi ? nullptr : std::make_unique<HttpMulti>(stop)),
        multi_(options.multi ? *options.multi : *own_multi_) {
    if (own_multi_ && options_.rate_limit) multi_.limit_rate(options_.rate_limit);
  }
  // Nothing of ours stays on shared connections: their callbacks point into this job.
  ~DeltaJob() {
    multi_.abort(INDEX_KEY);
    for (std::size_t k = 0; k < pieces_.size(); ++k)
      if (pieces_[k].running) multi_.abort(k);
  }
  DeltaJob(const DeltaJob&) = delete;
  DeltaJob& operator=(const DeltaJob&) = delete;

  std::uint64_t fetched() const { return fetched_; }
  bool index_missing() const { return index_missing_; }

  void run() {
    const fs::path& dest = item_.old_copy.empty() ? item_.dest : item_.old_copy;
    const std::uint64_t size = item_.entry.size();
    // Opened once, without following a link or waiting on a FIFO, and read through this
    // handle only: whatever is swapped in at that name meanwhile is never read.
    if (!old_.open(dest)) {
      if (old_.error() == std::errc::no_such_file_or_directory) throw NoDelta("no old copy to start from");
      throw NoDelta("the old copy is not a plain file (" + old_.error().message() + ")");
    }
    if (source_.index.size > MAX_FETCH_BYTES) throw NoDelta("the chunk index is too big");

    const ChunkIndex index = fetch_index(size);
    std::unordered_map<ChunkDigest, std::uint64_t, DigestHash> have;
    {
      ChunkIndex old;
      try {
        old = chunk_file(old_, index.params, stop_);
      } catch (const Stopped&) {
        throw;
      } catch (const std::exception& e) {
        throw NoDelta(std::string("the old copy can't be read: ") + e.what());
      }
      have.reserve(old.chunks.size());
      for (const Chunk& c : old.chunks) have.emplace(c.digest, c.offset);
    }
    std::uint64_t to_fetch = 0;
    const std::vector<Segment> all = plan_segments(index, have, tuning_, to_fetch);
    if (static_cast<double>(to_fetch) > tuning_.whole_share * static_cast<double>(size))
      throw NoDelta("most of the file changed");

    // A ".part" left by a stopped run is the new file's start: continue after it. When it
    // turns out to be something else, the file is built once more from nothing.
    bool resumed = take_up_part(size);
    for (;;) {
      build(all, size);
      if (finish(size)) return;
      if (!resumed) throw NoDelta("the rebuilt file does not match the manifest");
      resumed = false;
      fresh_start();
    }
  }

 private:
  // The index from the first base files start at, each other base tried once after it;
  // the ranges then come from the base that gave it.
  ChunkIndex fetch_index(std::uint64_t size) {
    const std::size_t count = item_.mirror_urls.size() + 1;
    std::vector<bool> tried(count, false);
    std::size_t at = bases_->first(count);
    std::string why = "no base has it";
    for (;;) {
      tried[at] = true;
      const std::string* url = at == 0 ? &source_.index_url
                               : at - 1 < source_.mirror_index_urls.size() ? &source_.mirror_index_urls[at - 1]
                                                                          : nullptr;
      if (url) {
        try {
          ChunkIndex index = fetch_index_at(*url, at, size);
          base_ = at;
          return index;
        } catch (const Stopped&) {
          throw;
        } catch (const std::exception& e) {
          why = e.what();
        }
      }
      const auto next = bases_->next(at, count, tried);
      if (!next) break;
      at = *next;
    }
    index_missing_ = true;
    throw NoDelta("the chunk index could not be fetched: " + why);
  }

  // One try, with a short time-out: the file is there to be fetched whole.
  ChunkIndex fetch_index_at(const std::string& url, std::size_t base, std::uint64_t size) {
    GetLimits limits = options_.limits;
    limits.timeout_s = std::min(limits.timeout_s, tuning_.index_timeout_s);
    if (limits.slow_window_s > 0) limits.slow_window_s = std::min(limits.slow_window_s, tuning_.index_timeout_s);
    const std::uint64_t expected = source_.index.size;
    std::string body;
    multi_.start(
        INDEX_KEY, url, limits, 0,
        [expected](const HttpHead& head) {
          if (head.length && *head.length != expected) throw NoDelta("the chunk index does not match the manifest");
        },
        [&body, expected](const char* data, std::size_t n) {
          if (n > expected - body.size()) throw NoDelta("the chunk index does not match the manifest");
          body.append(data, n);
        });
    std::optional<GetFailure> failure;
    for (bool ended = false; !ended;) {
      for (auto& done : multi_.run()) {
        if (done.key != INDEX_KEY) continue;
        failure = std::move(done.failure);
        ended = true;
      }
    }
    fetched_ += body.size();
    if (failure) {
      if (failure->refused) bases_->refuse(base);
      std::rethrow_exception(failure->error);
    }
    // Held to the manifest's size and digest: a signed manifest vouches for it that way.
    if (body.size() != expected || sha256_hex(body) != source_.index.sha256)
      throw NoDelta("the chunk index does not match the manifest");
    ChunkIndex index;
    try {
      index = parse_chunk_index(body);
    } catch (const std::exception& e) {
      throw NoDelta(std::string("the chunk index is unusable: ") + e.what());
    }
    if (index.file_size != size) throw NoDelta("the chunk index is for a file of another size");
    return index;
  }

  std::string file_url() const {
    return bases_->url_at(base_, base_ == 0 ? item_.url : item_.mirror_urls.at(base_ - 1));
  }

  // Only a ".part" that is ours alone is continued (NoFollowFile::open_in), read through
  // the handle the rest is written to.
  bool take_up_part(std::uint64_t size) {
    part_ = part_path(item_.dest);
    part_name_ = part_.filename();
    at_ = open_dest_folder(item_.root, item_.dest);
    std::error_code ec;
    const EntryInfo there = at_.folder.look(part_name_, ec);
    if (!ec && there.kind != EntryKind::Absent &&
        (there.kind != EntryKind::File || there.links != 1 || !there.private_to_us))
      at_.folder.remove(part_name_, ec);  // left in the way: creating it says why
    if (ec || there.kind != EntryKind::File || there.links != 1 || !there.private_to_us || there.size == 0 ||
        there.size > size)
      return open_fresh();
    if (!out_.open_in(at_.folder, part_name_, true)) throw part_failure(at_, part_, out_.error());
    std::uint64_t have = 0;
    if (!out_.file_size(have) || have == 0 || have > size) return open_fresh();
    // One of the file's full size is the new file a failed rename left: checked again below.
    std::vector<char> block(CHUNK);
    std::uint64_t hashed = 0;
    while (hashed < have) {
      if (stop_.stop_requested()) throw Stopped();
      std::size_t got = 0;
      if (!out_.read_at(hashed, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), have - hashed)),
                        got) ||
          got == 0)
        break;
      hasher_->update(block.data(), got);
      hashed += got;
    }
    if (hashed != have) return open_fresh();
    written_ = have;
    observer_.written(written_);
    return true;
  }

  bool open_fresh() {
    fresh_start();
    return false;
  }

  void fresh_start() {
    if (out_.is_open()) out_.close();
    hasher_ = std::make_unique<Sha256>();
    written_ = 0;
    if (!out_.open_in(at_.folder, part_name_, false)) throw part_failure(at_, part_, out_.error());
  }

  void write(const char* data, std::size_t n) {
    if (!out_.write(data, n)) throw std::runtime_error("Could not write " + path_to_utf8(part_));
    hasher_->update(data, n);
    written_ += n;
    observer_.written(written_);
  }

  // Writes the new file from `written_` on.
  void build(const std::vector<Segment>& all, std::uint64_t size) {
    // The segments still to write, the first one cut where the ".part" ends.
    std::vector<Segment> segments;
    {
      std::uint64_t at = 0;
      for (const Segment& s : all) {
        const std::uint64_t end = at + s.length;
        if (end > written_) {
          const std::uint64_t skip = written_ > at ? written_ - at : 0;
          segments.push_back({s.copy, s.from + skip, s.length - skip});
        }
        at = end;
      }
    }
    pieces_.clear();
    {
      std::uint64_t at = written_;
      for (const Segment& s : segments) {
        if (!s.copy) pieces_.push_back({s.from, s.from + s.length, {}, false, false, 0, {}});
        at += s.length;
      }
      if (at != size) throw NoDelta("the plan does not cover the file");
    }

    std::vector<char> block(CHUNK);
    const auto room = static_cast<std::size_t>(std::max(options_.connections, 1));
    std::size_t next_start = 0;  // the next piece to ask for
    std::size_t next_write = 0;  // the next piece to write
    std::size_t seg = 0;
    std::uint64_t seg_done = 0;  // bytes of segments[seg] written
    while (seg < segments.size()) {
      if (stop_.stop_requested()) throw Stopped();
      // Pieces are asked for ahead of the writing, as many as there are connections; a
      // piece that is done waits in memory until its turn.
      while (next_start < pieces_.size() && next_start - next_write < room) start(next_start++);
      std::optional<Clock::time_point> until;
      const auto now = Clock::now();
      for (std::size_t k = next_write; k < next_start; ++k) {
        Piece& p = pieces_[k];
        if (!p.retry_at) continue;
        if (*p.retry_at <= now) {
          p.retry_at.reset();
          observer_.retry_started();
          start(k);
        } else if (!until || *p.retry_at < *until) {
          until = p.retry_at;
        }
      }
      const Segment& s = segments[seg];
      if (s.copy) {
        // A slice of the copy per turn, so the transfers in flight keep moving.
        std::uint64_t slice = 8 * CHUNK;
        while (slice > 0 && seg_done < s.length) {
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({block.size(), s.length - seg_done, slice}));
          if (!old_.read_at(s.from + seg_done, block.data(), want))
            throw NoDelta("the old copy changed while it was read");
          write(block.data(), want);
          seg_done += want;
          slice -= want;
        }
        if (seg_done == s.length) {
          ++seg;
          seg_done = 0;
        }
        if (multi_.running() > 0) handle(multi_.run(Clock::now()));
        continue;
      }
      Piece& p = pieces_[next_write];
      if (p.done) {
        write(p.data.data(), p.data.size());
        std::string().swap(p.data);
        ++next_write;
        ++seg;
        continue;
      }
      if (!until && multi_.running() == 0) throw NoDelta("a piece went missing");  // never expected
      handle(multi_.run(until));
    }
  }

  void start(std::size_t k) {
    Piece& p = pieces_[k];
    p.running = true;
    const std::uint64_t from = p.first + p.data.size();
    Piece* pp = &p;
    multi_.start_range(
        k, file_url(), options_.limits, from, p.end - 1,
        [this, pp, from](const HttpHead& head) {
          if (head.status != 206)
            throw NoDelta("the server answered a range request with the whole file (status " +
                          std::to_string(head.status) + ")");
          const auto range = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
          if (!range || range->first != from || range->last != pp->end - 1 ||
              (range->total && *range->total != item_.entry.size()))
            throw NoDelta("the server answered a range request with other bytes");
        },
        [this, pp](const char* data, std::size_t n) {
          if (n > pp->end - pp->first - pp->data.size()) throw NoDelta("the server sent more than the range asked for");
          pp->data.append(data, n);
          fetched_ += n;
        });
  }

  void handle(std::vector<HttpMulti::Done> done) {
    for (auto& d : done) {
      if (d.key >= pieces_.size()) continue;
      Piece& p = pieces_[d.key];
      p.running = false;
      // A line that broke after the last byte of the piece lost nothing.
      if (!d.failure || p.data.size() == p.end - p.first) {
        if (p.data.size() != p.end - p.first) throw NoDelta("the server sent a range short");
        p.done = true;
        continue;
      }
      try {
        std::rethrow_exception(d.failure->error);
      } catch (const NoDelta&) {
        throw;
      } catch (...) {
      }
      if (d.failure->refused) bases_->refuse(base_);
      if (!d.failure->transient || d.failure->refused || p.retries >= options_.retry.retries) {
        // Worn out there: the whole download, and the files after it, start past that base.
        if (d.failure->transient) bases_->gave_up(base_);
        std::rethrow_exception(d.failure->error);
      }
      // Tried again from where it broke off.
      ++p.retries;
      const auto wait = retry_wait(options_.retry, p.retries, *d.failure);
      p.retry_at = Clock::now() + wait;
      observer_.retry_waiting({p.retries, options_.retry.retries, d.failure->cause, wait});
    }
  }

  bool finish(std::uint64_t size) {
    FileId written;
    const bool known = out_.file_id(written);
    if (!out_.close() || !known) throw std::runtime_error("Could not write " + path_to_utf8(part_));
    if (written_ != size || hasher_->hex_digest() != lower(item_.entry.sha256())) {
      std::error_code ec;
      at_.folder.remove(part_name_, ec);
      return false;
    }
    // The ".part" is the checked new file: kept when it can't take its name, for the next run.
    // The old copy is let go first: Windows keeps a name taken while any handle to its file
    // is open, so a rename over it would fail for as long as we held it.
    old_.close();
    FileStamp verified;
    std::error_code unstamped;
    const bool stamped = stamp_entry(at_.folder, part_name_, verified, unstamped);
    try {
      MoveInOptions how{options_.rename_patience, stop_, {}};
      if (item_.staging) how.mode.reset();
      move_in(at_.folder, part_name_, at_, item_.dest.filename(), {size, lower(item_.entry.sha256()), written}, how);
    } catch (const MoveInRefused& e) {
      throw NoDelta(e.what());  // removed: fetched whole
    } catch (const Stopped&) {
      throw;
    } catch (const std::runtime_error& e) {
      throw ReplaceFailed(e.what());
    }
    if (FileStamp placed; stamped && stamp_renamed(at_.folder, item_.dest.filename(), verified, placed))
      observer_.installed(placed);
    return true;
  }

  const FileTransfer& item_;
  const DeltaSource& source_;
  DeltaObserver& observer_;
  const TransferOptions& options_;
  std::stop_token stop_;
  const DeltaTuning& tuning_;
  std::shared_ptr<BaseState> bases_;
  std::size_t base_ = 0;  // where the index came from, and the ranges come from
  bool index_missing_ = false;
  RegularFileReader old_;
  fs::path part_;
  fs::path part_name_;
  DestFolder at_;
  NoFollowFile out_;
  std::unique_ptr<Sha256> hasher_ = std::make_unique<Sha256>();
  std::uint64_t written_ = 0;
  std::uint64_t fetched_ = 0;
  std::vector<Piece> pieces_;  // stable while their transfers run: never resized then
  std::unique_ptr<HttpMulti> own_multi_;  // after pieces_: dropped first
  HttpMulti& multi_;
};

// Whether `item` has an old copy a chunk-level update could start from (one that isn't a
// plain file says why when the update is tried).
bool has_old_copy(const FileTransfer& item) {
  RegularFileReader old;
  if (old.open(item.old_copy.empty() ? item.dest : item.old_copy)) return true;
  return old.error() != std::errc::no_such_file_or_directory;
}

// Progress over the whole plan, never going back: a delta that broke off may have shown
// more of its file than the whole download that follows brings at first.
struct PlanProgress {
  TransferObserver& to;
  std::uint64_t shown = 0;
  void show(std::uint64_t bytes) {
    if (bytes <= shown) return;
    shown = bytes;
    to.progress(bytes);
  }
};

// download_files' reports for a part of the plan, told in the whole plan's terms.
class PlanSlice : public TransferObserver {
 public:
  PlanSlice(PlanProgress& plan, const std::vector<std::size_t>& indices, std::uint64_t base)
      : plan_(plan), indices_(indices), base_(base) {}
  void file_started(std::size_t i) override { plan_.to.file_started(indices_[i]); }
  void progress(std::uint64_t bytes) override { plan_.show(base_ + bytes); }
  void file_progress(std::size_t i, std::uint64_t read, std::uint64_t total) override {
    plan_.to.file_progress(indices_[i], read, total);
  }
  void retry_waiting(std::size_t i, const RetryNotice& n) override { plan_.to.retry_waiting(indices_[i], n); }
  void retry_started(std::size_t i) override { plan_.to.retry_started(indices_[i]); }
  void mirror_started(std::size_t i, std::size_t mirror) override { plan_.to.mirror_started(indices_[i], mirror); }
  void file_installed(std::size_t i, const FileStamp& stamp) override { plan_.to.file_installed(indices_[i], stamp); }
  void index_unavailable(std::size_t i) override { plan_.to.index_unavailable(indices_[i]); }
  void connection_notice(const std::string& text) override { plan_.to.connection_notice(text); }
  void protocol_used(const std::string& origin, const std::string& protocol) override {
    plan_.to.protocol_used(origin, protocol);
  }
  void received(std::uint64_t bytes) override { received_ += bytes; }

  std::uint64_t received_bytes() const { return received_; }

 private:
  PlanProgress& plan_;
  const std::vector<std::size_t>& indices_;
  std::uint64_t base_;
  std::uint64_t received_ = 0;
};

// The plan's connections tell its observer, and carry its bandwidth limit, while it runs;
// they are left as they were found (nothing told, no limit) for whoever uses them next.
class Hearing {
 public:
  Hearing(HttpMulti& multi, TransferObserver& observer, std::shared_ptr<TokenBucket> limit) : multi_(multi) {
    multi_.limit_rate(std::move(limit));
    multi_.on_notice([&observer](const std::string& text) { observer.connection_notice(text); });
    multi_.on_protocol([&observer](const std::string& origin, const std::string& protocol) {
      observer.protocol_used(origin, protocol);
    });
  }
  ~Hearing() {
    multi_.limit_rate(nullptr);
    multi_.on_notice({});
    multi_.on_protocol({});
  }
  Hearing(const Hearing&) = delete;
  Hearing& operator=(const Hearing&) = delete;

 private:
  HttpMulti& multi_;
};

class DeltaSlice : public DeltaObserver {
 public:
  DeltaSlice(PlanProgress& plan, std::size_t index, std::uint64_t base) : plan_(plan), index_(index), base_(base) {}
  void written(std::uint64_t bytes) override {
    plan_.to.file_progress(index_, bytes, 0);
    plan_.show(base_ + bytes);
  }
  void retry_waiting(const RetryNotice& n) override { plan_.to.retry_waiting(index_, n); }
  void retry_started() override { plan_.to.retry_started(index_); }
  void installed(const FileStamp& stamp) override { plan_.to.file_installed(index_, stamp); }

 private:
  PlanProgress& plan_;
  std::size_t index_;
  std::uint64_t base_;
};

}  // namespace

DeltaResult delta_download(const FileTransfer& item, const DeltaSource& source, DeltaObserver& observer,
                           const TransferOptions& options, std::stop_token stop, const DeltaTuning& tuning) {
  DeltaResult result;
  DeltaJob job(item, source, observer, options, stop, tuning);
  try {
    job.run();
    result.done = true;
  } catch (const Stopped&) {
    throw;
  } catch (const ReplaceFailed& e) {
    result.why_not = e.what();
    result.failure = std::current_exception();
  } catch (const std::exception& e) {
    result.why_not = e.what();
  }
  result.fetched = job.fetched();
  result.index_missing = job.index_missing();
  return result;
}

PlanOutcome download_plan(const std::vector<FileTransfer>& plan, const std::vector<std::optional<DeltaSource>>& sources,
                          TransferObserver& observer, const TransferOptions& options, std::stop_token stop,
                          const DeltaTuning& tuning) {
  PlanOutcome outcome;
  PlanProgress progress{observer};
  // What the bases did lasts for the whole plan, deltas and whole downloads alike, and so do
  // the connections: every file rides the same ones, whatever came before it.
  TransferOptions run = options;
  if (!run.bases) run.bases = std::make_shared<BaseState>();
  std::unique_ptr<HttpMulti> own;
  if (!run.multi) {
    own = std::make_unique<HttpMulti>(stop);
    run.multi = own.get();
  }
  const Hearing hearing(*run.multi, observer, options.rate_limit);
  auto has_source = [&](std::size_t k) { return k < sources.size() && sources[k].has_value(); };

  // Three passes over the same connections, each in plan order: every file fetched whole
  // (no index, or no old copy to build from: a new install's big files) in one set of
  // transfers, so the pipeline never drains at a file with an index; then the chunk-level
  // updates one at a time, their ranges over the connections; then, together again, those
  // that could not be done that way.
  std::uint64_t base = 0;  // the sizes of the files in place so far
  std::vector<std::size_t> first, later;
  std::vector<std::size_t> deltas;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (!has_source(i)) {
      first.push_back(i);
    } else if (!has_old_copy(plan[i])) {
      diagnostic(path_to_utf8(plan[i].dest) + ": fetched whole (no old copy to start from)");
      first.push_back(i);
    } else {
      deltas.push_back(i);
    }
  }
  const auto fetch_whole = [&](const std::vector<std::size_t>& indices) {
    if (indices.empty()) return false;
    std::vector<FileTransfer> whole;
    std::uint64_t size = 0;
    for (std::size_t i : indices) {
      whole.push_back(plan[i]);
      size += plan[i].entry.size();
    }
    PlanSlice slice(progress, indices, base);
    auto failure = download_files(whole, slice, run, stop);
    outcome.fetched += slice.received_bytes();
    if (failure) {
      failure->index = indices[failure->index];
      outcome.failure = std::move(failure);
      return true;
    }
    base += size;
    return false;
  };
  if (fetch_whole(first)) return outcome;
  for (std::size_t i : deltas) {
    observer.file_started(i);
    DeltaSlice view(progress, i, base);
    const DeltaResult r = delta_download(plan[i], *sources[i], view, run, stop, tuning);
    outcome.fetched += r.fetched;
    if (r.failure) {
      outcome.failure = TransferFailure{i, r.failure};
      return outcome;
    }
    if (r.done) {
      base += plan[i].entry.size();
      progress.show(base);
      continue;
    }
    diagnostic(path_to_utf8(plan[i].dest) + ": fetched whole (" + r.why_not + ")");
    if (r.index_missing) observer.index_unavailable(i);
    later.push_back(i);
  }
  fetch_whole(later);
  return outcome;
}

}  // namespace gf
