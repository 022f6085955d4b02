#pragma once
#include <string>
#include <string_view>

namespace gf {

// A manifest path as it stands in a file's URL: its UTF-8 bytes percent-encoded (uppercase
// hex), except those a URL path holds as they are (letters, digits, "-._~", the sub-delims
// "!$&'()*+,;=", ":", "@") and the "/" between folders. A path that could already stand in
// a URL comes out unchanged, so servers and stored manifests see the same URLs as before;
// "Mushroom 1.png", "a#b.txt", "100%.txt" and "é/ü.pak" name their own files.
std::string url_path(std::string_view manifest_path);

}  // namespace gf
