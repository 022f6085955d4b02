#pragma once
// The next release's list: at {base}next/manifest.json (its signature beside it), checked as
// the live list is, against a serial kept apart from the live one, with an optional
// "liveAt" time.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/release/manifest.h"
#include "engine/release/release_record.h"
#include "engine/release/release_signature.h"
#include "engine/run/patch_run.h"

namespace gf {

// "next/" below each of the bases ("A;B" -> "A/next/;B/next/").
std::string next_release_bases(const std::string& server_base);

struct NextList {
  AcceptedList accepted;
  Manifest manifest;
  std::string live_at;  // "liveAt" in the player's local time; empty when not given
};

// The next list for `request`'s server, checked against `next_record`'s serial with the
// live record's as its floor (neither is written here). Throws what the fetch throws
// (HttpStatusError 404 when there is none) and ReleaseRefused for a bad "liveAt".
NextList fetch_next_list(const RunRequest& request, const std::shared_ptr<ReleaseRecord>& next_record,
                         std::stop_token stop);

// Keeps the accepted next list's serial, once every check of the pre-load has passed.
void keep_next_serial(const RunRequest& request, const std::shared_ptr<ReleaseRecord>& next_record,
                      const NextList& next);

// The live list, checked as a run checks it but without keeping its serial.
AcceptedList fetch_live_list_unkept(const RunRequest& request, std::stop_token stop);

}  // namespace gf
