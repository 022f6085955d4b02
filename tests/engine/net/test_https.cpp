/*
 * Fetches over TLS from two nginx servers and follows redirects between https and a plain http
 * server. Each case pairs a URL with the trust to use and compares the start of the result with a
 * body or a failure text. The order of the cases matters: a trusted request comes before the
 * untrusted ones and another after them, so trust or refusal kept from an earlier request would
 * show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/net/http.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using gf::test::NginxServer;
using gf::test::Response;
using gf::test::TempDir;
using gf::test::TestServer;

// A failure gets a prefix and a body does not, so one string comparison tells them apart.
std::string outcome(const std::string& url, const gf::TlsTrust& trust) {
  try {
    return gf::fetch_url(url, 5, {}, trust);
  } catch (const gf::NetworkError& e) {
    return std::string("network failure: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other failure: ") + e.what();
  }
}

// nginx over TLS with a certificate made for this run. The cases run on one thread in this
// order, so a trust used once never carries over to the next request.
TEST(Https, CertificateIsCheckedAndTlsNeverFallsBackToPlainHttp) {
  TempDir web, certs, other_certs, named_certs;
  gf::test::write_file(web / "manifest.json", "{\"gameVersion\":\"1\"}");
  const auto tls = gf::test::make_test_certificate(certs.path());
  const auto unrelated = gf::test::make_test_certificate(other_certs.path());
  // This certificate names patch.example, not the host in the server's URL. Its case trusts this
  // very file, so only the name check is left to refuse it.
  const auto wrong_name = gf::test::make_test_certificate(named_certs.path(), "DNS:patch.example");

  TestServer plain;
  plain.route("/manifest.json", Response::ok("plain http body"));
  // The plain server must exist first because its address is written into this configuration; its
  // own redirect to https is added below, once this server has an address.
  NginxServer server(web.path(), tls,
                     "    location = /down.json { return 302 " + plain.base_url() + "manifest.json; }\n"
                     "    location = /along.json { return 302 /manifest.json; }\n");
  NginxServer misnamed(web.path(), wrong_name);
  plain.route("/up.json", Response::redirect(302, server.base_url() + "manifest.json"));

  const gf::TlsTrust trusted{tls.certificate.string()};
  const std::string body = "{\"gameVersion\":\"1\"}";
  struct Case {
    const char* name;
    std::string url;
    gf::TlsTrust trust;
    std::string expect;  // the body, or the start of the failure
  };
  const std::vector<Case> cases = {
      {"trusted certificate", server.base_url() + "manifest.json", trusted, body},
      {"system store does not know it", server.base_url() + "manifest.json", {}, "network failure: "},
      {"CA file of another certificate", server.base_url() + "manifest.json", {unrelated.certificate.string()},
       "network failure: "},
      {"trusted again after both", server.base_url() + "manifest.json", trusted, body},
      {"certificate for another name", misnamed.base_url() + "manifest.json", {wrong_name.certificate.string()},
       "network failure: "},
      {"https redirect within https", server.base_url() + "along.json", trusted, body},
      {"http redirect up to https", plain.base_url() + "up.json", trusted, body},
      {"https redirect down to http", server.base_url() + "down.json", trusted,
       "network failure: Refusing to follow a redirect from https to plain http: " + plain.base_url() +
           "manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = outcome(c.url, c.trust);
    // Only the start is compared, since the rest of a TLS failure's text is not fixed here.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << got;
  }
  // Matching the refusal text is not enough: the count shows that no request went out before the
  // redirect was refused.
  EXPECT_EQ(plain.request_count("/manifest.json"), 0u) << "the plain-http target was never asked";
}

}  // namespace
