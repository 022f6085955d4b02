#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "engine/net/http.h"
#include "engine/release/manifest.h"

namespace gf {

// read = body bytes received so far, total = Content-Length (0 when absent).
using ProgressFn = std::function<void(std::uint64_t read, std::uint64_t total)>;

// The temporary file beside `dest`: the whole file name plus ".part".
std::filesystem::path part_path(const std::filesystem::path& dest);

// Streams `url` into `dest` through its ".part" file and replaces `dest` with one atomic
// rename once size and digest match `entry`; one file of download_files (transfers.h),
// so an earlier ".part" is continued, but without retries. `dest` is
// untouched on every failure. A stop through `stop` ends it at once (gf::Stopped), its
// ".part" left behind.
void download_to(const std::string& url, const std::filesystem::path& dest,
                 const ManifestEntry& entry, const ProgressFn& on_progress = {},
                 int timeout = 60, std::stop_token stop = {}, const TlsTrust& trust = {});

}  // namespace gf
