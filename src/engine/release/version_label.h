#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gf {

// A client version as the manifest gives it ("gameVersion"): any JSON value, or none.
using VersionLabel = std::optional<nlohmann::ordered_json>;

// Not none and not JSON null.
bool label_present(const VersionLabel& label);

// Present and not "empty": not false, 0, "", [] or {}.
bool label_known(const VersionLabel& label);

// Equal as values: strings by characters, numbers by value (1 == 1.0), a string never
// equals a number. None equals only none.
bool labels_equal(const VersionLabel& a, const VersionLabel& b);

// The most characters label_text shows; a version is a few of them, and a server's label of
// megabytes would otherwise fill a window, a console and the support log.
inline constexpr std::size_t MAX_LABEL_CHARS = 64;

// Display text: a string unchanged, an integer as its digits, any other number as the
// shortest text that reads back to the same value (a whole value keeps ".0"), anything
// else as compact JSON. None gives "". Longer than MAX_LABEL_CHARS characters, it is cut
// (never inside a UTF-8 sequence) and ends in "…", MAX_LABEL_CHARS in all. Only the text
// shown is cut: the label itself is kept and compared whole.
std::string label_text(const VersionLabel& label);

}  // namespace gf
