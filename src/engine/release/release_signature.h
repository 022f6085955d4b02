#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/net/http.h"
#include "engine/release/release_record.h"

namespace gf {

// A signed release list: manifest.json.sig beside manifest.json holds one signature a line,
// "ed25519 BASE64", over the manifest's exact bytes. The manifest carries "serial" (raised
// with every release) and "expires"; the patcher keeps the highest serial it accepted.

using PublicKey = std::array<unsigned char, 32>;  // raw Ed25519 public key
using UtcTime = std::chrono::sys_seconds;

inline constexpr std::size_t MAX_SIGNATURE_BYTES = 64 * 1024;
inline constexpr const char* SIGNATURE_SUFFIX = ".sig";

// A release list the patcher refuses; what() is the text the player sees.
class ReleaseRefused : public std::runtime_error {
 public:
  enum class Reason { NoSignature, NotSigned, NoSerial, NoExpiry, Rollback, Expired, WrongRole, NotLiveYet, NoLiveAt };
  ReleaseRefused(Reason reason, const std::string& what) : std::runtime_error(what), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// "KEY;KEY..." as GF_MANIFEST_KEYS holds it: each the base64 of 32 raw bytes. Blanks around
// a key and empty segments are skipped; a malformed key throws std::invalid_argument.
std::vector<PublicKey> parse_public_keys(std::string_view list);

// The keys this build trusts; empty in an unsigned build.
std::vector<PublicKey> builtin_manifest_keys();

// True when some "ed25519 ..." line of `signature_text` verifies `message` under some key.
// Lines of other kinds, blank lines and malformed signatures are passed over.
bool signature_accepted(std::string_view message, std::string_view signature_text,
                        const std::vector<PublicKey>& keys);

// "YYYY-MM-DDTHH:MM:SSZ" exactly, naming a real moment; none otherwise.
std::optional<UtcTime> parse_utc_time(std::string_view text);
std::string format_utc_time(UtcTime t);    // "2027-01-31T12:00:00Z"
std::string describe_utc_time(UtcTime t);  // "2027-01-31 12:00 UTC" (seconds when not zero)

struct Freshness {
  std::uint64_t serial = 0;
  UtcTime expires{};
};

// What a list is published for. Both lie below the same server base and are signed with
// the same keys, so the list says which it is, under its signature: a next release's list
// carries "role": "next" (and may carry "liveAt", the moment it goes live), and a live list
// carries no role (or "role": "live"). Without this a list made for pre-loading could be
// served as the live one months early, or the live list served where the next one is.
enum class ListRole { Live, Next };
inline constexpr const char* ROLE_KEY = "role";
inline constexpr const char* NEXT_ROLE = "next";
inline constexpr const char* LIVE_AT_KEY = "liveAt";

// Throws ReleaseRefused unless `manifest` may be taken as a list of `role` at `now`: a live
// list must not be a next one, and its "liveAt", when it has one, must have passed; a next
// list must say it is one, with a "liveAt", when it has one, in the form "expires" has.
void check_list_role(const nlohmann::ordered_json& manifest, ListRole role, std::chrono::system_clock::time_point now);

// "serial" (a JSON integer above 0) and "expires" of a manifest's top-level object.
// Throws ReleaseRefused when either is missing or malformed.
Freshness read_freshness(const nlohmann::ordered_json& manifest);

// The body of the signature file at `url`, fetched as fetch_url fetches (the slow-drip
// guard and the retries of `options`) but at most MAX_SIGNATURE_BYTES; none when the server
// answers 404 (it has none). Other failures are fetch_url's: network failures for no
// connection or another status.
std::optional<std::string> fetch_signature(const std::string& url, const FetchOptions& options,
                                           std::stop_token stop = {});
// The same with fetch_url's defaults: the manifest's guard, no retries.
std::optional<std::string> fetch_signature(const std::string& url, int timeout, std::stop_token stop = {},
                                           const TlsTrust& trust = {});

// The SHA-256 of a list's exact bytes in lowercase hex: what a record keeps of the list it
// accepted under its serial.
std::string list_digest(std::string_view manifest_body);

// Everything that decides whether a fetched manifest may be used. `signature_text` is the
// body of manifest.json.sig, none when the server has none. With no keys (an unsigned
// build) nothing is checked and the result is none. Otherwise: the signature, then
// "serial" and "expires", then rollback against `kept` (and, under `kept` itself, against
// `kept_digest`, the list_digest of the list accepted under it, when known: one serial
// names one list) and expiry against `now`; the result is the manifest's serial, to be
// kept when higher than `kept`. The list must be one of `role` (check_list_role).
// Throws ReleaseRefused with the player's text, or the manifest's own parse failure.
std::optional<std::uint64_t> check_release(std::string_view manifest_body,
                                           const std::optional<std::string>& signature_text,
                                           const std::vector<PublicKey>& keys, std::uint64_t kept,
                                           std::chrono::system_clock::time_point now,
                                           std::string_view kept_digest = {}, ListRole role = ListRole::Live);

// Where a run or the start-up check reads the release list from, and whom it trusts.
struct ManifestSource {
  std::string server_base;
  int timeout = 30;                     // seconds, for the manifest and its signature alike
  std::vector<PublicKey> keys;          // empty: an unsigned build
  std::shared_ptr<ReleaseRecord> record;  // keeps the highest serial accepted
  TlsTrust trust;
  // The manifest's and its signature's fetches during a run: retried on a line that
  // drops, each wait told.
  RetryPolicy retry;
  std::function<void(const RetryNotice&)> on_retry;
  // A manifest and signature that don't verify together (one caught mid-upload, or the two
  // cached apart) are fetched once more after this wait before they are refused.
  std::chrono::milliseconds refetch_wait{2000};
  // The list asked for: the live one, or the next release's in next/.
  ListRole role = ListRole::Live;
  // A run's connections, which its files go on to use; none: the fetches' own.
  HttpMulti* multi = nullptr;
};

// The release list a run or the start-up check accepted, and the server base it came from.
struct AcceptedList {
  std::string body;
  std::size_t base = 0;     // 0: the primary; n: the n-th mirror
  std::string server_base;  // that base's URL
};

// Told before a mirror is asked for the list: its index among the bases, its URL, and the
// previous base's failure.
using MirrorNotice = std::function<void(std::size_t base, const std::string& server_base, const std::string& why)>;

// The release list from the first of source.server_base's bases (split_server_bases) that
// serves one passing every check of fetch_checked_manifest, each base with its own
// retries. A mirror is trusted no more than the primary: its list must pass the same
// checks. When no base serves one, the primary's failure is thrown.
AcceptedList fetch_release_list(const ManifestSource& source, std::chrono::system_clock::time_point now,
                                bool keep_serial, std::stop_token stop = {}, const MirrorNotice& on_mirror = {});

// manifest.json and, in a signed build, manifest.json.sig right after it, checked by
// check_release against the serial the record keeps and `now` (the pair fetched once more
// after source.refetch_wait when the signature doesn't verify). A stop throws gf::Stopped. With `keep_serial` a
// higher serial is kept in the record once every check has passed; the start-up check passes false and never writes. Returns the manifest's body.
// With mirrors listed, it is fetch_release_list's body.
std::string fetch_checked_manifest(const ManifestSource& source, std::chrono::system_clock::time_point now,
                                   bool keep_serial, std::stop_token stop = {});

}  // namespace gf
