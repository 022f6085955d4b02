#pragma once
#include <string>
#include <string_view>

namespace gf {

// `text` as a console or a log may show it: control characters (C0, DEL, the C1 range
// U+0080 to U+009F) and bytes that aren't UTF-8 are written out as "\x1b", one per byte, so
// text from a server can't move the cursor, retitle the window, clear the screen or forge a
// line of a log. With `keep_lines` a line feed stays a line feed.
std::string visible_text(std::string_view text, bool keep_lines = false);

}  // namespace gf
