/*
 * Points a --next publish at the next/ folder, and settles what a live publish does with a release
 * already waiting there. The live publish works in two steps around its folder swap:
 * plan_next_release compares the lists and makes its refusals while nothing has changed, then
 * carry_next_release applies the plan to the next/ still inside the old release. The NextCarry
 * between them holds the finished list and signature, so no key is needed after the swap.
 */
#include "publish_next.h"

#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/base/utf8_path.h"
#include "engine/release/manifest.h"
#include "engine/release/release_signature.h"
#include "safe_output.h"

namespace fs = std::filesystem;

namespace gf::tool {

namespace {

constexpr const char* NEXT_FOLDER = "next";

// path -> "sha256:size" of a list's files.
std::map<std::string, std::string> files_of(const std::string& body) {
  std::map<std::string, std::string> out;
  const nlohmann::ordered_json doc = gf::parse_manifest_document(body);
  const auto files = doc.find("files");
  // A list without a files array gives an empty map, which holds_all_of counts as held by any live
  // list.
  if (files == doc.end() || !files->is_array()) return out;
  for (const auto& f : *files) {
    const gf::ManifestEntry e(f);
    out[e.path()] = e.sha256() + ":" + std::to_string(e.size());
  }
  return out;
}

// One-way test: files only the live list has don't matter. If next lists "a" as "d1:5", a live
// list with "a" as "d1:5" and an extra "b" holds it; one with "a" as "d1:6" does not.
bool holds_all_of(const std::string& live_manifest, const std::string& next_manifest) {
  const auto next = files_of(next_manifest);
  const auto live = files_of(live_manifest);
  for (const auto& [path, file] : next) {
    const auto it = live.find(path);
    if (it == live.end() || it->second != file) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> serial_of(const fs::path& manifest) {
  std::error_code ec;
  if (!fs::is_regular_file(manifest, ec)) return std::nullopt;
  try {
    return gf::read_freshness(gf::parse_manifest_document(read_whole(manifest))).serial;
  } catch (const std::exception&) {
    // Callers can't tell an unreadable list from an absent one; for --next both mean no live
    // serial to go above.
    return std::nullopt;
  }
}


std::optional<std::uint64_t> aim_at_next_release(Args& a) {
  if (a.positional.size() != 2) throw UsageError("publish needs CLIENT_DIR and WEBROOT");
  const fs::path webroot = gf::path_from_utf8(a.positional[1]);
  std::error_code ec;
  // symlink_status doesn't follow links, so a link to a folder is refused too.
  if (!fs::is_directory(fs::symlink_status(webroot, ec)))
    throw std::runtime_error(a.positional[1] + " is not a folder holding the live release; publish it first");
  // The rest of run_publish reads its target from this argument. The lock must be taken before
  // this call, while the argument still names the live root both kinds of publish share.
  a.positional[1] = gf::path_to_utf8(webroot / NEXT_FOLDER);
  return serial_of(webroot / "manifest.json");
}

NextCarry plan_next_release(const fs::path& webroot, const std::string& live_manifest, std::uint64_t live_serial,
                            const std::vector<gf::SigningKey>& keys) {
  NextCarry plan;
  const fs::path next = webroot / NEXT_FOLDER;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(next, ec))) return plan;
  // Set before anything is read, so each early return below leaves the folder kept unless it chose
  // otherwise.
  plan.action = NextCarry::Action::Keep;
  nlohmann::ordered_json doc;
  try {
    const std::string body = read_whole(next / "manifest.json");
    if (holds_all_of(live_manifest, body)) {
      plan.action = NextCarry::Action::Remove;
      return plan;
    }
    doc = gf::parse_manifest_document(body);
    plan.serial_before = gf::read_freshness(doc).serial;
  } catch (const std::exception&) {
    return plan;  // unreadable, or no list patchers would take: kept, for the publisher to look at
  }
  // With live serial 100, a next list at 101 stays untouched; one at 100 or 90 goes on to become
  // 101.
  if (plan.serial_before > live_serial) return plan;
  // Adding one to the highest value would wrap round to 0.
  if (live_serial == UINT64_MAX)
    throw std::runtime_error("this release's serial is the highest there is, and " + gf::path_to_utf8(next) +
                             " could not go above it; remove it to withdraw the next release");

  const fs::path sig = signature_file(next / "manifest.json");
  // Judged by the signature file's presence alone. A next list that was unsigned stays unsigned,
  // even when keys are given.
  const bool signed_before = fs::symlink_status(sig, ec).type() != fs::file_type::not_found;
  plan.serial_after = live_serial + 1;
  if (signed_before && keys.empty())
    throw std::runtime_error(gf::path_to_utf8(next) + " holds the next release under serial " +
                             std::to_string(plan.serial_before) + ", not above this release's serial " +
                             std::to_string(live_serial) + ", so patchers that take this release would refuse it; "
                             "give --key to sign it again as serial " + std::to_string(plan.serial_after) +
                             ", or remove " + gf::path_to_utf8(next) + " to withdraw it. Nothing was changed");
  // It lies in next/, so it is the next release's list whatever its publisher wrote.
  doc["serial"] = plan.serial_after;
  doc[gf::ROLE_KEY] = gf::NEXT_ROLE;
  // The signature lines below are made over exactly these bytes, so carry_next_release must write
  // the text unchanged.
  plan.manifest = doc.dump(2, ' ', true) + "\n";
  if (signed_before)
    for (const gf::SigningKey& key : keys) plan.signature += key.signature_line(plan.manifest);
  plan.action = NextCarry::Action::Renumber;
  return plan;
}

// Call it after the swap and before the old release is deleted, since next/ still lies in there.
void carry_next_release(const fs::path& old_release, const fs::path& webroot, const NextCarry& plan) {
  const fs::path from = old_release / NEXT_FOLDER;
  const fs::path to = webroot / NEXT_FOLDER;
  std::error_code ec;
  if (plan.action == NextCarry::Action::None || !fs::is_directory(fs::symlink_status(from, ec))) return;
  if (plan.action == NextCarry::Action::Remove) {
    fs::remove_all(from, ec);
    std::cerr << "gfmanifest: the next release is live now; its folder next/ is removed\n";
    return;
  }
  fs::rename(from, to, ec);
  if (ec) {
    std::cerr << "gfmanifest: warning: cannot carry the next release over: " << ec.message() << "; it is in "
              << gf::path_to_utf8(from) << "\n";
    return;
  }
  if (plan.action == NextCarry::Action::Keep) {
    std::cerr << "gfmanifest: next/ kept: its release differs from the live one (remove " << gf::path_to_utf8(to)
              << " to withdraw it)\n";
    return;
  }
  // The list first: until its signature follows, patchers find the two apart and ask again.
  write_output_file(to / "manifest.json", plan.manifest);
  // An empty signature means the list was unsigned before, so no signature file is made.
  if (!plan.signature.empty()) write_output_file(signature_file(to / "manifest.json"), plan.signature);
  std::cerr << "gfmanifest: next/ kept: its release differs from the live one; its serial "
            << plan.serial_before << " was not above this release's, so its list is now serial " << plan.serial_after
            << (plan.signature.empty() ? "" : ", signed again") << " (remove " << gf::path_to_utf8(to)
            << " to withdraw it)\n";
}

}  // namespace gf::tool
