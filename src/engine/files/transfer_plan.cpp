/*
 * Turns planned files into download descriptions without fetching anything itself. list_bases
 * settles which bases apply, and build_transfers appends each file's encoded path to them, adding
 * a chunk index source where one may be used. transfer_options separately builds the settings
 * those transfers share.
 */
#include "engine/files/transfer_plan.h"

#include <memory>

#include "engine/files/url_path.h"
#include "engine/net/token_bucket.h"

namespace gf {

ListBases list_bases(const std::string& server_bases, const AcceptedList& list, const Manifest& manifest) {
  return list_bases(server_bases, list, manifest.base_url, manifest.server_base);
}

ListBases list_bases(const std::string& server_bases, const AcceptedList& list, const std::string& files_base,
                     const std::string& index_base) {
  ListBases out{files_base, list.server_base, index_base, {}};
  const std::vector<std::string> all = split_server_bases(server_bases);
  // Bases before the serving one are left out: with four bases and list.base 1, the mirrors are
  // bases 2 and 3; when the last one served, there are none.
  for (std::size_t i = list.base + 1; i < all.size(); ++i) out.mirrors.push_back(all[i]);
  return out;
}

namespace {

// `url` moved from the base that served the list to `mirror`; a URL elsewhere (a "baseUrl"
// on another host) has no copy there.
std::optional<std::string> on_mirror(const std::string& url, const std::string& served_from, const std::string& mirror) {
  // A plain text prefix swap, so both bases must agree on a trailing slash: "A/" to "B/" turns
  // "A/x" into "B/x".
  if (url.compare(0, served_from.size(), served_from) != 0) return std::nullopt;
  return mirror + url.substr(served_from.size());
}

}  // namespace

TransferList build_transfers(const ListBases& bases, const std::filesystem::path& root,
                             const std::vector<PlannedFile>& files, bool deltas, bool staging) {
  TransferList out;
  out.transfers.reserve(files.size());
  out.deltas.reserve(files.size());
  for (const PlannedFile& f : files) {
    const std::string in_url = file_url_path(f.entry);
    FileTransfer t{bases.files_base + in_url, f.dest, f.entry};
    t.root = root;
    t.old_copy = f.old_copy;
    t.staging = staging;
    // The prefix test doesn't depend on the mirror, so a file gets a URL on every mirror or on
    // none, and positions in mirror_urls match bases.mirrors.
    for (const std::string& mirror : bases.mirrors)
      if (auto url = on_mirror(t.url, bases.served_from, mirror)) t.mirror_urls.push_back(std::move(*url));
    std::optional<DeltaSource> delta;
    if (const auto index = f.entry.chunk_index(); index && deltas && f.delta) {
      delta = DeltaSource{bases.index_base + url_path(index->path), *index};
      for (const std::string& mirror : bases.mirrors)
        if (auto url = on_mirror(delta->index_url, bases.served_from, mirror))
          delta->mirror_index_urls.push_back(std::move(*url));
    }
    out.transfers.push_back(std::move(t));
    // Pushed even when empty, so deltas[i] belongs to transfers[i].
    out.deltas.push_back(std::move(delta));
  }
  return out;
}

TransferOptions transfer_options(int connections, const GetLimits& limits, const RetryPolicy& retry,
                                 std::uint64_t limit) {
  TransferOptions options;
  options.connections = connections;
  options.limits = limits;
  options.retry = retry;
  // Copies of these options share the one bucket; a limit of 0 leaves the pointer null.
  if (limit > 0) options.rate_limit = std::make_shared<TokenBucket>(limit);
  return options;
}

}  // namespace gf
