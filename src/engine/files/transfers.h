#pragma once
// The download plan's transfers: several at once on the caller's thread, each resuming
// from its ".part" and retried when the line fails, each file replaced in one atomic step
// once its size and digest match the manifest.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/base/constants.h"
#include "engine/base/file_stamp.h"
#include "engine/net/http.h"
#include "engine/net/token_bucket.h"
#include "engine/release/manifest.h"

namespace gf {

struct FileTransfer {
  std::string url;
  std::filesystem::path dest;
  ManifestEntry entry;
  // The same file on the mirrors, in order: a file that fails at `url` after its retries
  // is tried at each of these before it fails (not when the failure is our own disk's).
  std::vector<std::string> mirror_urls = {};
  // Where a chunk update finds the old copy when it isn't at `dest`: a pre-load builds the
  // new file in a folder of its own from the game's current file.
  std::filesystem::path old_copy = {};
  // The folder every write of this file stays in: `dest` lies below it, and each folder
  // between is entered without following a link, so one swapped for a link mid-run fails
  // the file instead of taking its write elsewhere. Empty: `dest`'s own folder.
  std::filesystem::path root = {};
  // The file waits at `dest` to be checked again before it goes in (a pre-loaded copy, a
  // staged file of the patcher's): it keeps the owner-only mode it was written with.
  bool staging = false;
};

// What a run has learnt about its bases (0: the files' own URLs, n: their mirror_urls[n - 1])
// so far, kept across every download_files call and chunk-level update of the run.
class BaseState {
 public:
  // The base a file starts at among `count`: the first after those that gave up, passing
  // over those that refused a connection while another remains.
  std::size_t first(std::size_t count) const;
  // The base after `base` (cyclically) not yet in `tried` (a bit per base) that didn't
  // refuse a connection; none when every other one has been tried or refused.
  std::optional<std::size_t> next(std::size_t base, std::size_t count, const std::vector<bool>& tried) const;
  bool refused(std::size_t base) const { return base < refused_.size() && refused_[base]; }

  // `base` wore out a file's retries: the files after it start past it.
  void gave_up(std::size_t base) { down_to_ = std::max(down_to_, base + 1); }
  // `base` refused a connection or its host wasn't found.
  void refuse(std::size_t base);

  // Files' URLs carry a query naming their content (url_path.h). A base whose server
  // refused that query where the plain URL answers is asked without it from then on; one
  // that answered a URL with it needs no such test.
  bool plain_urls(std::size_t base) const { return base < plain_.size() && plain_[base]; }
  void use_plain_urls(std::size_t base);
  bool takes_queries(std::size_t base) const { return base < takes_query_.size() && takes_query_[base]; }
  void took_query(std::size_t base);
  // `url` (a file's, at `base`) as that base is asked for it.
  std::string url_at(std::size_t base, const std::string& url) const;

 private:
  std::size_t down_to_ = 0;
  std::vector<bool> refused_;
  std::vector<bool> plain_;
  std::vector<bool> takes_query_;
};

struct TransferOptions {
  // Transfers in flight at most (more over HTTP/2, as streams); 1: one after another.
  int connections = DOWNLOAD_CONNECTIONS;
  GetLimits limits{60, 60, 1024, {}};
  RetryPolicy retry{3};
  std::shared_ptr<TokenBucket> rate_limit;  // shared by every transfer; none: no limit
  std::shared_ptr<BaseState> bases;          // shared by every transfer of a run; none: each call its own
  // How long a rename refused by a file held open (a virus scanner) is tried again.
  std::chrono::milliseconds rename_patience{30000};
  // The run's connections, shared by its release list and all its files: whoever owns them
  // sets their bandwidth limit and hears their notices. None: a set for this call alone,
  // with rate_limit and the observer's notices.
  HttpMulti* multi = nullptr;
};

// What the transfers tell whoever shows them; every call comes on the caller's thread.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // File `index` of the plan starts (once, in plan order; retries don't start it again).
  virtual void file_started(std::size_t /*index*/) {}
  // The completed files' sizes plus the bytes of the files in flight; never goes back.
  virtual void progress(std::uint64_t /*bytes*/) {}
  // File `index` (with `read` of its bytes so far and `total` announced by the server,
  // 0 when not) wrote a block.
  virtual void file_progress(std::size_t /*index*/, std::uint64_t /*read*/, std::uint64_t /*total*/) {}
  // File `index` failed in transit and waits before trying again...
  virtual void retry_waiting(std::size_t /*index*/, const RetryNotice& /*notice*/) {}
  // ...and tries again now.
  virtual void retry_started(std::size_t /*index*/) {}
  // File `index` failed at its address and is now fetched from mirror_urls[mirror].
  virtual void mirror_started(std::size_t /*index*/, std::size_t /*mirror*/) {}
  // No base gave file `index`'s chunk index: it is fetched whole instead.
  virtual void index_unavailable(std::size_t /*index*/) {}
  // The connections changed for the worse (a server that mishandles kept ones): a few words.
  virtual void connection_notice(const std::string& /*text*/) {}
  // A server's answers came in `protocol` ("HTTP/2", "HTTP/1.1"): once per server.
  virtual void protocol_used(const std::string& /*origin*/, const std::string& /*protocol*/) {}
  // File `index` was verified and renamed into place, where it is now stamped `stamp`
  // (taken by the folder's handle, and only when it is still the file that was verified).
  virtual void file_installed(std::size_t /*index*/, const FileStamp& /*stamp*/) {}
  // Before download_files returns: the body bytes it received, each byte once (a resumed
  // file's earlier ".part" not counted again).
  virtual void received(std::uint64_t /*bytes*/) {}
};

// The first file in plan order that failed, and its failure (gf::NetworkError or
// std::runtime_error, as the failed step raised it).
struct TransferFailure {
  std::size_t index = 0;
  std::exception_ptr error;
};

// Fetches every file of `plan`, starting them in plan order with up to
// options.connections in flight. The first failure (after its retries) ends it: nothing
// new starts, the transfers in flight are dropped with their ".part" kept for the next
// try, and the failure is returned (the one earliest in plan order when several end at
// once). Files completed before stay replaced. A stop through `stop` ends everything at
// once with gf::Stopped, ".part" files kept.
std::optional<TransferFailure> download_files(const std::vector<FileTransfer>& plan, TransferObserver& observer,
                                              const TransferOptions& options = {}, std::stop_token stop = {});

}  // namespace gf
