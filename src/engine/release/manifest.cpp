/*
 * Turns the text of a release list into a Manifest, and splits the configured server list into
 * base URLs. Both readers go through parse_manifest_document, which refuses bad encoding,
 * excessive nesting or size and bad syntax before a key is looked at. Entries keep their raw JSON
 * and check a key only when its accessor is called, so a broken entry doesn't fail read_manifest
 * but throws later, at its first use. The optional chunk index is the exception: a bad one reads
 * as absent.
 */
#include "engine/release/manifest.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "engine/net/http.h"
#include "engine/base/json_limits.h"

namespace gf {

namespace {

using Json = nlohmann::ordered_json;

// Offset of the first byte that breaks strict UTF-8 (overlong forms, surrogates, code
// points above U+10FFFF and cut-off sequences included), or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes and F5 upwards
    // lies past the last code point, so all of them end in the else branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    // Must come before the second byte is read, or a sequence cut off at the end would read past
    // the text.
    if (s.size() - i < len) return i;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    // ED A0 80 would encode the surrogate U+D800; its second byte is above 0x9F, so it stops here.
    if (second < lo || second > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return i;
    }
    i += len;
  }
  return std::nullopt;
}

std::string trim_blanks(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // A non-blank character exists at this point, so find_last_not_of can't fail.
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// For descriptions: which entry a key problem belongs to, when it says.
std::string entry_suffix(const Json& v) {
  // Checks the types itself instead of calling path(), which could throw while another error's
  // message is being built.
  if (v.is_object()) {
    const auto it = v.find("path");
    if (it != v.end() && it->is_string()) return " (" + it->get<std::string>() + ")";
  }
  return {};
}

// The result refers into `v` and is valid only as long as `v` is neither changed nor destroyed.
const Json& entry_key(const Json& v, const char* key) {
  if (v.is_object()) {
    const auto it = v.find(key);
    if (it != v.end()) return *it;
  }
  throw std::runtime_error(std::string("manifest entry has no \"") + key + "\"" + entry_suffix(v));
}

std::string entry_string(const Json& v, const char* key) {
  const Json& x = entry_key(v, key);
  if (!x.is_string())
    throw std::runtime_error(std::string("manifest entry \"") + key + "\" is not text" + entry_suffix(v));
  return x.get<std::string>();
}

}  // namespace

std::string ManifestEntry::path() const { return entry_string(value_, "path"); }

std::string ManifestEntry::sha256() const { return entry_string(value_, "sha256"); }

std::uint64_t ManifestEntry::size() const {
  const Json& x = entry_key(value_, "size");
  // The JSON reader stores non-negative integers as unsigned, negative ones as signed, and
  // integers too large for 64 bits as floating point. So 1e3 is accepted as 1000, while
  // 18446744073709551616 arrives as a double and fails the upper bound, which also keeps the cast
  // defined.
  if (x.is_number_unsigned()) return x.get<std::uint64_t>();
  if (x.is_number_integer()) {
    const auto n = x.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  } else if (x.is_number_float()) {
    // 12.0 is a whole number; 12.5, negatives and values past 2^64 are not.
    const double d = x.get<double>();
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  throw std::runtime_error("manifest entry \"size\" is not a whole number of bytes" + entry_suffix(value_));
}

std::optional<ChunkIndexRef> ManifestEntry::chunk_index() const {
  if (!value_.is_object()) return std::nullopt;
  const auto it = value_.find("chunkIndex");
  if (it == value_.end() || !it->is_object()) return std::nullopt;
  const auto path = it->find("path");
  const auto size = it->find("size");
  const auto sha = it->find("sha256");
  // Stricter than size(): 12.0 is refused here, since only integer values pass. The sign is tested
  // before the conversion to unsigned, which would turn -1 into a huge size.
  if (path == it->end() || !path->is_string() || size == it->end() || !size->is_number_integer() ||
      (!size->is_number_unsigned() && size->get<std::int64_t>() < 0) || sha == it->end() || !sha->is_string())
    return std::nullopt;
  ChunkIndexRef ref{path->get<std::string>(), size->get<std::uint64_t>(), sha->get<std::string>()};
  // Plain names only, nothing that could climb out of the folder or change the URL.
  if (ref.path.empty() || ref.path.size() > 512 || ref.path.front() == '/' || ref.path.back() == '/') return std::nullopt;
  std::string_view rest = ref.path;
  // A trailing slash leaves `rest` empty and ends the loop unnoticed, which is why the last
  // character is tested above. A doubled slash is caught here as an empty part.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    // This also shuts out "%", "?", "#", ":" and the backslash, so an escaped "..", a query or a
    // drive can't get through.
    for (const char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-'))
        return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (ref.sha256.size() != 64) return std::nullopt;
  for (char& c : ref.sha256) {
    // Folding to lower case comes before the test, so "AB" is accepted and kept as "ab", and
    // digests can be compared as plain text.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return ref;
}

Json parse_manifest_document(const std::string& body) {
  if (const auto bad = first_invalid_utf8(body))
    throw std::runtime_error("manifest is not valid UTF-8 (byte " + std::to_string(*bad) + ")");
  // The JSON reader would skip a byte-order mark by itself; the manifest must not have one.
  if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0)
    throw std::runtime_error("manifest is not valid JSON: it begins with a byte-order mark");
  // Runs on the raw text before the tree is built, so an oversized document is refused before it
  // costs the memory or recursion of a full parse.
  if (const auto why = json_beyond_limits(body, MAX_JSON_DEPTH, MAX_MANIFEST_VALUES))
    throw std::runtime_error("manifest refused: it " + *why);
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    // A syntax error, or a number past the range of a double ("out_of_range"), which the
    // reader raises as another kind of exception.
    throw std::runtime_error(std::string("manifest is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw std::runtime_error("manifest is not a JSON object");
  return doc;
}

Manifest read_manifest(const std::string& body, const std::string& server_base) {
  Json doc = parse_manifest_document(body);
  Manifest m;

  // A missing "files" gives an empty list, but one that is present with another type is an error.
  if (const auto it = doc.find("files"); it != doc.end()) {
    if (it->is_null()) throw std::runtime_error("manifest \"files\" is null");
    if (!it->is_array()) throw std::runtime_error("manifest \"files\" is not a list");
    m.files.reserve(it->size());
    // Moved, not copied: a manifest of a million entries would otherwise be held twice.
    for (auto& e : *it) m.files.emplace_back(std::move(e));
  }

  // The pieces are joined as they are, with no slash added: `server_base` must end in "/" for
  // "client/" to become a folder below it.
  if (const auto it = doc.find("baseUrl"); it == doc.end()) {
    m.base_url = server_base + "client/";
  } else if (it->is_string()) {
    m.base_url = server_base + it->get<std::string>();
  } else {
    throw std::runtime_error("manifest \"baseUrl\" is not text");
  }

  if (const auto it = doc.find("gameVersion"); it != doc.end()) m.game_version = *it;
  m.server_base = server_base;
  return m;
}

VersionLabel read_game_version(const std::string& body) {
  // The whole body is still parsed, so a syntax error anywhere throws; a list without the key
  // gives none.
  const Json doc = parse_manifest_document(body);
  if (const auto it = doc.find("gameVersion"); it != doc.end()) return *it;
  return std::nullopt;
}

namespace {

// Keeps the order and any duplicates: "a; ;b;a" gives a, b, a.
std::vector<std::string> all_server_bases(const std::string& list) {
  std::vector<std::string> bases;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = list.find(';', from);
    const std::string one = trim_blanks(list.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (!one.empty()) bases.push_back(one);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return bases;
}

}  // namespace

std::vector<std::string> split_server_bases(const std::string& list) {
  std::vector<std::string> bases = all_server_bases(list);
  // The extra one is the primary, so at most 17 bases remain.
  if (bases.size() > MAX_MIRRORS + 1) bases.resize(MAX_MIRRORS + 1);
  return bases;
}

std::size_t ignored_mirrors(const std::string& list) {
  const std::size_t all = all_server_bases(list).size();
  // The comparison guards the unsigned subtraction against wrapping: 20 bases give 3 ignored, 5
  // give 0.
  return all > MAX_MIRRORS + 1 ? all - (MAX_MIRRORS + 1) : 0;
}

std::string manifest_url(const std::string& server_base) { return server_base + "manifest.json"; }

}  // namespace gf
