#pragma once
#include <string>
#include <string_view>

#include "engine/release/manifest.h"

namespace gf {

// A manifest path as it stands in a file's URL: its UTF-8 bytes percent-encoded (uppercase
// hex), except those a URL path holds as they are (letters, digits, "-._~", the sub-delims
// "!$&'()*+,;=", ":", "@") and the "/" between folders. A path that could already stand in
// a URL comes out unchanged, so servers and stored manifests see the same URLs as before;
// "Mushroom 1.png", "a#b.txt", "100%.txt" and "é/ü.pak" name their own files.
std::string url_path(std::string_view manifest_path);

// What follows the base URL in a client file's URL: url_path of the entry's path and a
// query naming its content, "?sha256=" and the entry's digest in lowercase hex. A cache
// keyed on the full URL (nginx's and most CDNs' default) then holds one copy per content,
// never the previous release's bytes under a file's new URL; static servers and object
// stores ignore the query. An entry without a well-formed digest gets no query (its file
// can never match anyway), so nothing of the manifest but 64 hex digits reaches the query.
std::string file_url_path(const ManifestEntry& entry);

// `url` without the content query file_url_path put at its end; unchanged when it has none.
// For a server that refuses URLs with a query.
std::string without_content_query(std::string_view url);

// True when `url` ends with a content query.
bool has_content_query(std::string_view url);

}  // namespace gf
