#include "engine/files/delta_transfer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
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
#include "engine/files/file_work.h"
#include "engine/files/hash_pool.h"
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
constexpr std::size_t INDEX_LOCAL = WORK_KEYS - 1;

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// One chunk-level update, moved on by the plan's transfer loop: the old copy opened, the
// index fetched (from the first base files start at, each other base tried once after it;
// the ranges then come from the base that gave it), the old copy cut into chunks on a
// thread of its own, then the new file written in order (the old copy's bytes and the
// pieces fetched ahead of the writing, as many as there are connections), hashed on the
// loop's digest pool, and put in place once it matches.
class DeltaWork : public FileWork {
 public:
  DeltaWork(const FileTransfer& item, const DeltaSource& source, const WorkContext& context, WorkEvents& events,
            const DeltaTuning& tuning)
      : item_(item), source_(source), context_(context), events_(events), tuning_(tuning),
        size_(item.entry.size()) {}
  // Nothing of ours stays on the shared connections: their callbacks point into this work.
  ~DeltaWork() override {
    drop_gets();
    if (prepare_.joinable()) {
      cancel_.request_stop();
      prepare_.join();
    }
  }
  DeltaWork(const DeltaWork&) = delete;
  DeltaWork& operator=(const DeltaWork&) = delete;

  void step() override {
    if (state_ != State::Running) return;
    if (context_.stop.stop_requested()) throw Stopped();
    attempt([&] {
      switch (phase_) {
        case Phase::Open:
          open();
          break;
        case Phase::Prepare:
          if (prepared_.load(std::memory_order_acquire)) prepared();
          break;
        case Phase::Build:
          build_some();
          break;
        case Phase::Verify:
          if (lane_->idle()) verify();
          break;
        case Phase::Index:
          break;
      }
    });
  }

  void ended(std::size_t local, std::optional<GetFailure> failure) override {
    if (state_ != State::Running) return;
    attempt([&] {
      if (local == INDEX_LOCAL)
        index_ended(std::move(failure));
      else if (local < pieces_.size())
        piece_ended(pieces_[local], std::move(failure));
    });
  }

  State state() const override { return state_; }
  bool ready() const override {
    if (state_ != State::Running) return false;
    switch (phase_) {
      case Phase::Open:
        return true;
      case Phase::Index:
        return false;
      case Phase::Prepare:
        return prepared_.load(std::memory_order_acquire);
      case Phase::Build:
        return seg_ < segments_.size() && (segments_[seg_].copy || pieces_[next_write_].done);
      case Phase::Verify:
        return lane_->idle();
    }
    return false;
  }
  std::optional<Clock::time_point> wake_at() const override {
    std::optional<Clock::time_point> at;
    for (std::size_t k = next_write_; k < next_start_ && k < pieces_.size(); ++k)
      if (pieces_[k].retry_at && (!at || *pieces_[k].retry_at < *at)) at = pieces_[k].retry_at;
    return at;
  }
  std::size_t gets_running() const override {
    std::size_t n = index_running_ ? 1 : 0;
    for (std::size_t k = next_write_; k < next_start_ && k < pieces_.size(); ++k)
      if (pieces_[k].running) ++n;
    return n;
  }
  // The block being filled and the pieces asked for ahead of the writing, each at most its size.
  std::uint64_t memory() const override {
    std::uint64_t bytes = std::min<std::uint64_t>(size_, CHUNK);
    for (std::size_t k = next_write_; k < next_start_ && k < pieces_.size(); ++k)
      bytes += pieces_[k].end - pieces_[k].first;
    return bytes;
  }
  std::uint64_t written() const override { return written_.load(std::memory_order_relaxed); }
  std::uint64_t fetched() const override { return fetched_; }
  std::string why_not() const override { return why_not_; }
  bool index_missing() const override { return index_missing_; }
  std::exception_ptr error() const override { return error_; }

 private:
  enum class Phase { Open, Index, Prepare, Build, Verify };

  // Runs a step; whatever it raises short of a stop ends the work: a failed rename of the
  // checked file is the file's failure, anything else sends it whole.
  template <typename F>
  void attempt(F&& step) {
    try {
      step();
    } catch (const Stopped&) {
      throw;
    } catch (const ReplaceFailed&) {
      why_not_ = what_of(std::current_exception());
      error_ = std::current_exception();
      end(State::Failed);
    } catch (const std::exception& e) {
      why_not_ = e.what();
      end(State::Whole);
    }
  }

  void end(State state) {
    state_ = state;
    drop_gets();
    if (out_.is_open()) out_.close();  // what it holds is a correct start of the new file
    old_.close();
  }

  void drop_gets() {
    if (index_running_) context_.multi.abort(context_.key_base + INDEX_LOCAL);
    index_running_ = false;
    for (std::size_t k = 0; k < pieces_.size(); ++k)
      if (pieces_[k].running) {
        context_.multi.abort(context_.key_base + k);
        pieces_[k].running = false;
      }
  }

  // Opened once, without following a link or waiting on a FIFO, and read through this
  // handle only: whatever is swapped in at that name meanwhile is never read.
  void open() {
    const fs::path& dest = item_.old_copy.empty() ? item_.dest : item_.old_copy;
    if (!old_.open(dest)) {
      if (old_.error() == std::errc::no_such_file_or_directory) throw NoDelta("no old copy to start from");
      throw NoDelta("the old copy is not a plain file (" + old_.error().message() + ")");
    }
    if (source_.index.size > MAX_FETCH_BYTES) throw NoDelta("the chunk index is too big");
    // Its digest's lane and block only now: an update waiting for its turn holds no memory.
    lane_ = context_.hashes.lane(CHUNK);
    block_ = lane_->spare();
    tried_.assign(item_.mirror_urls.size() + 1, false);
    base_ = context_.bases.first(tried_.size());
    phase_ = Phase::Index;
    ask_index();
  }

  const std::string* index_url(std::size_t base) const {
    if (base == 0) return &source_.index_url;
    return base - 1 < source_.mirror_index_urls.size() ? &source_.mirror_index_urls[base - 1] : nullptr;
  }

  // One try at base_, with a short time-out: the file is there to be fetched whole.
  void ask_index() {
    for (;;) {
      tried_[base_] = true;
      if (const std::string* url = index_url(base_)) {
        GetLimits limits = context_.options.limits;
        limits.timeout_s = std::min(limits.timeout_s, tuning_.index_timeout_s);
        if (limits.slow_window_s > 0) limits.slow_window_s = std::min(limits.slow_window_s, tuning_.index_timeout_s);
        const std::uint64_t expected = source_.index.size;
        index_body_.clear();
        index_running_ = true;
        context_.multi.start(
            context_.key_base + INDEX_LOCAL, *url, limits, 0,
            [expected](const HttpHead& head) {
              if (head.length && *head.length != expected) throw NoDelta("the chunk index does not match the manifest");
            },
            [this, expected](const char* data, std::size_t n) {
              if (n > expected - index_body_.size()) throw NoDelta("the chunk index does not match the manifest");
              index_body_.append(data, n);
            });
        return;
      }
      next_index_base();
    }
  }

  void next_index_base() {
    const auto next = context_.bases.next(base_, tried_.size(), tried_);
    if (!next) {
      index_missing_ = true;
      throw NoDelta("the chunk index could not be fetched: " + index_why_);
    }
    base_ = *next;
  }

  void index_ended(std::optional<GetFailure> failure) {
    index_running_ = false;
    fetched_ += index_body_.size();
    try {
      if (failure) {
        if (failure->refused) context_.bases.refuse(base_);
        std::rethrow_exception(failure->error);
      }
      index_ = checked_index();
    } catch (const std::exception& e) {
      index_why_ = e.what();
      next_index_base();
      ask_index();
      return;
    }
    std::string().swap(index_body_);
    phase_ = Phase::Prepare;
    prepare_ = std::thread([this] { prepare(); });
  }

  // Held to the manifest's size and digest: a signed manifest vouches for it that way.
  ChunkIndex checked_index() const {
    if (index_body_.size() != source_.index.size || sha256_hex(index_body_) != source_.index.sha256)
      throw NoDelta("the chunk index does not match the manifest");
    ChunkIndex index;
    try {
      index = parse_chunk_index(index_body_);
    } catch (const std::exception& e) {
      throw NoDelta(std::string("the chunk index is unusable: ") + e.what());
    }
    if (index.file_size != size_) throw NoDelta("the chunk index is for a file of another size");
    return index;
  }

  // On a thread of its own, the loop moving the other files meanwhile: the old copy cut
  // into chunks, the new file planned from them, and a ".part" left by a stopped run
  // hashed, the new file's start. Nothing here touches the loop or tells the observer.
  void prepare() {
    try {
      std::unordered_map<ChunkDigest, std::uint64_t, DigestHash> have;
      {
        ChunkIndex old;
        try {
          old = chunk_file(old_, index_.params, cancel_.get_token());
        } catch (const Stopped&) {
          throw;
        } catch (const std::exception& e) {
          throw NoDelta(std::string("the old copy can't be read: ") + e.what());
        }
        have.reserve(old.chunks.size());
        for (const Chunk& c : old.chunks) have.emplace(c.digest, c.offset);
      }
      std::uint64_t to_fetch = 0;
      all_ = plan_segments(index_, have, tuning_, to_fetch);
      if (static_cast<double>(to_fetch) > tuning_.whole_share * static_cast<double>(size_))
        throw NoDelta("most of the file changed");
      resumed_ = take_up_part();
    } catch (...) {
      prepare_error_ = std::current_exception();
    }
    prepared_.store(true, std::memory_order_release);
    context_.multi.wake();
  }

  void prepared() {
    prepare_.join();
    if (prepare_error_) std::rethrow_exception(prepare_error_);
    if (written() > 0) events_.written(written());
    begin_build();
  }

  std::string file_url() const {
    return context_.bases.url_at(base_, base_ == 0 ? item_.url : item_.mirror_urls.at(base_ - 1));
  }

  // Only a ".part" that is ours alone is continued (NoFollowFile::open_in), read through
  // the handle the rest is written to. One of the file's full size is the new file a failed
  // rename left: checked again at the end.
  bool take_up_part() {
    part_ = part_path(item_.dest);
    part_name_ = part_.filename();
    at_ = open_dest_folder(item_.root, item_.dest);
    std::error_code ec;
    const EntryInfo there = at_.folder.look(part_name_, ec);
    if (!ec && there.kind != EntryKind::Absent &&
        (there.kind != EntryKind::File || there.links != 1 || !there.private_to_us))
      at_.folder.remove(part_name_, ec);  // left in the way: creating it says why
    if (ec || there.kind != EntryKind::File || there.links != 1 || !there.private_to_us || there.size == 0 ||
        there.size > size_)
      return open_fresh();
    if (!out_.open_in(at_.folder, part_name_, true)) throw part_failure(at_, part_, out_.error());
    std::uint64_t have = 0;
    if (!out_.file_size(have) || have == 0 || have > size_) return open_fresh();
    std::uint64_t hashed = 0;
    while (hashed < have) {
      if (cancel_.stop_requested()) throw Stopped();
      block_.resize(CHUNK);
      std::size_t got = 0;
      if (!out_.read_at(hashed, block_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, have - hashed)),
                        got) ||
          got == 0)
        break;
      block_.resize(got);
      hashed += got;
      lane_->add(std::move(block_));
      block_ = lane_->spare();
    }
    block_.clear();
    if (hashed != have) return open_fresh();
    written_.store(have, std::memory_order_relaxed);
    return true;
  }

  bool open_fresh() {
    fresh_start();
    return false;
  }

  void fresh_start() {
    if (out_.is_open()) out_.close();
    lane_->reset();
    block_.clear();
    written_.store(0, std::memory_order_relaxed);
    if (!out_.open_in(at_.folder, part_name_, false)) throw part_failure(at_, part_, out_.error());
  }

  void write(const char* data, std::size_t n) {
    if (!out_.write(data, n)) throw std::runtime_error("Could not write " + path_to_utf8(part_));
    written_.fetch_add(n, std::memory_order_relaxed);
    while (n > 0) {
      const std::size_t take = std::min(n, CHUNK - block_.size());
      block_.insert(block_.end(), data, data + take);
      data += take;
      n -= take;
      if (block_.size() == CHUNK) {
        lane_->add(std::move(block_));
        block_ = lane_->spare();
      }
    }
    events_.written(written());
  }

  // The segments still to write from written() on, the first one cut where the ".part" ends,
  // and the pieces among them.
  void begin_build() {
    segments_.clear();
    std::uint64_t at = 0;
    const std::uint64_t from = written();
    for (const Segment& s : all_) {
      const std::uint64_t end = at + s.length;
      if (end > from) {
        const std::uint64_t skip = from > at ? from - at : 0;
        segments_.push_back({s.copy, s.from + skip, s.length - skip});
      }
      at = end;
    }
    pieces_.clear();
    std::uint64_t covered = from;
    for (const Segment& s : segments_) {
      if (!s.copy) pieces_.push_back({s.from, s.from + s.length, {}, false, false, 0, {}});
      covered += s.length;
    }
    if (covered != size_) throw NoDelta("the plan does not cover the file");
    if (pieces_.size() >= INDEX_LOCAL) throw NoDelta("the file has too many pieces to fetch");
    next_start_ = next_write_ = seg_ = 0;
    seg_done_ = 0;
    phase_ = Phase::Build;
    build_some();
  }

  // Pieces asked for ahead of the writing, as many as there are connections (a piece that is
  // done waits in memory for its turn), and a slice of the writing, so the transfers in
  // flight keep moving.
  void build_some() {
    const auto room = static_cast<std::size_t>(std::max(context_.options.connections, 1));
    while (next_start_ < pieces_.size() && next_start_ - next_write_ < room) start(next_start_++);
    const auto now = Clock::now();
    for (std::size_t k = next_write_; k < next_start_; ++k) {
      Piece& p = pieces_[k];
      if (p.retry_at && *p.retry_at <= now) {
        p.retry_at.reset();
        events_.retry_started();
        start(k);
      }
    }
    std::uint64_t slice = 8 * CHUNK;
    std::vector<char>& buffer = copy_buffer_;
    while (slice > 0 && seg_ < segments_.size()) {
      const Segment& s = segments_[seg_];
      if (s.copy) {
        if (buffer.empty()) buffer.resize(CHUNK);
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), s.length - seg_done_, slice}));
        if (!old_.read_at(s.from + seg_done_, buffer.data(), want))
          throw NoDelta("the old copy changed while it was read");
        write(buffer.data(), want);
        seg_done_ += want;
        slice -= want;
        if (seg_done_ == s.length) {
          ++seg_;
          seg_done_ = 0;
        }
        continue;
      }
      Piece& p = pieces_[next_write_];
      if (!p.done) break;
      write(p.data.data(), p.data.size());
      slice -= std::min<std::uint64_t>(slice, p.data.size());
      std::string().swap(p.data);
      ++next_write_;
      ++seg_;
      while (next_start_ < pieces_.size() && next_start_ - next_write_ < room) start(next_start_++);
    }
    if (seg_ == segments_.size()) {
      std::vector<char>().swap(copy_buffer_);
      built();
    }
  }

  void start(std::size_t k) {
    Piece& p = pieces_[k];
    p.running = true;
    const std::uint64_t from = p.first + p.data.size();
    Piece* pp = &p;
    context_.multi.start_range(
        context_.key_base + k, file_url(), context_.options.limits, from, p.end - 1,
        [this, pp, from](const HttpHead& head) {
          if (head.status != 206)
            throw NoDelta("the server answered a range request with the whole file (status " +
                          std::to_string(head.status) + ")");
          const auto range = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
          if (!range || range->first != from || range->last != pp->end - 1 ||
              (range->total && *range->total != size_))
            throw NoDelta("the server answered a range request with other bytes");
        },
        [this, pp](const char* data, std::size_t n) {
          if (n > pp->end - pp->first - pp->data.size()) throw NoDelta("the server sent more than the range asked for");
          pp->data.append(data, n);
          fetched_ += n;
        });
  }

  void piece_ended(Piece& p, std::optional<GetFailure> failure) {
    p.running = false;
    // A line that broke after the last byte of the piece lost nothing.
    if (!failure || p.data.size() == p.end - p.first) {
      if (p.data.size() != p.end - p.first) throw NoDelta("the server sent a range short");
      p.done = true;
      return;
    }
    try {
      std::rethrow_exception(failure->error);
    } catch (const NoDelta&) {
      throw;
    } catch (...) {
    }
    if (failure->refused) context_.bases.refuse(base_);
    const int retries = context_.options.retry.retries;
    if (!failure->transient || failure->refused || p.retries >= retries) {
      // Worn out there: the whole download, and the files after it, start past that base.
      if (failure->transient) context_.bases.gave_up(base_);
      std::rethrow_exception(failure->error);
    }
    // Tried again from where it broke off.
    ++p.retries;
    const auto wait = retry_wait(context_.options.retry, p.retries, *failure);
    p.retry_at = Clock::now() + wait;
    events_.retry_waiting({p.retries, retries, failure->cause, wait});
  }

  // Every byte is in the ".part": closed, known by its ID, and its digest awaited.
  void built() {
    if (!block_.empty()) {
      lane_->add(std::move(block_));
      block_ = lane_->spare();
    }
    written_known_ = out_.file_id(written_id_);
    if (!out_.close() || !written_known_) throw std::runtime_error("Could not write " + path_to_utf8(part_));
    phase_ = Phase::Verify;
    if (lane_->idle()) verify();
  }

  void verify() {
    if (written() != size_ || lane_->hex_digest() != lower(item_.entry.sha256())) {
      std::error_code ec;
      at_.folder.remove(part_name_, ec);
      if (!resumed_) throw NoDelta("the rebuilt file does not match the manifest");
      // The ".part" it began with was something else: built once more from nothing.
      resumed_ = false;
      fresh_start();
      begin_build();
      return;
    }
    // The ".part" is the checked new file: kept when it can't take its name, for the next run.
    // The old copy is let go first: Windows keeps a name taken while any handle to its file
    // is open, so a rename over it would fail for as long as we held it.
    old_.close();
    FileStamp verified;
    std::error_code unstamped;
    const bool stamped = stamp_entry(at_.folder, part_name_, verified, unstamped);
    try {
      MoveInOptions how{context_.options.rename_patience, context_.stop, {}};
      if (item_.staging) how.mode.reset();
      move_in(at_.folder, part_name_, at_, item_.dest.filename(), {size_, lower(item_.entry.sha256()), written_id_}, how);
    } catch (const MoveInRefused& e) {
      throw NoDelta(e.what());  // removed: fetched whole
    } catch (const Stopped&) {
      throw;
    } catch (const std::runtime_error& e) {
      throw ReplaceFailed(e.what());
    }
    state_ = State::Done;
    if (FileStamp placed; stamped && stamp_renamed(at_.folder, item_.dest.filename(), verified, placed))
      events_.installed(placed);
  }

  const FileTransfer& item_;
  const DeltaSource& source_;
  const WorkContext context_;
  WorkEvents& events_;
  const DeltaTuning& tuning_;
  const std::uint64_t size_;
  State state_ = State::Running;
  Phase phase_ = Phase::Open;
  std::string why_not_;
  bool index_missing_ = false;
  std::exception_ptr error_;

  std::size_t base_ = 0;  // where the index came from, and the ranges come from
  std::vector<bool> tried_;
  bool index_running_ = false;
  std::string index_body_;
  std::string index_why_ = "no base has it";
  ChunkIndex index_;

  RegularFileReader old_;
  fs::path part_;
  fs::path part_name_;
  DestFolder at_;
  NoFollowFile out_;
  FileId written_id_;
  bool written_known_ = false;
  std::unique_ptr<HashLane> lane_;
  std::vector<char> block_;  // filling, for the lane
  std::vector<char> copy_buffer_;  // the old copy's bytes on their way to the ".part"
  std::atomic<std::uint64_t> written_{0};
  std::uint64_t fetched_ = 0;

  // The preparing thread's, read once it has said it is done.
  std::vector<Segment> all_;
  bool resumed_ = false;
  std::exception_ptr prepare_error_;
  std::atomic<bool> prepared_{false};
  std::stop_source cancel_;
  std::thread prepare_;

  std::vector<Segment> segments_;
  std::vector<Piece> pieces_;  // stable while their transfers run: never resized then
  std::size_t next_start_ = 0;  // the next piece to ask for
  std::size_t next_write_ = 0;  // the next piece to write
  std::size_t seg_ = 0;
  std::uint64_t seg_done_ = 0;  // bytes of segments_[seg_] written
};

// Whether `item` has an old copy a chunk-level update could start from (one that isn't a
// plain file says why when the update is tried).
bool has_old_copy(const FileTransfer& item) {
  RegularFileReader old;
  if (old.open(item.old_copy.empty() ? item.dest : item.old_copy)) return true;
  return old.error() != std::errc::no_such_file_or_directory;
}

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

}  // namespace

PlanOutcome download_plan(const std::vector<FileTransfer>& plan, const std::vector<std::optional<DeltaSource>>& sources,
                          TransferObserver& observer, const TransferOptions& options, std::stop_token stop,
                          const DeltaTuning& tuning) {
  // What the bases did lasts for the whole plan, and so do the connections: every file
  // rides the same ones, updated or fetched whole, in one loop.
  TransferOptions run = options;
  if (!run.bases) run.bases = std::make_shared<BaseState>();
  std::unique_ptr<HttpMulti> own;
  if (!run.multi) {
    own = std::make_unique<HttpMulti>(stop);
    run.multi = own.get();
  }
  const Hearing hearing(*run.multi, observer, options.rate_limit);
  const WorkMaker updates = [&](std::size_t i, const WorkContext& context,
                                WorkEvents& events) -> std::unique_ptr<FileWork> {
    if (i >= sources.size() || !sources[i]) return nullptr;
    if (!has_old_copy(plan[i])) {
      diagnostic(path_to_utf8(plan[i].dest) + ": fetched whole (no old copy to start from)");
      return nullptr;
    }
    return std::make_unique<DeltaWork>(plan[i], *sources[i], context, events, tuning);
  };
  PlanRun done = download_files(plan, observer, run, stop, updates);
  return {std::move(done.failure), done.fetched};
}

}  // namespace gf
