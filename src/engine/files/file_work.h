#pragma once
// Files of a plan that are not one plain GET (a chunk-level update, built from an old copy
// and byte ranges) run inside the plan's one transfer loop: they share its connections,
// its stream budget, its digest pool and what it learnt of the bases, so no file waits for
// a batch of others to drain. The loop drives each one through this interface.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/base/file_stamp.h"
#include "engine/files/transfers.h"
#include "engine/net/http.h"

namespace gf {

class HashPool;

// What a file's work has to work with, lent by the loop for as long as the work lives.
struct WorkContext {
  HttpMulti& multi;
  HashPool& hashes;
  BaseState& bases;
  const TransferOptions& options;
  std::stop_token stop;
  // The work's GETs run under keys key_base + n, n < WORK_KEYS; no other GET uses them.
  std::size_t key_base = 0;
};

inline constexpr std::size_t WORK_KEYS = std::size_t{1} << 24;

// What a work tells the loop as it goes, in the file's own terms.
class WorkEvents {
 public:
  virtual ~WorkEvents() = default;
  virtual void written(std::uint64_t /*bytes*/) {}  // of the new file so far
  virtual void retry_waiting(const RetryNotice& /*notice*/) {}
  virtual void retry_started() {}
  // The new file was verified and renamed into place, now stamped `stamp`.
  virtual void installed(const FileStamp& /*stamp*/) {}
};

class FileWork {
 public:
  enum class State {
    Running,
    Done,    // the file is in place
    Whole,   // can't be done this way (why_not()): the loop fetches the file whole
    Failed,  // the file's own failure (error()), which no whole download would cure
  };
  virtual ~FileWork() = default;  // drops its GETs; nothing of it stays on the connections

  // Moves the work on without waiting: starts GETs, writes what has arrived, a slice of
  // disk work at most. Throws gf::Stopped on a stop; every other failure is its state.
  virtual void step() = 0;
  // One of its GETs (key key_base + local) ended.
  virtual void ended(std::size_t local, std::optional<GetFailure> failure) = 0;

  virtual State state() const = 0;
  // More can be done at once: the loop doesn't wait on the connections before stepping again.
  virtual bool ready() const = 0;
  // When it next wants stepping while nothing arrives (a retry's wait), if ever.
  virtual std::optional<std::chrono::steady_clock::time_point> wake_at() const = 0;
  virtual std::size_t gets_running() const = 0;
  // The bytes it holds in memory now, and the most its GETs in flight may add.
  virtual std::uint64_t memory() const = 0;
  virtual std::uint64_t written() const = 0;  // of the new file
  virtual std::uint64_t fetched() const = 0;  // body bytes received, each once
  virtual std::string why_not() const = 0;
  virtual bool index_missing() const = 0;  // ...Whole because no base gave what it needed
  virtual std::exception_ptr error() const = 0;
};

// Makes the work for plan file `index`, or none when the file is a plain GET.
using WorkMaker =
    std::function<std::unique_ptr<FileWork>(std::size_t index, const WorkContext& context, WorkEvents& events)>;

struct PlanRun {
  std::optional<TransferFailure> failure;
  std::uint64_t fetched = 0;  // body bytes received, each once
};

// download_files with works: a file `make` gives a work for runs as that work, in the same
// loop as the rest, and goes whole (as any other file) when its work can't be done.
PlanRun download_files(const std::vector<FileTransfer>& plan, TransferObserver& observer,
                       const TransferOptions& options, std::stop_token stop, const WorkMaker& make);

}  // namespace gf
