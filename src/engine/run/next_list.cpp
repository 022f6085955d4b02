/*
 * Fetches and checks the list of a coming release by running the live list's own fetch with other
 * bases, another role and a record that joins two serials. Fetching and keeping are separate
 * steps: fetch_next_list only reads the serials, and the caller passes its result to
 * keep_next_serial once the rest has succeeded. A pre-load that fails in between therefore leaves
 * the kept serial unchanged.
 */
#include "engine/run/next_list.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "engine/base/errors.h"

namespace gf {

using Json = nlohmann::ordered_json;

namespace {

// The next list's serial is kept on its own; the live list's kept serial is its floor, so
// a next list older than the release already live is refused, and accepting one never
// moves the live list's serial.
class NextListRecord final : public ReleaseRecord {
 public:
  NextListRecord(std::shared_ptr<ReleaseRecord> live, std::shared_ptr<ReleaseRecord> next)
      : live_(std::move(live)), next_(std::move(next)) {}
  // A missing record counts as 0, so with 12 kept for the live list and 9 for the next one the
  // floor is 12.
  std::uint64_t kept_serial() const override {
    return std::max(live_ ? live_->kept_serial() : 0, next_ ? next_->kept_serial() : 0);
  }
  void keep_serial(std::uint64_t serial) override {
    if (next_) next_->keep_serial(serial);
  }
  void record_installed_version(const Json&) override {
    throw std::logic_error("A next release is never recorded as installed");
  }

 private:
  std::shared_ptr<ReleaseRecord> live_, next_;
};

// "2027-01-31 14:00" in the player's time zone.
std::string local_time_text(UtcTime t) {
  const std::time_t when = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  // Both variants fill the caller's own struct, not localtime's shared buffer, but they signal
  // failure differently: non-zero here, null from localtime_r.
  if (localtime_s(&local, &when) != 0) return describe_utc_time(t);
#else
  if (!localtime_r(&when, &local)) return describe_utc_time(t);
#endif
  char buf[32];
  // strftime returns 0 when the text doesn't fit, and the buffer's contents are then unspecified.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local) == 0) return describe_utc_time(t);
  return buf;
}

}  // namespace

std::string next_release_bases(const std::string& server_base) {
  std::string out;
  // No slash is added before "next/", so this relies on each split base already ending in one.
  for (const std::string& base : split_server_bases(server_base)) out += (out.empty() ? "" : ";") + base + "next/";
  return out;
}

NextList fetch_next_list(const RunRequest& request, const std::shared_ptr<ReleaseRecord>& next_record,
                         std::stop_token stop) {
  const auto record = std::make_shared<NextListRecord>(request.record, next_record);
  const ManifestSource source{next_release_bases(request.server_base), request.manifest_timeout,
                              request.manifest_keys, record, request.tls, request.retry, {},
                              request.manifest_refetch_wait, ListRole::Next};
  NextList next;
  next.accepted = fetch_release_list(source, request.clock(), false, stop);
  next.manifest = read_manifest(next.accepted.body, next.accepted.server_base);
  const Json doc = parse_manifest_document(next.accepted.body);
  // A missing "liveAt" leaves live_at empty; one that is present but null, not a string or
  // unparsable refuses the whole list.
  if (const auto it = doc.find("liveAt"); it != doc.end()) {
    const auto when = it->is_string() ? parse_utc_time(it->get_ref<const std::string&>()) : std::nullopt;
    if (!when)
      throw ReleaseRefused(ReleaseRefused::Reason::NoExpiry, "The next release's list has no valid \"liveAt\" time.");
    next.live_at = local_time_text(*when);
  }
  return next;
}

void keep_next_serial(const RunRequest& request, const std::shared_ptr<ReleaseRecord>& next_record,
                      const NextList& next) {
  if (request.manifest_keys.empty() || !next_record) return;
  const std::uint64_t serial = read_freshness(parse_manifest_document(next.accepted.body)).serial;
  // Only a higher serial is written, so the kept one never falls and fetching the same list again
  // writes nothing.
  if (serial > next_record->kept_serial()) next_record->keep_serial(serial);
}

AcceptedList fetch_live_list_unkept(const RunRequest& request, std::stop_token stop) {
  const ManifestSource source{request.server_base, request.manifest_timeout, request.manifest_keys,
                              request.record, request.tls, request.retry, {}, request.manifest_refetch_wait};
  // The false leaves the serial unwritten, where a run passes true; the record still goes in with
  // the source for the check.
  return fetch_release_list(source, request.clock(), false, stop);
}

}  // namespace gf
