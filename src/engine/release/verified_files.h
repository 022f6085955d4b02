#pragma once
// What the patcher verified of a game folder's files, so that a later check reads only the
// files that changed since: for each, its stamp when its bytes were known, their digest,
// and the moment from which any change to it is sure to show in its times.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "engine/base/file_stamp.h"

namespace gf {

struct VerifiedFile {
  FileStamp stamp;
  std::string sha256;  // lowercase hex of the bytes verified
  // ns since the epoch: the bytes were read (or the file put in place) before this moment,
  // so a change after it stamps the file with a later time.
  std::int64_t at_ns = 0;
};

// By the path the manifest gives the file.
using VerifiedFiles = std::unordered_map<std::string, VerifiedFile>;

// Whether `known` still describes the file now stamped `now`: every field the same, and
// both of its times more than the granularity before known.at_ns, so that a change made in
// the same tick as that moment (which might keep the old times) is never taken for none.
// `granularity_ns` comes from stamp_granularity_ns; 0 trusts nothing. Times stored no
// finer than whole seconds (both fractions zero) are taken as a 2 s file system's.
bool still_verified(const VerifiedFile& known, const FileStamp& now, std::int64_t granularity_ns);

// Where a run finds and keeps the record of its folder; the state layer keeps it beside
// the settings, never in the game folder.
class VerifiedStore {
 public:
  virtual ~VerifiedStore() = default;
  // The record of `folder`; empty when there is none or it can't be relied on. Never throws.
  virtual VerifiedFiles load(const std::filesystem::path& folder) = 0;
  // Replaces the record of `folder` with `files`. Throws when it can't be written.
  virtual void save(const std::filesystem::path& folder, const VerifiedFiles& files) = 0;
};

}  // namespace gf
