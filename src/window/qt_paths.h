#pragma once
#include <QString>

#include <filesystem>

namespace gf {

// The one crossing between QString and std::filesystem::path. Windows goes through
// UTF-16 (a narrow string there is read in the ANSI code page), elsewhere through UTF-8.
QString to_qstring(const std::filesystem::path& path);
std::filesystem::path to_path(const QString& text);

}  // namespace gf
