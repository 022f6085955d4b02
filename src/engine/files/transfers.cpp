#include "engine/files/transfers.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "engine/files/digest.h"
#include "engine/files/file_work.h"
#include "engine/files/dest_folder.h"
#include "engine/files/download.h"
#include "engine/files/hash_pool.h"
#include "engine/files/move_in.h"
#include "engine/files/url_path.h"
#include "engine/base/diagnostics.h"
#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/base/file_io.h"
#include "engine/base/folder_handle.h"
#include "engine/net/http_head.h"
#include "engine/base/utf8_path.h"
#include "engine/base/os_files.h"
#include "engine/base/patient_rename.h"

namespace gf {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The server didn't answer a Range request with the bytes asked for: the ".part" can't be
// continued, and the next try starts over.
class RangeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds of the files fetched as streams beyond options.connections: the blocks they hold
// in memory, and their sizes together.
constexpr std::uint64_t STREAM_MEMORY = 32 * CHUNK;
constexpr std::uint64_t STREAM_BYTES = 256 * CHUNK;
// How often files waiting for their digests are looked at when nothing wakes the loop.
constexpr auto VERIFY_TICK = std::chrono::milliseconds(50);
// Works (chunk-level updates) at once: each reads an old copy through, which on a hard disk
// is best done by few at a time. The files after one that waits for its turn go on.
constexpr std::size_t WORKS_AT_ONCE = 2;
// The GETs of works run under keys with this bit, the work's plan index above WORK_KEYS:
// a plain file's GET is keyed by its plan index alone.
static_assert(sizeof(std::size_t) >= 8, "work keys need 64 bits");
constexpr std::size_t WORK_BIT = std::size_t{1} << 63;
constexpr std::size_t work_key_base(std::size_t index) { return WORK_BIT | (index * WORK_KEYS); }

// One file of the plan, from its start to its rename (or its failure).
struct Job {
  std::size_t index = 0;
  const FileTransfer* item = nullptr;
  std::uint64_t size = 0;
  std::string sha;  // expected, lowercase
  fs::path part;
  std::string name;  // the destination, for descriptions
  DestFolder at;  // where the ".part" and the file go, held open
  fs::path file_name;
  fs::path part_name;

  NoFollowFile out;
  // Two blocks of memory at most per file in flight: this one, filling, and the one before
  // it while the pool hashes it.
  std::vector<char> block;
  std::unique_ptr<HashLane> digest;
  bool verifying = false;  // the whole body is in the ".part": waiting for its digest
  // The ".part" as it was written, known by its ID: what may go in once its digest is right.
  FileId written;
  bool written_known = false;
  std::uint64_t received = 0;    // bytes of the file held: written to the ".part" plus in the block
  std::uint64_t asked_from = 0;  // the Range of the current try
  std::uint64_t total = 0;       // the size the server announced, 0 when it didn't
  bool discard_part = false;     // the server overstepped the entry: the partial file is of no use
  bool from_old_part = false;    // the bytes held begin with an earlier transfer's ".part"
  int retries = 0;
  std::size_t source = 0;  // 0: the item's url; n: its mirror_urls[n - 1]
  bool plain = false;      // asked without the URL's content query, which the base refused
  std::vector<bool> tried;  // by source: asked for this file, the current one included
  bool local_failure = false;  // the last failure was our own disk's, which no mirror cures
  std::optional<Clock::time_point> retry_at;
  // An earlier ".part" being hashed through `out`, a slice per turn of the loop, before
  // the GET starts.
  bool old_part = false;
  std::uint64_t old_size = 0;
  std::uint64_t old_hashed = 0;

  std::string url() const {
    const std::string& at = source == 0 ? item->url : item->mirror_urls[source - 1];
    return plain ? without_content_query(at) : at;
  }
  // As descriptions show it: a user name and password in it stay with the HTTP client.
  std::string shown_url() const { return without_credentials(url()); }

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // Whatever arrived stays in the ".part" for the next try.
  ~Job() {
    if (!out.is_open()) return;
    if (!block.empty()) out.write(block.data(), block.size());
    out.close();
  }

  void forget_bytes() {
    block.clear();
    digest->reset();
    received = 0;
    from_old_part = false;
  }

  // Never through a link: a ".part" planted as one would have the transfer write, and the
  // rename put in place, whatever it points to.
  void open_part(bool append) {
    if (out.is_open()) {
      if (append) return;
      out.close();
    }
    if (!out.open_in(at.folder, part_name, append)) {
      local_failure = true;
      throw part_failure(at, part, out.error());
    }
  }

  void close_part() {
    if (!out.is_open()) return;
    if (!out.close()) throw std::runtime_error("Could not write " + path_to_utf8(part) + reason(out));
  }

  static std::string reason(const NoFollowFile& f) { return f.error() ? ": " + f.error().message() : std::string(); }

  void drop_part() {
    block.clear();
    if (out.is_open()) out.close();
    std::error_code ec;
    at.folder.remove(part_name, ec);
    forget_bytes();
  }
};

class Transfers {
 public:
  Transfers(const std::vector<FileTransfer>& plan, TransferObserver& observer, const TransferOptions& options,
            std::stop_token stop, const WorkMaker* make = nullptr)
      : plan_(plan), observer_(observer), options_(options), stop_(stop), make_(make),
        bases_(options.bases ? options.bases : std::make_shared<BaseState>()),
        own_multi_(options.multi ? nullptr : std::make_unique<HttpMulti>(stop)),
        multi_(options.multi ? *options.multi : *own_multi_),
        hashes_(0, [multi = &multi_] { multi->wake(); }) {
    if (!own_multi_) return;
    if (options_.rate_limit) multi_.limit_rate(options_.rate_limit);
    multi_.on_notice([this](const std::string& text) { observer_.connection_notice(text); });
    multi_.on_protocol([this](const std::string& origin, const std::string& protocol) {
      observer_.protocol_used(origin, protocol);
    });
  }
  // Nothing of ours stays on shared connections: their callbacks point into the jobs.
  ~Transfers() {
    for (auto& [index, job] : jobs_) multi_.abort(index);
    jobs_.clear();  // each waits for its digest while the connections it wakes still stand
    works_.clear();
    waiting_works_.clear();
  }
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  PlanRun run() {
    fill();
    while (!failure_ && (!jobs_.empty() || !works_.empty() || !waiting_works_.empty())) {
      std::optional<Clock::time_point> until;
      std::vector<Job*> due;
      const auto now = Clock::now();
      for (auto& [index, job] : jobs_) {
        if (!job->retry_at) continue;
        if (*job->retry_at <= now) {
          due.push_back(job.get());
        } else if (!until || *job->retry_at < *until) {
          until = job->retry_at;
        }
      }
      for (Job* job : due) {
        if (failure_) break;
        job->retry_at.reset();
        observer_.retry_started(job->index);
        guard(*job, [&] { begin_try(*job); });
      }
      if (failure_) break;
      step_works();
      if (failure_) break;
      for (const auto& [index, running] : works_) {
        if (running.work->ready()) {
          until = Clock::now();
        } else if (const auto at = running.work->wake_at(); at && (!until || *at < *until)) {
          until = at;
        }
      }
      // A digest the pool finishes wakes the loop; the tick is only a floor.
      if (verified() && (!until || *until > Clock::now() + VERIFY_TICK)) until = Clock::now() + VERIFY_TICK;
      if (failure_) break;
      fill();  // files put in place make room
      if (failure_ || (jobs_.empty() && works_.empty())) break;
      if (hash_old_parts()) until = Clock::now();  // more to hash: only look at the transfers
      if (failure_) break;
      for (auto& done : multi_.run(until)) {
        if (done.key & WORK_BIT) {
          work_ended(done.key, std::move(done.failure));
          continue;
        }
        const auto it = jobs_.find(done.key);
        if (it == jobs_.end()) continue;
        Job& job = *it->second;
        guard(job, [&] { ended(job, std::move(done.failure)); });
      }
      fill();
    }
    // Everything still in flight or waiting is dropped; ~Job keeps each ".part".
    for (auto& [index, job] : jobs_) multi_.abort(index);
    jobs_.clear();
    for (const auto& [index, running] : works_) received_ += running.work->fetched();
    works_.clear();
    waiting_works_.clear();
    observer_.received(received_);
    return {failure_, received_};
  }

 private:
  // Runs one step of a job; a failure it raises is that file's final failure.
  template <typename F>
  void guard(Job& job, F&& step) {
    try {
      step();
    } catch (const Stopped&) {
      throw;
    } catch (...) {
      fail(job.index, std::current_exception());
    }
  }

  void fail(std::size_t index, std::exception_ptr error) {
    if (!failure_ || index < failure_->index) failure_ = TransferFailure{index, std::move(error)};
    if (const auto it = jobs_.find(index); it != jobs_.end()) {
      multi_.abort(index);
      jobs_.erase(it);
    }
    if (const auto it = works_.find(index); it != works_.end()) {
      received_ += it->second.work->fetched();
      works_.erase(it);
    }
  }

  // Room for another file: `connections` files at once, or, for a server that answers over
  // HTTP/2 (or over https hasn't answered yet), up to MAX_STREAMS GETs of any size as
  // streams, within two bounds: the blocks in memory (a file holds at most one, never more
  // than its size; a work what it says) stay within STREAM_MEMORY, and the files in flight,
  // whose ".part" files sit beside their old copies, within STREAM_BYTES. A work counts as
  // one file, its GETs as streams.
  bool room_for(const FileTransfer& item) const {
    const auto connections = static_cast<std::size_t>(std::max(options_.connections, 1));
    if (jobs_.size() + works_.size() < connections) return true;
    const std::size_t source = bases_->first(item.mirror_urls.size() + 1);
    std::size_t gets = jobs_.size();
    for (const auto& [index, running] : works_) gets += running.work->gets_running();
    if (connections == 1 || gets >= MAX_STREAMS ||
        !multi_.may_multiplex(source == 0 ? item.url : item.mirror_urls[source - 1]))
      return false;
    std::uint64_t memory = 0, bytes = 0;
    for (const auto& [index, job] : jobs_) {
      const std::uint64_t in_flight = job->item->entry.size();
      memory += std::min<std::uint64_t>(in_flight, CHUNK);
      bytes += in_flight;
    }
    for (const auto& [index, running] : works_) {
      memory += running.work->memory();
      bytes += plan_[index].entry.size();
    }
    const std::uint64_t size = item.entry.size();
    return memory + std::min<std::uint64_t>(size, CHUNK) <= STREAM_MEMORY && bytes + size <= STREAM_BYTES;
  }

  // Starts files in plan order while there is room and nothing has failed. A work that has
  // to wait for its turn (WORKS_AT_ONCE) waits apart, and the files after it go on.
  void fill() {
    while (!failure_ && !waiting_works_.empty() && works_.size() < WORKS_AT_ONCE &&
           room_for(plan_[waiting_works_.front().index])) {
      RunningWork running = std::move(waiting_works_.front());
      waiting_works_.pop_front();
      const std::size_t index = running.index;
      works_.emplace(index, std::move(running));
    }
    while (!failure_ && next_ < plan_.size() && room_for(plan_[next_])) {
      const std::size_t index = next_++;
      observer_.file_started(index);
      if (make_ && start_work(index)) continue;
      start_whole(index);
    }
  }

  // The file as a work, when it is one: started now or, past WORKS_AT_ONCE, queued.
  bool start_work(std::size_t index) {
    RunningWork running;
    running.index = index;
    running.relay = std::make_unique<WorkRelay>(*this, index);
    const WorkContext context{multi_, hashes_, *bases_, options_, stop_, work_key_base(index)};
    running.work = (*make_)(index, context, *running.relay);
    if (!running.work) return false;
    if (works_.size() < WORKS_AT_ONCE && waiting_works_.empty())
      works_.emplace(index, std::move(running));
    else
      waiting_works_.push_back(std::move(running));
    return true;
  }

  void start_whole(std::size_t index) {
    auto job = std::make_unique<Job>();
    job->index = index;
    job->item = &plan_[index];
    const std::size_t sources = job->item->mirror_urls.size() + 1;
    job->source = bases_->first(sources);
    job->tried.assign(sources, false);
    job->tried[job->source] = true;
    if (job->source > 0) observer_.mirror_started(index, job->source - 1);
    Job& ref = *job;
    jobs_[index] = std::move(job);
    guard(ref, [&] { begin_file(ref); });
  }

  // Every work moved on; those that ended are settled.
  void step_works() {
    std::vector<std::size_t> indices;
    for (const auto& [index, running] : works_) indices.push_back(index);
    for (std::size_t index : indices) {
      const auto it = works_.find(index);
      if (it == works_.end()) continue;
      it->second.work->step();
      settle(index);
      if (failure_) return;
    }
  }

  void work_ended(std::size_t key, std::optional<GetFailure> failure) {
    const std::size_t index = (key & ~WORK_BIT) / WORK_KEYS;
    const auto it = works_.find(index);
    if (it == works_.end()) return;
    it->second.work->ended(key & (WORK_KEYS - 1), std::move(failure));
    settle(index);
  }

  // A work that ended leaves the loop: in place, failed, or to be fetched whole at once.
  void settle(std::size_t index) {
    const auto it = works_.find(index);
    if (it == works_.end()) return;
    FileWork& work = *it->second.work;
    switch (work.state()) {
      case FileWork::State::Running:
        return;
      case FileWork::State::Done:
        completed_ += plan_[index].entry.size();
        received_ += work.fetched();
        works_.erase(it);
        report();
        return;
      case FileWork::State::Failed:
        fail(index, work.error());
        return;
      case FileWork::State::Whole: {
        diagnostic(path_to_utf8(plan_[index].dest) + ": fetched whole (" + work.why_not() + ")");
        if (work.index_missing()) observer_.index_unavailable(index);
        received_ += work.fetched();
        works_.erase(it);  // its GETs dropped and its ".part" closed before the file's own
        start_whole(index);
        return;
      }
    }
  }

  void work_written(std::size_t index, std::uint64_t bytes) {
    observer_.file_progress(index, bytes, 0);
    report();
  }

  void begin_file(Job& job) {
    const FileTransfer& item = *job.item;
    job.size = item.entry.size();
    job.sha = lower(item.entry.sha256());
    job.part = part_path(item.dest);
    job.name = path_to_utf8(item.dest);
    job.file_name = item.dest.filename();
    job.part_name = job.part.filename();
    job.at = open_dest_folder(item.root, item.dest);
    // A block never holds more than the file: small files stay small in memory too.
    const auto block_size = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, job.size));
    job.digest = hashes_.lane(block_size);
    job.block.reserve(block_size);
    take_up_part(job);
    if (!job.old_part) begin_try(job);
  }

  // An earlier transfer's ".part" shorter than the file is continued: its bytes are hashed
  // (by hash_old_parts) and then the rest is asked for. One at or beyond the size can't be
  // the start of this file. A link, a folder or a device of that name is no earlier
  // transfer: it goes (the entry itself, never a link's target) and the file starts from
  // its first byte.
  // Only a ".part" that is a regular file of one link, ours alone, is continued (see
  // NoFollowFile::open_in); its bytes are read through the handle the rest is written to.
  void take_up_part(Job& job) {
    std::error_code ec;
    const EntryInfo there = job.at.folder.look(job.part_name, ec);
    if (ec || there.kind == EntryKind::Absent) return;
    if (there.kind != EntryKind::File || there.links != 1 || !there.private_to_us || there.size >= job.size) {
      job.at.folder.remove(job.part_name, ec);  // left in the way: creating it says why
      return;
    }
    if (there.size == 0) return;
    job.open_part(true);
    std::uint64_t have = 0;
    if (!job.out.file_size(have) || have == 0 || have >= job.size) {
      job.drop_part();
      return;
    }
    job.old_part = true;
    job.old_size = have;
    job.old_hashed = 0;
  }

  // A slice of every earlier ".part" being hashed, so a multi-GB one never holds up the
  // transfers in flight; a job whose ".part" is done starts its GET. True while any remain.
  bool hash_old_parts() {
    constexpr std::uint64_t SLICE = 8 * CHUNK;
    bool more = false;
    for (auto& [index, ptr] : jobs_) {
      Job& job = *ptr;
      if (!job.old_part) continue;
      if (stop_.stop_requested()) throw Stopped();
      guard(job, [&] {
        const std::uint64_t until = std::min(job.old_size, job.old_hashed + SLICE);
        while (job.old_hashed < until) {
          job.block.resize(job.block.capacity());
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(job.block.size(), until - job.old_hashed));
          std::size_t got = 0;
          if (!job.out.read_at(job.old_hashed, job.block.data(), want, got)) got = 0;
          job.block.resize(got);
          job.digest->add(std::move(job.block));
          job.block = job.digest->spare();
          job.old_hashed += got;
          if (got < want) break;
        }
        const bool unreadable = job.old_hashed < until;
        if (!unreadable && job.old_hashed < job.old_size) return;  // another slice next turn
        job.old_part = false;
        if (unreadable) {
          job.forget_bytes();  // start over, truncating it
        } else {
          job.received = job.old_size;
          job.from_old_part = true;
          report();
        }
        begin_try(job);
      });
      if (failure_) break;  // guard dropped the job: the map changed under us
      if (job.old_part) more = true;
    }
    return more;
  }

  void begin_try(Job& job) {
    if (bases_->plain_urls(job.source)) job.plain = true;
    job.asked_from = job.received;
    job.discard_part = false;
    job.local_failure = false;
    Job* j = &job;
    multi_.start(job.index, job.url(), options_.limits, job.asked_from,
                 [this, j](const HttpHead& head) { on_head(*j, head); },
                 [this, j](const char* data, std::size_t size) { on_data(*j, data, size); });
  }

  void on_head(Job& job, const HttpHead& head) {
    learn_query(job);
    const std::uint64_t length = head.length.value_or(0);  // checked by the HTTP client
    if (job.asked_from > 0 && head.status == 206) {
      const auto range = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
      if (!range || range->first != job.asked_from)
        throw RangeRefused("The server answered a request for " + job.name + " from byte " +
                           std::to_string(job.asked_from) + " with " +
                           (head.content_range ? "the range \"" + *head.content_range + "\"" : "no Content-Range") +
                           " (" + job.shown_url() + ")");
      job.total = range->total ? *range->total : (head.content_length ? job.asked_from + length : 0);
      job.open_part(true);
      return;
    }
    // The whole file (a server that ignores Range answers 200): start over.
    job.forget_bytes();
    job.total = length;
    job.open_part(false);
  }

  void on_data(Job& job, const char* data, std::size_t size) {
    if (size > job.size - job.received) {
      job.discard_part = true;
      throw out_of_date_copy(job, "more than the " + std::to_string(job.size) + " bytes the release lists");
    }
    received_ += size;
    while (size > 0) {
      const std::size_t take = std::min(size, CHUNK - job.block.size());
      job.block.insert(job.block.end(), data, data + take);
      job.received += take;
      data += take;
      size -= take;
      if (job.block.size() == CHUNK) write_block(job);
    }
  }

  void write_block(Job& job) {
    if (!job.out.write(job.block.data(), job.block.size())) {
      job.local_failure = true;
      throw std::runtime_error("Could not write " + path_to_utf8(job.part) + Job::reason(job.out));
    }
    job.digest->add(std::move(job.block));
    job.block = job.digest->spare();
    observer_.file_progress(job.index, job.received, job.total);
    report();
  }

  void ended(Job& job, std::optional<GetFailure> failure) {
    if (!failure) return finish(job);
    if (failure->refused) {
      // Nobody listens there (or the host is unknown): no file of this run asks it again
      // while another base remains, and this one moves on without its retries.
      bases_->refuse(job.source);
      if (next_mirror(job)) {
        job.retry_at = Clock::now() + failover_wait(options_.retry);
        return;
      }
    }
    if (query_refused(job, *failure)) {
      // Asked at once without it; only a plain URL that answers marks the base (learn_query).
      job.plain = true;
      job.retry_at = Clock::now();
      return;
    }
    bool retry = failure->transient;
    try {
      std::rethrow_exception(failure->error);
    } catch (const RangeRefused&) {
      job.drop_part();
      retry = true;
      failure->cause = "starting over";
    } catch (...) {
    }
    if (failure->status == 416 && job.asked_from > 0) {
      // The ".part" reaches past what the server has: it isn't this file's start.
      job.drop_part();
      retry = true;
    }
    if (job.discard_part) job.drop_part();
    if (!retry || job.retries >= options_.retry.retries) {
      // Still failing in transit after every retry: that server is down or overrun, and the
      // files after this one start on the next mirror instead of waiting out their own
      // retries there. A file it merely lacks (a 404) moves on alone.
      if (retry && !job.local_failure) bases_->gave_up(job.source);
      if (!job.local_failure && next_mirror(job)) return;
      std::rethrow_exception(failure->error);
    }
    ++job.retries;
    const auto wait = retry_wait(options_.retry, job.retries, *failure);
    job.retry_at = Clock::now() + wait;
    observer_.retry_waiting(job.index, {job.retries, options_.retry.retries, failure->cause, wait});
  }

  // The whole body is here: once its digest is (verified), it is checked and put in place.
  void finish(Job& job) {
    if (!job.out.is_open()) job.open_part(false);  // no body at all: an empty file
    if (!job.block.empty()) write_block(job);
    job.written_known = job.out.file_id(job.written);
    job.close_part();
    if (job.received != job.size)
      return mismatch(job, std::to_string(job.received) + " bytes, the release lists " + std::to_string(job.size));
    job.verifying = true;
  }

  // Files whose digests the pool has finished are checked and put in place. True while
  // any still wait for theirs.
  bool verified() {
    std::vector<Job*> ready;
    bool waiting = false;
    for (auto& [index, job] : jobs_) {
      if (!job->verifying) continue;
      if (job->digest->idle())
        ready.push_back(job.get());
      else
        waiting = true;
    }
    for (Job* job : ready) {
      if (failure_) break;
      guard(*job, [&] { verify(*job); });
    }
    return waiting;
  }

  void verify(Job& job) {
    job.verifying = false;
    const std::string got_sha = job.digest->hex_digest();
    if (got_sha != job.sha)
      return mismatch(job, "SHA-256 " + got_sha + ", the release lists " + job.sha);
    if (!job.written_known) throw std::runtime_error("Could not write " + path_to_utf8(job.part) + Job::reason(job.out));
    // Its stamp is taken before it goes in and recorded only if the name then holds that file.
    FileStamp verified;
    std::error_code unstamped;
    const bool stamped = stamp_entry(job.at.folder, job.part_name, verified, unstamped);
    // Checked as it was written: it goes in if its name still holds that very file.
    MoveInOptions how{options_.rename_patience, stop_, {}};
    if (job.item->staging) how.mode.reset();
    move_in(job.at.folder, job.part_name, job.at, job.file_name, {job.size, job.sha, job.written}, how);
    if (FileStamp placed; stamped && stamp_renamed(job.at.folder, job.file_name, verified, placed))
      observer_.file_installed(job.index, placed);
    completed_ += job.size;
    jobs_.erase(job.index);
    report();
  }

  // The whole file is here and isn't the entry's. When it began with an earlier run's
  // ".part" (an older release's, say), that start is the likely culprit: the file is fetched
  // once more from its first byte before it fails. Fetched from zero, it fails at once.
  void mismatch(Job& job, const std::string& what) {
    const bool resumed = job.from_old_part;
    job.drop_part();  // forgets the old start too, so this happens once
    if (resumed) return begin_try(job);
    if (!next_mirror(job)) throw out_of_date_copy(job, what);
  }

  // Whole bytes that aren't the release's: by far most often a cache between us and the
  // server (a CDN's edge, an ISP's proxy) still handing out the previous release under a
  // URL it keys without the content query. What the player can do about it is wait.
  static std::runtime_error out_of_date_copy(const Job& job, const std::string& what) {
    return std::runtime_error("The patch server sent an out-of-date copy of " + job.name +
                              ", which does not match the release. A cache on the way may still hold the previous "
                              "release: try again in a few minutes. (" + what + "; from " + job.shown_url() + ")");
  }

  // A 4xx (not a busy server's, not a range's) for a URL with its content query, at a base
  // not yet known to take one: some servers and firewalls refuse any query on a static file.
  bool query_refused(const Job& job, const GetFailure& failure) const {
    if (job.plain || failure.status < 400 || failure.status > 499) return false;
    if (failure.status == 408 || failure.status == 416 || failure.status == 429) return false;
    return !bases_->takes_queries(job.source) && has_content_query(job.url());
  }

  // A file's head arrived: the base takes its query, or (asked without) refuses it.
  void learn_query(Job& job) {
    if (!job.plain) {
      if (has_content_query(job.url())) bases_->took_query(job.source);
      return;
    }
    if (bases_->plain_urls(job.source)) return;
    bases_->use_plain_urls(job.source);
    const std::string& at = job.source == 0 ? job.item->url : job.item->mirror_urls[job.source - 1];
    observer_.connection_notice(origin_text(at) + " refuses file URLs with a query: asking it without");
  }

  // "http://host:port" of a URL, for the support log.
  static std::string origin_text(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    return without_credentials(url.substr(0, url.find('/', from)));
  }

  // The file failed where it was fetched: the next mirror gets it, with retries of its own.
  // A file that started past the bases this run had given up on goes back to them after the
  // last mirror (the one it was given may be behind), so every base is asked once.
  // The bytes held so far are kept and continued, but counted as an earlier transfer's, so
  // a file that doesn't match is fetched once more from its first byte before it fails.
  bool next_mirror(Job& job) {
    const auto next = bases_->next(job.source, job.item->mirror_urls.size() + 1, job.tried);
    if (!next) return false;
    job.source = *next;
    job.tried[*next] = true;
    job.retries = 0;
    job.plain = false;
    if (job.received > 0) job.from_old_part = true;
    job.retry_at = Clock::now();
    if (job.source > 0) observer_.mirror_started(job.index, job.source - 1);
    return true;
  }

  void report() {
    std::uint64_t bytes = completed_;
    for (const auto& [index, job] : jobs_) bytes += job->received;
    for (const auto& [index, running] : works_) bytes += running.work->written();
    if (bytes <= reported_) return;
    reported_ = bytes;
    observer_.progress(bytes);
  }

  // A work's events, told in the plan's terms.
  class WorkRelay : public WorkEvents {
   public:
    WorkRelay(Transfers& to, std::size_t index) : to_(to), index_(index) {}
    void written(std::uint64_t bytes) override { to_.work_written(index_, bytes); }
    void retry_waiting(const RetryNotice& notice) override { to_.observer_.retry_waiting(index_, notice); }
    void retry_started() override { to_.observer_.retry_started(index_); }
    void installed(const FileStamp& stamp) override { to_.observer_.file_installed(index_, stamp); }

   private:
    Transfers& to_;
    std::size_t index_;
  };
  struct RunningWork {
    std::size_t index = 0;
    std::unique_ptr<WorkRelay> relay;
    std::unique_ptr<FileWork> work;  // after relay: dropped first
  };

  const std::vector<FileTransfer>& plan_;
  TransferObserver& observer_;
  const TransferOptions& options_;
  std::stop_token stop_;
  const WorkMaker* make_;
  std::map<std::size_t, std::unique_ptr<Job>> jobs_;  // started and not ended, by plan index
  std::shared_ptr<BaseState> bases_;
  // Declared after jobs_: dropped first, so no transfer outlives its job.
  std::unique_ptr<HttpMulti> own_multi_;
  HttpMulti& multi_;
  HashPool hashes_;  // its lanes belong to the jobs and works, which go first (see ~Transfers)
  std::map<std::size_t, RunningWork> works_;  // started and not ended, by plan index
  std::deque<RunningWork> waiting_works_;     // made, waiting for their turn, in plan order
  std::uint64_t received_ = 0;
  std::size_t next_ = 0;
  std::uint64_t completed_ = 0;
  std::uint64_t reported_ = 0;
  std::optional<TransferFailure> failure_;
};

}  // namespace

std::size_t BaseState::first(std::size_t count) const {
  if (count == 0) return 0;
  const std::size_t from = std::min(down_to_, count - 1);
  for (std::size_t k = 0; k < count; ++k)
    if (!refused((from + k) % count)) return (from + k) % count;
  return from;
}

std::optional<std::size_t> BaseState::next(std::size_t base, std::size_t count, const std::vector<bool>& tried) const {
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t at = (base + k) % count;
    if ((at >= tried.size() || !tried[at]) && !refused(at)) return at;
  }
  return std::nullopt;
}

void BaseState::refuse(std::size_t base) {
  if (refused_.size() <= base) refused_.resize(base + 1, false);
  refused_[base] = true;
}

void BaseState::use_plain_urls(std::size_t base) {
  if (plain_.size() <= base) plain_.resize(base + 1, false);
  plain_[base] = true;
}

void BaseState::took_query(std::size_t base) {
  if (takes_query_.size() <= base) takes_query_.resize(base + 1, false);
  takes_query_[base] = true;
}

std::string BaseState::url_at(std::size_t base, const std::string& url) const {
  return plain_urls(base) ? without_content_query(url) : url;
}

std::optional<TransferFailure> download_files(const std::vector<FileTransfer>& plan, TransferObserver& observer,
                                              const TransferOptions& options, std::stop_token stop) {
  return Transfers(plan, observer, options, stop).run().failure;
}

PlanRun download_files(const std::vector<FileTransfer>& plan, TransferObserver& observer,
                       const TransferOptions& options, std::stop_token stop, const WorkMaker& make) {
  return Transfers(plan, observer, options, stop, &make).run();
}

}  // namespace gf
