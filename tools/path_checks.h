#pragma once
// The paths build refuses to list and verify reports as problems: both commands judge a
// path by the same rules.

#include <optional>
#include <string>

namespace gf::tool {

// Why a path can't be requested as it stands: the patcher puts it into the URL unescaped.
std::optional<std::string> url_problem(const std::string& path);

// Why the patcher would never write this path into a game folder.
std::optional<std::string> delivery_problem(const std::string& path);

// A path as one printable line: control characters escaped.
std::string shown(const std::string& path);

}  // namespace gf::tool
