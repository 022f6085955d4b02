#pragma once
// gfmanifest publish --next: the coming release published beside the live one, in
// WEBROOT/next/, for patchers to pre-load; and what the live publish does with it later.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command_support.h"
#include "signing_key.h"

namespace gf::tool {

// The serial of the release list at `manifest`; none when there is no readable list there.
std::optional<std::uint64_t> serial_of(const std::filesystem::path& manifest);

// For --next: WEBROOT becomes WEBROOT/next. Returns the live list's serial, which the next
// release's must go above (none when the live list has none). Throws UsageError or
// std::runtime_error.
std::optional<std::uint64_t> aim_at_next_release(Args& a);

// What a live publish does with the next release in WEBROOT/next/, decided before anything
// changes.
struct NextCarry {
  enum class Action {
    None,      // there is none
    Remove,    // the live list now holds every one of its files as listed
    Keep,      // kept as it is
    Renumber,  // kept, its list given a serial above the new live one and signed again
  };
  Action action = Action::None;
  std::uint64_t serial_before = 0, serial_after = 0;
  std::string manifest;   // Renumber: the next list as it will be
  std::string signature;  // Renumber: its signature file; empty when it was not signed
};

// A next list at or below the live serial is refused by every patcher that took the live
// list, so a live publish keeping next/ signs it again with `keys` above `live_serial`.
// Throws std::runtime_error, saying what to do, when it can't: the next list is signed and
// no key was given.
NextCarry plan_next_release(const std::filesystem::path& webroot, const std::string& live_manifest,
                            std::uint64_t live_serial, const std::vector<gf::SigningKey>& keys);

// After a live publish swapped in its release (`old_release` holding the one before):
// carries out `plan` on the next release's folder and says what it did on standard error.
void carry_next_release(const std::filesystem::path& old_release, const std::filesystem::path& webroot,
                        const NextCarry& plan);

}  // namespace gf::tool
