/*
 * Converts paths to Qt strings and back, with the encoding chosen per platform at compile time.
 */
#include "window/qt_paths.h"

#include <string>

namespace gf {

QString to_qstring(const std::filesystem::path& path) {
#ifdef _WIN32
  return QString::fromStdWString(path.wstring());
#else
  const std::u8string s = path.u8string();
  return QString::fromUtf8(reinterpret_cast<const char*>(s.data()), static_cast<qsizetype>(s.size()));
#endif
}

std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
  return std::filesystem::path(text.toStdWString());
#else
  const QByteArray utf8 = text.toUtf8();
  // A u8string makes path read the bytes as UTF-8, not as the native narrow encoding.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#endif
}

}  // namespace gf
