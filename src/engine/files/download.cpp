/*
 * Downloads a single file by handing download_files a list of one, with one connection and no
 * retries, and turns the failure it returns back into an exception.
 */
#include "engine/files/download.h"

#include <exception>

#include "engine/files/transfers.h"

namespace gf {

namespace fs = std::filesystem;

fs::path part_path(const fs::path& dest) {
  fs::path p = dest;
  p += ".part";
  return p;
}

namespace {

class OneFile : public TransferObserver {
 public:
  explicit OneFile(const ProgressFn& on_progress) : on_progress_(on_progress) {}
  void file_progress(std::size_t, std::uint64_t read, std::uint64_t total) override {
    if (on_progress_) on_progress_(read, total);
  }

 private:
  // A reference, so the callback must outlive the observer; download_to's parameter does. An empty
  // callback is allowed and skipped.
  const ProgressFn& on_progress_;
};

}  // namespace

void download_to(const std::string& url, const fs::path& dest, const ManifestEntry& entry,
                 const ProgressFn& on_progress, int timeout, std::stop_token stop, const TlsTrust& trust) {
  TransferOptions options;
  options.connections = 1;
  options.limits.timeout_s = timeout;
  options.limits.trust = trust;
  options.retry.retries = 0;
  OneFile observer(on_progress);
  if (auto failure = download_files({FileTransfer{url, dest, entry}}, observer, options, stop))
    std::rethrow_exception(failure->error);
}

}  // namespace gf
