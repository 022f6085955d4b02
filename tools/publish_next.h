#pragma once
// gfmanifest publish --next: the coming release published beside the live one, in
// WEBROOT/next/, for patchers to pre-load; and what the live publish does with it later.

#include <filesystem>
#include <string>

#include "command_support.h"

namespace gf::tool {

// For --next: WEBROOT becomes WEBROOT/next, whose serial must go above the live release's.
// Throws UsageError or std::runtime_error.
void aim_at_next_release(Args& a);

// After a live publish swapped in its release (`old_release` holding the one before):
// the next release's folder is carried over into `webroot`, or removed once the live list
// holds every one of its files as listed. Says which on standard error.
void carry_next_release(const std::filesystem::path& old_release, const std::filesystem::path& webroot,
                        const std::string& live_manifest);

}  // namespace gf::tool
