#pragma once
// Links as a player's system makes them, for the tests that prove the patcher never writes
// or deletes through one. On Windows a folder link is a junction (any user may make one);
// a file link is a symbolic link, which takes developer mode or an administrator.
#include <filesystem>

namespace gf::test {

// A link at `link` to the folder `target` (absolute or relative to the link's folder); the
// link's parent folders are created. False when this system won't let the test make one.
// Under Wine, which can't store junctions, the link is made as a host symbolic link: Wine
// presents one to a folder as a reparse point, which is what the patcher looks for.
bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link);

// A symbolic link at `link` to the file `target`. False where the system won't make one,
// and always under Wine, which shows a host link to a file as a plain file: a test there
// would prove nothing about Windows.
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Whether a link the tests made can be removed by itself. Not under Wine, which refuses to
// remove a host link it shows as a junction.
bool links_are_removable();

// A link of any kind at `p` (a junction or other reparse point on Windows), not followed.
bool is_link(const std::filesystem::path& p);

}  // namespace gf::test
