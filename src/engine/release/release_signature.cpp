/*
 * Decides whether a downloaded release list may be used, and fetches it together with its
 * signature. Control runs from fetch_release_list, which walks the server bases in order, to
 * fetch_checked_at, which downloads the pair for one base, and on to check_release, which tests
 * signature, serial, expiry, role and rollback. State between runs lives in the caller's
 * ReleaseRecord: it is read before the checks and written only after they pass. A refusal travels
 * as a ReleaseRefused exception, whose reason decides whether the pair is fetched again. With an
 * empty key list the body comes back without signature, serial, role or expiry being looked at.
 */
#include "engine/release/release_signature.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "build_config.h"
#include "engine/release/base64.h"
#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/release/manifest.h"

namespace gf {

namespace {

using Json = nlohmann::ordered_json;

// Lets unique_ptr own OpenSSL handles, so that every early return in verifies releases them.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Verifies one signature under one key. Any OpenSSL failure, an allocation included, comes out as
// false, so an error can't pass for a match.
bool verifies(std::string_view message, const std::vector<unsigned char>& sig, const PublicKey& key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 hashes internally: no digest is named, and the message goes in one piece.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means verified: 0 is a mismatch and other values are errors, so testing for non-zero
  // would accept errors.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Reads exactly `count` decimal digits, refusing signs and blanks that a library parser might let
// through. The caller must have checked that the range lies within `s`, as nothing here does; with
// at most four digits `out` can't overflow.
bool digits(std::string_view s, std::size_t from, std::size_t count, int& out) {
  out = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Pads to two digits, so 7 becomes "07"; the callers pass hours, minutes and seconds, 59 at most.
std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

struct Parts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

Parts split(UtcTime t) {
  // Rounds down rather than toward zero, so the time of day is never negative: one second before
  // the epoch splits into 1969-12-31 and 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  return {std::chrono::year_month_day(day), std::chrono::hh_mm_ss<std::chrono::seconds>(t - day)};
}

std::string date_text(const std::chrono::year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

}  // namespace

// Cuts one segment off the front of `list` per pass, so "K1; ;K2" gives two keys in that order.
// One bad segment fails the whole list instead of quietly shrinking the set of trusted keys.
std::vector<PublicKey> parse_public_keys(std::string_view list) {
  std::vector<PublicKey> keys;
  while (!list.empty()) {
    const auto semi = list.find(';');
    const std::string_view item = trim(list.substr(0, semi));
    // Without a further ";" the rest becomes empty, which ends the loop after this last segment.
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
    if (item.empty()) continue;
    const auto raw = base64_decode(item);
    if (!raw || raw->size() != PublicKey().size())
      throw std::invalid_argument("not an Ed25519 public key (base64 of 32 bytes): " + std::string(item));
    PublicKey key;
    std::copy(raw->begin(), raw->end(), key.begin());
    keys.push_back(key);
  }
  return keys;
}

std::vector<PublicKey> builtin_manifest_keys() { return parse_public_keys(MANIFEST_KEYS); }

// Tries each well-formed signature against each key and stops at the first match. One valid pair
// is enough, so a file may carry signatures by several keys, and lines that don't match do no
// harm.
bool signature_accepted(std::string_view message, std::string_view signature_text,
                        const std::vector<PublicKey>& keys) {
  while (!signature_text.empty()) {
    const auto nl = signature_text.find('\n');
    const std::string_view line = trim(signature_text.substr(0, nl));
    signature_text = nl == std::string_view::npos ? std::string_view() : signature_text.substr(nl + 1);

    const auto space = line.find_first_of(" \t");
    if (space == std::string_view::npos || line.substr(0, space) != "ed25519") continue;  // room for other kinds
    const auto sig = base64_decode(trim(line.substr(space + 1)));
    // The length is checked before any key is tried; a wrong one skips the line, not the file.
    if (!sig || sig->size() != ED25519_SIGNATURE_BYTES) continue;
    for (const PublicKey& key : keys)
      if (verifies(message, *sig, key)) return true;
  }
  return false;
}

// The fixed length and separators are checked first, which makes the digit positions below safe to
// index.
std::optional<UtcTime> parse_utc_time(std::string_view s) {
  // 2027-01-31T12:00:00Z
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, sec))
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // Digits alone don't make a date: ok() turns down 2027-02-30 and month 13. Hour 24 and a leap
  // second's 60 are refused too.
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
}

std::string format_utc_time(UtcTime t) {
  const Parts p = split(t);
  return date_text(p.date) + "T" + two(static_cast<int>(p.time.hours().count())) + ":" +
         two(static_cast<int>(p.time.minutes().count())) + ":" + two(static_cast<int>(p.time.seconds().count())) +
         "Z";
}

std::string describe_utc_time(UtcTime t) {
  const Parts p = split(t);
  std::string text = date_text(p.date) + " " + two(static_cast<int>(p.time.hours().count())) + ":" +
                     two(static_cast<int>(p.time.minutes().count()));
  // Shown only when not zero, so that a time given to the second isn't misreported as the full
  // minute.
  if (p.time.seconds().count() != 0) text += ":" + two(static_cast<int>(p.time.seconds().count()));
  return text + " UTC";
}

// Fills both fields or throws; a serial of 0 doubles as the mark for "missing or malformed", which
// is why 0 itself is not a valid serial.
Freshness read_freshness(const Json& manifest) {
  Freshness f;
  const auto serial = manifest.find("serial");
  // The JSON library stores a non-negative integer as unsigned. A negative number, a fraction, a
  // quoted "12" or an integer too big for 64 bits is of another type and leaves the serial at 0.
  if (serial != manifest.end() && serial->is_number_unsigned()) f.serial = serial->get<std::uint64_t>();
  if (f.serial == 0) throw ReleaseRefused(ReleaseRefused::Reason::NoSerial, "The patch server's release list has no valid serial number.");

  const auto expires = manifest.find("expires");
  std::optional<UtcTime> when;
  if (expires != manifest.end() && expires->is_string()) when = parse_utc_time(expires->get_ref<const std::string&>());
  if (!when) throw ReleaseRefused(ReleaseRefused::Reason::NoExpiry, "The patch server's release list has no valid expiry date.");
  f.expires = *when;
  return f;
}

void check_list_role(const Json& manifest, ListRole role, std::chrono::system_clock::time_point now) {
  const auto role_it = manifest.find(ROLE_KEY);
  // A role that is neither "next" nor "live", or not a string, makes both flags false, so such a
  // list is refused whichever role was asked for.
  const bool next = role_it != manifest.end() && role_it->is_string() && *role_it == NEXT_ROLE;
  const bool live = role_it == manifest.end() || (role_it->is_string() && *role_it == "live");
  std::optional<UtcTime> live_at;
  // Checked for both roles and before the role itself: a "liveAt" that is present but unreadable
  // refuses the list rather than counting as absent.
  if (const auto it = manifest.find(LIVE_AT_KEY); it != manifest.end()) {
    if (it->is_string()) live_at = parse_utc_time(it->get_ref<const std::string&>());
    if (!live_at)
      throw ReleaseRefused(ReleaseRefused::Reason::NoLiveAt,
                           "The patch server's release list has no valid \"liveAt\" time.");
  }
  if (role == ListRole::Next) {
    if (!next)
      throw ReleaseRefused(ReleaseRefused::Reason::WrongRole,
                           "The patch server's list of the next release is not marked as one.");
    return;
  }
  if (!live)
    throw ReleaseRefused(ReleaseRefused::Reason::WrongRole,
                         "The patch server offered the list of a release to come as the current one.");
  // Compared in whole seconds: with "liveAt" at 12:00:00, 11:59:59.9 is still too early and
  // 12:00:00.0 is accepted.
  if (live_at && std::chrono::floor<std::chrono::seconds>(now) < *live_at)
    throw ReleaseRefused(ReleaseRefused::Reason::NotLiveYet,
                         "The patch server offered a release list that goes live only on " +
                             describe_utc_time(*live_at) + ".");
}

namespace {

// Sleeps for `wait` but wakes at once when a stop is requested. Nothing notifies the condition
// variable and the predicate stays false, so only the time-out or the stop token ends the wait.
void wait_unless_stopped(std::chrono::milliseconds wait, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, wait, [] { return false; });
  if (stop.stop_requested()) throw Stopped();
}

}  // namespace

std::optional<std::string> fetch_signature(const std::string& url, const FetchOptions& options,
                                           std::stop_token stop) {
  // Works on a copy, so the small size limit doesn't reach the options the caller also uses for
  // the manifest.
  FetchOptions limited = options;
  limited.max_bytes = MAX_SIGNATURE_BYTES;
  limited.too_large_text = "The patch server's signature file is larger than " +
                           std::to_string(MAX_SIGNATURE_BYTES / 1024) + " KiB (" + url + ")";
  return fetch_url_if_found(url, limited, stop);
}

std::optional<std::string> fetch_signature(const std::string& url, int timeout, std::stop_token stop,
                                           const TlsTrust& trust) {
  FetchOptions options;
  options.timeout_s = timeout;
  options.trust = trust;
  return fetch_signature(url, options, stop);
}

// Each byte gives two digits, high half first (0xAF becomes "af"), so the result is 64 characters.
// Records are compared with this text, so changing its form would make a list already accepted
// look like a different one.
std::string list_digest(std::string_view manifest_body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(manifest_body.data(), manifest_body.size(), md, &n, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("Could not compute a SHA-256 digest.");
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 0xF];
  }
  return out;
}

// Judges only what it is given and writes nothing; storing the returned serial is the caller's
// part. The signature comes first, so that the JSON is not even parsed until its bytes have
// verified.
std::optional<std::uint64_t> check_release(std::string_view manifest_body,
                                           const std::optional<std::string>& signature_text,
                                           const std::vector<PublicKey>& keys, std::uint64_t kept,
                                           std::chrono::system_clock::time_point now,
                                           std::string_view kept_digest, ListRole role) {
  if (keys.empty()) return std::nullopt;
  if (!signature_text)
    throw ReleaseRefused(ReleaseRefused::Reason::NoSignature,
                         "The patch server's release list has no signature from the publisher.");
  if (!signature_accepted(manifest_body, *signature_text, keys))
    throw ReleaseRefused(ReleaseRefused::Reason::NotSigned,
                         "The patch server's release list is not signed by the publisher.");

  // Signed: from here on the manifest's content is the publisher's.
  const Json doc = parse_manifest_document(std::string(manifest_body));
  const Freshness f = read_freshness(doc);
  // Before the serial: a next list, signed above the live one, would pass that check.
  check_list_role(doc, role, now);
  // With 7 kept, serial 6 is refused, 8 passes, and 7 itself passes here but must still match the
  // kept digest below.
  if (f.serial < kept)
    throw ReleaseRefused(ReleaseRefused::Reason::Rollback,
                         "The patch server offered an older release list (serial " + std::to_string(f.serial) +
                         ", this computer has seen " + std::to_string(kept) + ").");
  // Two lists signed under one serial: whichever was taken first stands, or the other could
  // be handed back to undo it.
  if (f.serial == kept && !kept_digest.empty() && list_digest(manifest_body) != kept_digest)
    throw ReleaseRefused(ReleaseRefused::Reason::Rollback,
                         "The patch server offered another release list under serial " + std::to_string(f.serial) +
                             ", which this computer has seen with other content.");
  // The expiry second itself still counts as valid: with 12:00:00, a clock at 12:00:00.9 passes
  // and 12:00:01 is refused.
  if (std::chrono::floor<std::chrono::seconds>(now) > f.expires)
    throw ReleaseRefused(ReleaseRefused::Reason::Expired,
                         "The patch server's release list expired on " + describe_utc_time(f.expires) + ".");
  return f.serial;
}

namespace {

// The list at one server base, checked.
// `last`: no base after it to ask, so a refused connection is retried as any other failure.
std::string fetch_checked_at(const ManifestSource& source, const std::string& server_base,
                             std::chrono::system_clock::time_point now, bool keep_serial, std::stop_token stop,
                             bool last = true) {
  const std::string url = manifest_url(server_base);
  FetchOptions fetch;
  fetch.timeout_s = source.timeout;
  fetch.trust = source.trust;
  fetch.retry = source.retry;
  fetch.on_retry = source.on_retry;
  fetch.refused_moves_on = !last;
  fetch.multi = source.multi;
  // At most two passes: `again` is true on the first, and the `continue` below makes it false.
  // Manifest and signature are both fetched anew, since either could be the stale one.
  for (bool again = true;; again = false) {
    std::string body = fetch_url(url, fetch, stop);
    if (source.keys.empty()) return body;

    const std::optional<std::string> signature = fetch_signature(url + SIGNATURE_SUFFIX, fetch, stop);
    // A missing record is a mistake in the calling code, not in the server's answer; as a
    // logic_error it also ends the mirror loop in fetch_release_list.
    if (!source.record) throw std::logic_error("A signed release list needs a record of the serial kept");
    const std::uint64_t kept = source.record->kept_serial();
    // A serial of 0 means that nothing was accepted yet, so no digest is asked for.
    const std::string kept_digest = kept ? source.record->kept_list_digest() : std::string();
    std::uint64_t serial = 0;
    try {
      // The result can be dereferenced because check_release returns none only for an empty key
      // list, and that case has returned above.
      serial = *check_release(body, signature, source.keys, kept, now, kept_digest, source.role);
    } catch (const ReleaseRefused& e) {
      // A publisher uploads the two one after the other, and a cache may hold one longer
      // than the other: a moment later they usually agree.
      if (!again || e.reason() != ReleaseRefused::Reason::NotSigned) throw;
      wait_unless_stopped(source.refetch_wait, stop);
      continue;
    }
    // Reached only after every check has passed, so a refused list can't raise the kept serial and
    // lock out good ones.
    if (keep_serial && serial > kept) source.record->keep_serial(serial);
    // Also fills in a digest missing under an unchanged serial: with 42 kept and list 42 accepted,
    // the serial isn't rewritten, but its digest is stored if none was known.
    if (keep_serial && (serial > kept || kept_digest.empty())) source.record->keep_list_digest(serial, list_digest(body));
    return body;
  }
}

}  // namespace

// Asks the bases one at a time and returns the first list accepted. Refusals and network failures
// alike lead on to the next base; a stop or a programming error ends the search.
AcceptedList fetch_release_list(const ManifestSource& source, std::chrono::system_clock::time_point now,
                                bool keep_serial, std::stop_token stop, const MirrorNotice& on_mirror) {
  std::vector<std::string> bases = split_server_bases(source.server_base);
  // With a single base there is nothing to fall back on, so its failure goes straight to the
  // caller. When splitting leaves no base, the text is used as it was given.
  if (bases.size() <= 1) {
    const std::string base = bases.empty() ? source.server_base : bases.front();
    return {fetch_checked_at(source, base, now, keep_serial, stop), 0, base};
  }
  std::exception_ptr primary_failure;
  std::string why;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    if (i > 0 && on_mirror) on_mirror(i, bases[i], why);
    try {
      std::string body = fetch_checked_at(source, bases[i], now, keep_serial, stop, i + 1 == bases.size());
      // An unsigned list is checked for nothing else; one that isn't even a manifest is no
      // reason to stop at this base either.
      if (source.keys.empty()) parse_manifest_document(body);
      return {std::move(body), i, bases[i]};
    } catch (const Stopped&) {
      // A stop must not be taken for a failed base, or the run would go on asking mirrors after
      // being told to end.
      throw;
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception& e) {
      // Only the first failure is kept for the end, while `why` is overwritten each time, so that
      // the next mirror notice tells of the base just before it.
      if (!primary_failure) primary_failure = std::current_exception();
      why = e.what();
    }
  }
  // Never null here: at least two bases were tried, and each pass that neither returned nor threw
  // has gone through the handler that sets it.
  std::rethrow_exception(primary_failure);
}

std::string fetch_checked_manifest(const ManifestSource& source, std::chrono::system_clock::time_point now,
                                   bool keep_serial, std::stop_token stop) {
  return fetch_release_list(source, now, keep_serial, stop).body;
}

}  // namespace gf
