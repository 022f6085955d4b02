#include "engine/net/http_request.h"

#include <new>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/net/http_head.h"

namespace gf::net {

namespace {

constexpr int MAX_REDIRECTS = 10;

// The address a redirect points to, resolved against the current one; http and https only.
std::string resolve_location(const std::string& current, const std::string& location, long status,
                             const std::string& reason) {
  Url u(curl_url());
  if (!u) throw std::bad_alloc();
  if (curl_url_set(u.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK ||
      // Any scheme is parsed, whether or not this libcurl speaks it, so the check below
      // names what was refused the same way with every build of the library.
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw NetworkError("HTTP " + std::to_string(status) + " " + reason + " points to an unusable address: " +
                       location);
  char* scheme_raw = nullptr;
  char* url_raw = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme_raw, 0);
  CurlString scheme(scheme_raw);
  std::string s = scheme ? scheme.get() : "";
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s != "http" && s != "https")
    throw NetworkError("Refusing to follow a redirect to a non-HTTP address: " + location);
  if (curl_url_get(u.get(), CURLUPART_URL, &url_raw, 0) != CURLUE_OK || !url_raw)
    throw NetworkError("HTTP " + std::to_string(status) + " " + reason + " points to an unusable address: " +
                       location);
  CurlString resolved(url_raw);
  return resolved.get();
}

// True when `url` begins with `scheme` and "://", the scheme in any letter case.
bool has_scheme(const std::string& url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3 || url.compare(scheme.size(), 3, "://") != 0) return false;
  return header_name_is(std::string_view(url).substr(0, scheme.size()), scheme);
}

}  // namespace

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307; }

std::string redirect_target(const Get& g) {
  if (!g.location || g.location->empty())
    throw NetworkError("HTTP " + std::to_string(g.head.status) + " " + g.head.reason + " without a Location (" +
                       without_credentials(g.url) + ")");
  if (g.redirects == MAX_REDIRECTS)
    throw NetworkError("Too many redirects (more than " + std::to_string(MAX_REDIRECTS) + ") starting at " +
                       without_credentials(g.first_url));
  std::string next = resolve_location(g.url, *g.location, g.head.status, g.head.reason);
  // What came over TLS never hands the rest of the way to plain HTTP.
  if (has_scheme(g.url, "https") && has_scheme(next, "http"))
    throw NetworkError("Refusing to follow a redirect from https to plain http: " + without_credentials(next));
  return next;
}

}  // namespace gf::net
