/*
 * Checks when a release list is accepted and with which words it is refused: its signature, its
 * serial against the one this computer has kept, its expiry and its role. Small manifests are
 * built as text and signed with keys generated during the run. The first tests hand such a body
 * straight to check_release with a fixed time. The later ones serve the manifest and its .sig from
 * a local server and go through fetch_signature or fetch_checked_manifest, where a settings file
 * in a temporary folder carries the kept serial from one fetch to the next. Refusals are compared
 * by their full text, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/release/release_signature.h"
#include "signing_key.h"
#include "state/settings_record.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using gf::PublicKey;
using gf::SigningKey;
using gf::test::Response;
using gf::test::TestServer;
using Json = nlohmann::ordered_json;

// Dereferences the result unchecked, so the text must be a valid time such as
// 2027-01-15T00:00:00Z.
std::chrono::system_clock::time_point at(const char* utc) { return *gf::parse_utc_time(utc); }

// Builds a list with one file. A discarded value leaves its key out, while a JSON null is written
// as null, which lets tests tell a missing value from a wrong one. The ordered JSON type keeps
// keys as inserted, so equal arguments give equal bytes; signatures and digests made from a second
// call rely on that.
std::string manifest(const Json& serial, const Json& expires) {
  Json m = Json::object();
  m["gameVersion"] = "1.4.2";
  if (!serial.is_discarded()) m["serial"] = serial;
  if (!expires.is_discarded()) m["expires"] = expires;
  m["files"] = Json::array({Json{{"path", "gh.exe"}, {"size", 3}, {"sha256", std::string(64, 'a')}}});
  return m.dump(2) + "\n";
}

// Puts the CR before the last character, so the line must not be empty and must end in its
// newline.
std::string crlf(std::string line) { return line.insert(line.size() - 1, "\r"); }

// Marks a key to be left out. A discarded value is distinct from null, which is itself one of the
// malformed values tried below.
const Json ABSENT = Json(Json::value_t::discarded);

// Two publisher keys made for this run; the tests never see a committed private key.
struct Keys {
  SigningKey a = SigningKey::generate();
  SigningKey b = SigningKey::generate();
};

// The pair is made on the first call and then shared by the tests of this process, so a signature
// from one call matches the public key taken in another.
const Keys& keys() {
  static const Keys k;
  return k;
}

TEST(ReleaseCheck, Table) {
  const SigningKey& a = keys().a;
  const SigningKey& b = keys().b;
  const std::vector<PublicKey> only_a = {a.public_key()};
  const std::string good = manifest(42, "2027-01-31T12:00:00Z");
  std::string tampered = good;
  // Turns 1.4.2 into 9.4.2. The text keeps its length and stays valid JSON, so the signature alone
  // can give the change away.
  tampered[tampered.find("1.4.2")] = '9';
  const std::string older = manifest(41, "2027-01-31T12:00:00Z");
  const std::string no_serial = manifest(ABSENT, "2027-01-31T12:00:00Z");
  const std::string no_expires = manifest(42, ABSENT);

  const std::string not_signed = "The patch server's release list is not signed by the publisher.";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> sig;
    std::vector<PublicKey> keys;
    // The serial this computer has already seen. 0 holds nothing back, since a list with serial 0
    // is itself refused as malformed.
    std::uint64_t kept;
    std::optional<std::uint64_t> serial;  // accepted with this serial, or...
    std::string refusal;                  // ...refused with this text
    std::string kept_digest = "";         // of the list taken under `kept`, when known
  };
  const std::string other = manifest(42, "2027-02-28T12:00:00Z");  // another list under serial 42
  // The rows also fix the order of the checks. A list with no signature and no serial is refused
  // for the signature, and a different list under serial 42 with 43 kept is called older, not
  // different. A missing .sig and an empty one get different texts. The garbage row gives its
  // length because the string starts with a zero byte, which would otherwise end it. The ed448 row
  // cuts the eight characters of "ed25519 " and puts another kind in front of a good signature.
  const std::vector<Case> cases = {
      {"valid", good, a.signature_line(good), only_a, 0, 42, ""},
      {"one byte of the manifest changed", tampered, a.signature_line(good), only_a, 0, {}, not_signed},
      {"signed by another key", good, b.signature_line(good), only_a, 0, {}, not_signed},
      {"no .sig on the server", good, std::nullopt, only_a, 0, {},
       "The patch server's release list has no signature from the publisher."},
      {"empty .sig", good, "", only_a, 0, {}, not_signed},
      {"garbage .sig", good, std::string("\x00\xff<html>portal</html>\n", 23), only_a, 0, {}, not_signed},
      {"signature not base64", good, "ed25519 !!!!\n", only_a, 0, {}, not_signed},
      {"signature of the wrong length", good, "ed25519 AAAA\n", only_a, 0, {}, not_signed},
      {"second built-in key verifies", good, a.signature_line(good), {b.public_key(), a.public_key()}, 0, 42, ""},
      {"second line verifies", good, b.signature_line(good) + a.signature_line(good), only_a, 0, 42, ""},
      {"unknown kinds and blank lines passed over", good,
       "\nrsa-pss-sha256 AAAA\n  \n" + a.signature_line(good), only_a, 0, 42, ""},
      {"an unknown kind alone", good, "ed448 " + a.signature_line(good).substr(8), only_a, 0, {}, not_signed},
      {"CR LF line ends", good, crlf(b.signature_line(good)) + crlf(a.signature_line(good)), only_a, 0, 42, ""},
      {"another release's signature beside this list", good, a.signature_line(older), only_a, 0, {}, not_signed},
      {"not signed, whatever else is wrong", no_serial, std::nullopt, only_a, 50, {},
       "The patch server's release list has no signature from the publisher."},
      {"serial lower than kept", older, a.signature_line(older), only_a, 42, {},
       "The patch server offered an older release list (serial 41, this computer has seen 42)."},
      {"serial equal to kept", good, a.signature_line(good), only_a, 42, 42, ""},
      {"serial equal to kept, the list taken under it", good, a.signature_line(good), only_a, 42, 42, "",
       gf::list_digest(good)},
      {"serial equal to kept, another list", other, a.signature_line(other), only_a, 42, {},
       "The patch server offered another release list under serial 42, which this computer has seen with other "
       "content.", gf::list_digest(good)},
      {"another list under a lower serial than kept", other, a.signature_line(other), only_a, 43, {},
       "The patch server offered an older release list (serial 42, this computer has seen 43).",
       gf::list_digest(good)},
      {"serial higher than kept", good, a.signature_line(good), only_a, 7, 42, ""},
      {"no serial", no_serial, a.signature_line(no_serial), only_a, 0, {},
       "The patch server's release list has no valid serial number."},
      {"no expires", no_expires, a.signature_line(no_expires), only_a, 0, {},
       "The patch server's release list has no valid expiry date."},
      {"unsigned build: nothing checked", "not even JSON", std::nullopt, {}, 99, std::nullopt, ""},
  };
  // Before both expiry dates used in the table, so expiry decides none of its rows.
  const auto now = at("2027-01-15T00:00:00Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Either branch checks the refusal text: an accepted list needs it empty, and a refused one
      // needs it equal. A list that goes the wrong way therefore fails in both directions.
      const auto got = gf::check_release(c.body, c.sig, c.keys, c.kept, now, c.kept_digest);
      EXPECT_EQ(c.refusal, "") << "accepted";
      EXPECT_EQ(got, c.serial);
    } catch (const gf::ReleaseRefused& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
}

// A list says whether it is the live release's or the next one's; neither passes as the other.
TEST(ReleaseCheck, ARoleTheListDoesNotHaveIsRefused) {
  const SigningKey& a = keys().a;
  const std::vector<PublicKey> k = {a.public_key()};
  // Parses the standard manifest and adds the two keys, so the rest of the list is the same in
  // each case. Signing has to wait until the loop, because the added keys change the bytes.
  const auto with = [](const Json& role, const Json& live_at) {
    Json m = Json::parse(manifest(42, "2027-06-01T00:00:00Z"));
    if (!role.is_discarded()) m["role"] = role;
    if (!live_at.is_discarded()) m["liveAt"] = live_at;
    return m.dump(2) + "\n";
  };
  const std::string not_next = "The patch server's list of the next release is not marked as one.";
  const std::string to_come = "The patch server offered the list of a release to come as the current one.";
  const std::string bad_live_at = "The patch server's release list has no valid \"liveAt\" time.";
  struct Case {
    const char* name;
    gf::ListRole role;
    std::string body;
    std::string refusal;
  };
  using gf::ListRole;
  // As the live list, a missing role or "live" passes and any other role is refused before its day
  // is looked at. The day counts from its exact second: at midnight 00:00:00 passes and 00:00:01
  // is still to come. As the next list, the role must be the text "next"; a day that is missing or
  // past does no harm, but one that can't be read is refused, a bare number included.
  const std::vector<Case> cases = {
      {"a live list as the live one", ListRole::Live, with(ABSENT, ABSENT), ""},
      {"a list saying it is live", ListRole::Live, with("live", ABSENT), ""},
      {"a next list as the live one", ListRole::Live, with("next", ABSENT), to_come},
      {"a next list past its day as the live one", ListRole::Live, with("next", "2027-01-01T00:00:00Z"), to_come},
      {"a live list whose day has come", ListRole::Live, with(ABSENT, "2027-01-15T00:00:00Z"), ""},
      {"a live list before its day", ListRole::Live, with(ABSENT, "2027-01-15T00:00:01Z"),
       "The patch server offered a release list that goes live only on 2027-01-15 00:00:01 UTC."},
      {"a live list with a malformed day", ListRole::Live, with(ABSENT, "soon"), bad_live_at},
      {"another role as the live one", ListRole::Live, with("beta", ABSENT), to_come},
      {"a next list", ListRole::Next, with("next", "2027-01-31T12:00:00Z"), ""},
      {"a next list without a day", ListRole::Next, with("next", ABSENT), ""},
      {"a next list whose day has passed", ListRole::Next, with("next", "2027-01-01T00:00:00Z"), ""},
      {"the live list as the next one", ListRole::Next, with(ABSENT, ABSENT), not_next},
      {"a next list signed before lists had roles", ListRole::Next, with(ABSENT, "2027-01-31T12:00:00Z"), not_next},
      {"a role that is not text", ListRole::Next, with(Json::array({"next"}), ABSENT), not_next},
      {"a next list with a malformed day", ListRole::Next, with("next", 1801396800), bad_live_at},
  };
  const auto now = at("2027-01-15T00:00:00Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The body is signed here, its serial 42 is above the kept 41 and it expires in June, so
      // only the role and the day are left to decide.
      EXPECT_EQ(gf::check_release(c.body, a.signature_line(c.body), k, 41, now, {}, c.role),
                std::optional<std::uint64_t>(42));
      EXPECT_EQ(c.refusal, "") << "accepted";
    } catch (const gf::ReleaseRefused& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
  // An unsigned build checks nothing of a list, its role included.
  EXPECT_EQ(gf::check_release(with("next", ABSENT), std::nullopt, {}, 0, now), std::nullopt);
}

TEST(ReleaseCheck, ExpiryAgainstTheGivenClock) {
  const SigningKey& a = keys().a;
  const std::vector<PublicKey> k = {a.public_key()};
  struct Case {
    const char* expires;
    const char* now;
    std::string refusal;
  };
  // The expiry second itself still counts as valid and the next one does not. The message leaves
  // the seconds out when they are zero, as in 12:00, and writes them otherwise, as in 23:59:30.
  const std::vector<Case> cases = {
      {"2027-01-31T12:00:00Z", "2027-01-31T11:59:59Z", ""},
      {"2027-01-31T12:00:00Z", "2027-01-31T12:00:00Z", ""},
      {"2027-01-31T12:00:00Z", "2027-01-31T12:00:01Z",
       "The patch server's release list expired on 2027-01-31 12:00 UTC."},
      {"2026-12-31T23:59:30Z", "2031-06-01T00:00:00Z",
       "The patch server's release list expired on 2026-12-31 23:59:30 UTC."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expires) + " at " + c.now);
    const std::string body = manifest(5, c.expires);
    try {
      // Serial 5 against a kept 5 with no digest given passes, which leaves the clock as the
      // deciding value.
      EXPECT_EQ(gf::check_release(body, a.signature_line(body), k, 5, at(c.now)), std::optional<std::uint64_t>(5));
      EXPECT_EQ(c.refusal, "");
    } catch (const gf::ReleaseRefused& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
}

TEST(ReleaseCheck, MalformedFreshnessValuesAreRefused) {
  const SigningKey& a = keys().a;
  const std::vector<PublicKey> k = {a.public_key()};
  // Only a positive JSON integer will do. 42.0 is refused although its value is whole, because it
  // is written as a floating-point number, and "42" because it is text.
  const std::vector<Json> serials = {0, -1, 1.5, 42.0, "42", nullptr, Json::array({42}), true};
  for (const Json& serial : serials) {
    SCOPED_TRACE(serial.dump());
    // Signed as it stands and with a good expiry date, so the refusal can come only from the
    // serial.
    const std::string body = manifest(serial, "2027-01-31T12:00:00Z");
    try {
      gf::check_release(body, a.signature_line(body), k, 0, at("2027-01-01T00:00:00Z"));
      // Reached only when nothing was thrown. Without it an accepted list would pass unnoticed, as
      // the comparison sits in the handler.
      ADD_FAILURE() << "accepted";
    } catch (const gf::ReleaseRefused& e) {
      EXPECT_EQ(std::string(e.what()), "The patch server's release list has no valid serial number.");
    }
  }
  // Just one spelling is taken: four-digit year, capital T and Z, whole seconds, no offset and no
  // blanks. 29 February fails because 2027 is not a leap year. The entry 2O27 has a letter O, and
  // +027 has the right width but a sign that a lenient number reader would accept.
  const std::vector<Json> expiries = {"2027-01-31 12:00:00Z", "2027-01-31T12:00:00", "2027-01-31T12:00:00z",
                                      "2027-01-31T12:00:00+00:00", "2027-01-31T12:00:00.000Z", " 2027-01-31T12:00:00Z",
                                      "2027-02-29T12:00:00Z", "2027-13-01T12:00:00Z", "2027-00-10T12:00:00Z",
                                      "2027-01-32T12:00:00Z", "2027-01-31T24:00:00Z", "2027-01-31T12:60:00Z",
                                      "2027-01-31T12:00:60Z", "2O27-01-31T12:00:00Z", "+027-01-31T12:00:00Z",
                                      1801396800, nullptr};
  for (const Json& expires : expiries) {
    SCOPED_TRACE(expires.dump());
    const std::string body = manifest(1, expires);
    try {
      gf::check_release(body, a.signature_line(body), k, 0, at("2027-01-01T00:00:00Z"));
      ADD_FAILURE() << "accepted";
    } catch (const gf::ReleaseRefused& e) {
      EXPECT_EQ(std::string(e.what()), "The patch server's release list has no valid expiry date.");
    }
  }
}

// Reading and writing must be exact inverses. The samples take in a leap day, the epoch itself and
// the last second of a year.
TEST(ReleaseCheck, UtcTimesReadAndWriteBack) {
  for (const char* text : {"2028-02-29T00:00:00Z", "1970-01-01T00:00:00Z", "2027-12-31T23:59:59Z"}) {
    const auto t = gf::parse_utc_time(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(gf::format_utc_time(*t), text);
  }
  // One day and one second: 86400 + 1. The count comes out in whole seconds, so the parser's
  // result is coarser than the system clock's time point and is widened in at().
  EXPECT_EQ(gf::parse_utc_time("1970-01-02T00:00:01Z")->time_since_epoch().count(), 86401);
}

TEST(PublicKeys, ParsedFromTheBuildSetting) {
  const std::string ka = keys().a.public_key_base64();
  const std::string kb = keys().b.public_key_base64();
  // 32 key bytes make 44 base64 characters, the last of them padding.
  EXPECT_EQ(ka.size(), 44u);
  EXPECT_TRUE(gf::parse_public_keys("").empty());
  EXPECT_EQ(gf::parse_public_keys(ka), std::vector<PublicKey>{keys().a.public_key()});
  const std::vector<PublicKey> both = {keys().a.public_key(), keys().b.public_key()};
  EXPECT_EQ(gf::parse_public_keys(ka + ";" + kb), both);
  // Blanks around a key and empty pieces between semicolons are skipped, so a trailing separator
  // does no harm.
  EXPECT_EQ(gf::parse_public_keys(" " + ka + " ;; " + kb + ";"), both);

  std::string non_canonical = ka;
  // 42 characters carry 252 of the 256 key bits, so the character at index 42 holds the last 4 and
  // two spare bits. These are zero in proper base64; B and C each set one, giving a second
  // spelling of the same key that must be refused.
  non_canonical[42] = non_canonical[42] == 'B' ? 'C' : 'B';  // sets one of the unused low bits
  // One bad piece spoils the whole setting, even beside a good key. The run of 64 letters is valid
  // base64 but decodes to 48 bytes, and a comma does not separate keys.
  for (const std::string& bad : {ka.substr(0, 43), ka + "AAAA", std::string(64, 'a'), std::string("AAAA"),
                                 non_canonical, ka + ";" + kb.substr(1), ka + "," + kb}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(gf::parse_public_keys(bad), std::invalid_argument);
  }
}

TEST(FetchSignature, OutcomesTable) {
  struct Case {
    const char* name;
    std::optional<Response> response;  // none: nothing routed, the server answers 404
    std::string outcome;               // the body, "none", "network" or "other"
  };
  auto chunked_big = Response::ok(std::string(gf::MAX_SIGNATURE_BYTES + 1, 'x'));
  // With no length in the head, the cap has to be applied to the bytes as they come in.
  chunked_big.send_content_length = false;
  const std::vector<Case> cases = {
      {"a signature", Response::ok("ed25519 AAAA\n"), "ed25519 AAAA\n"},
      {"exactly the cap", Response::ok(std::string(gf::MAX_SIGNATURE_BYTES, 's')),
       std::string(gf::MAX_SIGNATURE_BYTES, 's')},
      {"404: the server has none", std::nullopt, "none"},
      {"403 is a network failure", Response::status_only(403, "Forbidden"), "network"},
      {"500 is a network failure", Response::status_only(500, "Internal Server Error"), "network"},
      {"one byte over the cap", Response::ok(std::string(gf::MAX_SIGNATURE_BYTES + 1, 'x')), "other"},
      {"endless body without a length", chunked_big, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s;
    if (c.response) s.route("/manifest.json.sig", *c.response);
    std::string got;
    try {
      // A 404 comes back as an empty optional, not as an exception, so a caller can tell a server
      // without a signature from one that failed to answer.
      got = gf::fetch_signature(s.base_url() + "manifest.json.sig", 5).value_or("none");
    } catch (const gf::NetworkError& e) {
      got = "network";
    } catch (const std::runtime_error& e) {
      got = "other";
      // Pins the reason, so that a time-out or a lost connection can't stand in for the size cap.
      EXPECT_NE(std::string(e.what()).find("larger than 64 KiB"), std::string::npos) << e.what();
    }
    EXPECT_EQ(got, c.outcome);
  }
}

// The fetch both readers use: the signature right after the manifest, the kept serial read
// from and raised in the settings file only when asked and only once everything passed.
// The settings entry of the digest kept beside serial N, as the table's manifest(N) gives it.
std::string digest_entry(const char* serial) {
  const std::string body = manifest(std::stoull(serial), "2027-01-31T12:00:00Z");
  return ",\n  \"manifest_serial_sha256\": {\n    \"serial\": " + std::string(serial) + ",\n    \"sha256\": \"" +
         gf::list_digest(body) + "\"\n  }";
}

TEST(FetchCheckedManifest, SignatureFetchAndKeptSerial) {
  const SigningKey& a = keys().a;
  // The entries around the serial belong to other settings. They show that raising the serial
  // leaves the rest of the file as it was.
  const std::string settings_text = "{\n  \"install_dir\": \"C:\\\\G\",\n  \"manifest_serial\": 42,\n  \"x\": 1\n}";
  struct Case {
    const char* name;
    std::uint64_t serial;
    std::optional<Response> signature;  // none: 404
    bool signed_build, keep, settings_exist;
    std::string outcome;   // "ok", "network" or the refusal
    std::string settings;  // the file afterwards ("" when absent)
    std::vector<std::string> requested;
  };
  const std::vector<std::string> both = {"/manifest.json", "/manifest.json.sig"};
  const std::vector<std::string> manifest_only = {"/manifest.json"};
  // The number changes in its old place, before "x", while the digest entry is added at the end.
  const auto raised = [&](const char* serial) {
    return "{\n  \"install_dir\": \"C:\\\\G\",\n  \"manifest_serial\": " + std::string(serial) + ",\n  \"x\": 1" +
           digest_entry(serial) + "\n}";
  };
  const std::optional<Response> sig = Response();  // filled per case with the right line
  // The file changes only when the list is accepted, the build has keys and keeping is asked for.
  // In the equal-serial row the last two characters, a newline and the closing brace, are cut off
  // so the digest entry can go in before them. An unsigned build does not even ask for the .sig.
  const std::vector<Case> cases = {
      {"higher serial kept", 43, sig, true, true, true, "ok", raised("43"), both},
      {"first serial on a fresh computer", 43, sig, true, true, false, "ok",
       "{\n  \"manifest_serial\": 43" + digest_entry("43") + "\n}", both},
      {"start-up check never writes", 43, sig, true, false, true, "ok", settings_text, both},
      // Kept by an earlier version, with no digest: this list's is kept from now on.
      {"equal serial", 42, sig, true, true, true, "ok",
       settings_text.substr(0, settings_text.size() - 2) + digest_entry("42") + "\n}", both},
      {"rollback", 41, sig, true, true, true,
       "The patch server offered an older release list (serial 41, this computer has seen 42).", settings_text, both},
      {"no signature", 43, std::nullopt, true, true, true,
       "The patch server's release list has no signature from the publisher.", settings_text, both},
      {"signature unreachable", 43, Response::status_only(503, "Service Unavailable"), true, true, true, "network",
       settings_text, both},
      {"unsigned build", 43, std::nullopt, false, true, true, "ok", settings_text, manifest_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gf::test::TempDir tmp;
    const auto settings = tmp / "GlenFallowPatcher" / "settings.json";
    // Without this write the folder is missing as well, so keeping the first serial has to create
    // both it and the file.
    if (c.settings_exist) gf::test::write_file(settings, settings_text);
    const std::string body = manifest(c.serial, "2027-01-31T12:00:00Z");
    TestServer s;
    s.route("/manifest.json", Response::ok(body));
    if (c.signature) {
      Response r = *c.signature;
      // The signature can be made only now that the body is known. An answer with another status,
      // such as the 503, goes out unchanged.
      if (r.status == 200) r.body = a.signature_line(body);
      s.route("/manifest.json.sig", r);
    }
    gf::ManifestSource source{s.base_url(), 5, {}, gf::settings_record(settings), {}, {}, {}};
    // The signing key stands second, so the check has to go past a key that doesn't match. An
    // empty key list is what makes a build unsigned.
    if (c.signed_build) source.keys = {keys().b.public_key(), a.public_key()};
    std::string got;
    try {
      got = gf::fetch_checked_manifest(source, at("2027-01-15T00:00:00Z"), c.keep) == body ? "ok" : "wrong body";
    } catch (const gf::NetworkError&) {
      got = "network";
    } catch (const gf::ReleaseRefused& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.outcome);
    // A missing file reads as empty text, so a row can also state that none was created.
    EXPECT_EQ(std::filesystem::exists(settings) ? gf::test::read_text_file(settings) : "", c.settings);
    std::vector<std::string> paths;
    for (const auto& r : s.requests()) paths.push_back(r.path);
    // Compares the order as well as the number: the manifest first, then its signature.
    EXPECT_EQ(paths, c.requested);
  }
}

// One serial names one list: once a computer took a list, another signed under the same
// serial is refused, by the run and the start-up check alike, and the record of the first
// stays as it was.
TEST(FetchCheckedManifest, AnotherListUnderTheKeptSerialIsRefused) {
  const SigningKey& a = keys().a;
  const std::string first = manifest(42, "2027-01-31T12:00:00Z");
  const std::string second = manifest(42, "2027-02-28T12:00:00Z");
  const std::string next = manifest(43, "2027-02-28T12:00:00Z");
  const std::string refused =
      "The patch server offered another release list under serial 42, which this computer has seen with other content.";
  gf::test::TempDir tmp;
  const auto settings = tmp / "GlenFallowPatcher" / "settings.json";
  // Each call starts a new server, while the settings path stays the same, so the file is the only
  // memory between steps.
  const auto fetch = [&](const std::string& body, bool keep) -> std::string {
    TestServer s;
    s.route("/manifest.json", Response::ok(body));
    s.route("/manifest.json.sig", Response::ok(a.signature_line(body)));
    gf::ManifestSource source{s.base_url(), 5, {a.public_key()}, gf::settings_record(settings), {}, {}, {}};
    try {
      return gf::fetch_checked_manifest(source, at("2027-01-15T00:00:00Z"), keep) == body ? "ok" : "wrong body";
    } catch (const gf::ReleaseRefused& e) {
      return std::string(e.what());
    }
  };
  struct Step {
    const char* name;
    // A reference to one of the lists above, which must outlive the steps.
    const std::string& body;
    bool keep;
    std::string outcome;
  };
  // The order matters, as each step meets the record the earlier ones left. Taking the first list
  // again in step four shows that the refused one did not replace it, and after serial 43 the same
  // list counts as older.
  const std::vector<Step> steps = {
      {"the first list under 42", first, true, "ok"},
      {"another under 42", second, true, refused},
      {"another under 42, start-up check", second, false, refused},
      {"the first again", first, true, "ok"},
      {"a higher serial", next, true, "ok"},
      {"the first, now older", first, true,
       "The patch server offered an older release list (serial 42, this computer has seen 43)."},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = std::filesystem::exists(settings) ? gf::test::read_text_file(settings) : "";
    EXPECT_EQ(fetch(step.body, step.keep), step.outcome);
    // A refusal must leave the file byte for byte as it was. It exists by then, because the first
    // step was accepted and wrote it.
    if (step.outcome != "ok") {
      EXPECT_EQ(gf::test::read_text_file(settings), before);
    }
  }
}

// A signature caught apart from its manifest (the publisher mid-upload, a cache holding the
// older one) gets one more fetch of the pair after a short wait; a pair that still doesn't
// verify is refused with the usual text. The signature's fetch is retried as the manifest's.
TEST(FetchCheckedManifest, PairFetchedOnceMoreAndSignatureRetried) {
  const SigningKey& a = keys().a;
  const std::string body = manifest(43, "2027-01-31T12:00:00Z");
  const std::string right = a.signature_line(body);
  // A genuine signature by the right key, but over the list with serial 42, so it fails only
  // because it belongs to other bytes.
  const std::string stale = a.signature_line(manifest(42, "2027-01-31T12:00:00Z"));
  const std::string m = "/manifest.json", sig = "/manifest.json.sig";
  struct Case {
    const char* name;
    std::function<Response(int nth)> signature;  // the nth answer for the .sig
    std::string outcome;
    std::vector<std::string> requested;
    int retries_told = 0;
  };
  // Two kinds of trouble take two paths. A signature that doesn't verify has both files fetched
  // again, once, giving four requests. A 503 or a cut connection repeats the .sig alone, giving
  // three, and is reported as a retry.
  const std::vector<Case> cases = {
      {"stale, then right", [&](int nth) { return Response::ok(nth == 0 ? stale : right); }, "ok",
       {m, sig, m, sig}},
      {"always stale", [&](int) { return Response::ok(stale); },
       "The patch server's release list is not signed by the publisher.", {m, sig, m, sig}},
      {"busy once, then right", [&](int nth) {
         return nth == 0 ? Response::status_only(503, "Service Unavailable") : Response::ok(right);
       }, "ok", {m, sig, sig}, 1},
      {"cut once, then right", [&](int nth) {
         Response r = Response::ok(right);
         if (nth == 0) r.cut_after_body_bytes = 10;
         return r;
       }, "ok", {m, sig, sig}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gf::test::TempDir tmp;
    TestServer s;
    s.route(m, Response::ok(body));
    std::atomic<int> nth{0};
    s.route(sig, [&](const gf::test::Request&) { return c.signature(nth++); });
    int told = 0;
    gf::ManifestSource source{s.base_url(), 5, {a.public_key()}, gf::settings_record(tmp / "settings.json"), {},
                              {}, [&](const gf::RetryNotice&) { ++told; }};
    source.retry.retries = 3;
    source.retry.waits = {std::chrono::milliseconds(10)};
    // No pause before the pair is fetched again, so the test doesn't have to wait for it.
    source.refetch_wait = std::chrono::milliseconds(0);
    std::string got;
    try {
      got = gf::fetch_checked_manifest(source, at("2027-01-15T00:00:00Z"), true) == body ? "ok" : "wrong body";
    } catch (const gf::ReleaseRefused& e) {
      got = e.what();
    } catch (const std::runtime_error& e) {
      // The prefix keeps a transfer failure from matching any expected outcome while still showing
      // its text.
      got = std::string("failure: ") + e.what();
    }
    EXPECT_EQ(got, c.outcome);
    std::vector<std::string> paths;
    for (const auto& r : s.requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, c.requested);
    // Fetching the pair again is not reported as a retry: the stale rows expect 0 here although
    // they make four requests.
    EXPECT_EQ(told, c.retries_told);
  }
}

// The signature has the manifest's slow-drip guard: a trickle fails within the window.
TEST(FetchSignature, SlowDripFailsWithinTheWindow) {
  TestServer s;
  Response r = Response::ok(std::string(8 * 1024, 's'));
  // About 500 bytes a second, so the 8 KiB would take some 16 seconds. That is within the
  // 30-second time-out, which leaves the speed guard as the one thing that can end the fetch
  // early.
  r.drip_bytes = 50;
  r.drip_every_ms = 100;
  s.route("/manifest.json.sig", r);
  gf::FetchOptions options;
  options.timeout_s = 30;
  options.slow_window_s = 1;
  try {
    gf::fetch_signature(s.base_url() + "manifest.json.sig", options);
    ADD_FAILURE() << "a trickle was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("below 1 KiB/s for 1 second"), std::string::npos) << e.what();
  }
}

}  // namespace
