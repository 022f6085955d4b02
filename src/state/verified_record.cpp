/*
 * Keeps the record of a game folder's verified files as text and reads it back only if it is whole
 * and belongs to the same user and folder. Saving gathers the owner's details, writes a header,
 * owner lines and one line per file, then closes with a SHA-256 of all of it. Loading rebuilds the
 * owner from the current system and compares it with the stored lines, so writer and parser must
 * change together. A load that fails in any way yields an empty set, while a failed save can
 * throw.
 */
#include "state/verified_record.h"

#include <charconv>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/base/file_io.h"
#include "engine/base/regular_file.h"
#include "engine/base/utf8_path.h"

#include <openssl/evp.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HEADER = "gfpatcher verified files 1";

// A name as one word: '%', blanks and control characters as %XX.
std::string escaped(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // The cast to unsigned matters here: UTF-8 bytes from 0x80 up would be negative in a signed
    // char and count as control characters. A space becomes "%20", so a name can never add a word
    // or a line to the record.
    if (u <= 0x20 || u == 0x7F || c == '%') {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      out.push_back(word[i]);
      continue;
    }
    unsigned value = 0;
    // Both hex digits must lie inside the word: "%41" passes with 2 < 3, while "%4" is refused.
    if (i + 2 >= word.size()) return std::nullopt;
    const auto [end, error] = std::from_chars(word.data() + i + 1, word.data() + i + 3, value, 16);
    // from_chars stops quietly at the first character that isn't a hex digit, so "%4G" is caught
    // only by the end check.
    if (error != std::errc() || end != word.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

std::string sha256_of(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// The words of one line, split at single spaces.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t from = 0;
  for (;;) {
    const std::size_t space = line.find(' ', from);
    // Two spaces in a row give an empty word instead of being merged, so a badly spaced line fails
    // the parser's word count or number checks.
    words.push_back(line.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from));
    if (space == std::string_view::npos) return words;
    from = space + 1;
  }
}

template <class T>
bool number(std::string_view word, T& out) {
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
  // The whole word must be consumed; otherwise "12x" would pass as 12.
  return error == std::errc() && end == word.data() + word.size() && !word.empty();
}

bool is_digest(std::string_view word) {
  if (word.size() != 64) return false;
  for (const char c : word)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string stamp_words(const FileStamp& s) {
  return std::to_string(s.volume) + " " + std::to_string(s.file_id) + " " + std::to_string(s.file_id_high);
}

VerifiedOwner owner_of(const fs::path& folder) {
  VerifiedOwner owner;
  owner.user = current_user_id();
  owner.folder = path_to_utf8(folder);
  std::error_code ec;
  stamp_path(folder, owner.folder_stamp, ec);
  return owner;
}

// The file's bytes when it is a regular file of ours, not larger than any record; none
// otherwise.
std::optional<std::string> read_record(const fs::path& file) {
#ifndef _WIN32
  // Another user's file in our folder is no record of ours, whatever it says.
  struct stat st {};
  // lstat examines a symbolic link itself, not its target. A file that its group or others may
  // write is refused as well.
  if (::lstat(file.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::nullopt;
#endif
  RegularFileReader in;
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (!in.open(file) || in.size() > MAX_VERIFIED_RECORD_BYTES) return std::nullopt;
  std::string text(static_cast<std::size_t>(in.size()), '\0');
  if (!text.empty() && !in.read_at(0, text.data(), text.size())) return std::nullopt;
  return text;
}

}  // namespace

fs::path verified_record_file(const fs::path& settings_file, const fs::path& folder) {
  // 32 hex digits are 128 bits of the digest, giving file names of one fixed length whatever the
  // folder is called. The full folder name is still compared when the record is parsed.
  return settings_file.parent_path() / "verified" / (sha256_of(path_to_utf8(folder)).substr(0, 32) + ".txt");
}

std::string serialize_verified(const VerifiedOwner& owner, const VerifiedFiles& files) {
  std::string text;
  text.reserve(256 + files.size() * 200);
  text += HEADER;
  text += "\nuser " + escaped(owner.user);
  text += "\nfolder " + escaped(owner.folder);
  text += "\nfolder_id " + stamp_words(owner.folder_stamp);
  const std::size_t count = std::min(files.size(), MAX_VERIFIED_RECORD_FILES);
  text += "\nfiles " + std::to_string(count) + "\n";
  std::size_t written = 0;
  for (const auto& [path, f] : files) {
    // Stops after exactly the number of lines announced above; the parser refuses a record whose
    // count and lines disagree.
    if (written++ == count) break;
    const FileStamp& s = f.stamp;
    text += f.sha256 + ' ' + std::to_string(s.size) + ' ' + std::to_string(s.mtime_ns) + ' ' +
            std::to_string(s.ctime_ns) + ' ' + stamp_words(s) + ' ' + std::to_string(f.at_ns) + ' ' + escaped(path) +
            '\n';
  }
  // The digest is computed before the append, so it covers everything up to and including the
  // previous newline.
  text += "end " + sha256_of(text) + "\n";
  return text;
}

std::optional<VerifiedFiles> parse_verified(const std::string& text, const VerifiedOwner& owner) {
  // The closing line alone takes 69 bytes: "end ", 64 digits and a newline. Anything under 70 has
  // no body.
  if (text.size() > MAX_VERIFIED_RECORD_BYTES || text.size() < 70 || text.back() != '\n') return std::nullopt;
  // The last line vouches for every byte before it.
  const std::size_t end_line = text.rfind('\n', text.size() - 2);
  if (end_line == std::string::npos) return std::nullopt;
  const std::string_view body(text.data(), end_line + 1);
  const std::string_view last(text.data() + end_line + 1, text.size() - end_line - 2);
  if (last != "end " + sha256_of(body)) return std::nullopt;

  std::size_t at = 0;
  const auto next_line = [&](std::string_view& line) {
    if (at >= body.size()) return false;
    // The body ends with a newline, so this search always succeeds while bytes remain.
    const std::size_t nl = body.find('\n', at);
    line = body.substr(at, nl - at);
    at = nl + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != HEADER) return std::nullopt;
  // An empty user is refused even when both sides agree, since two unidentified users would
  // otherwise match.
  if (!next_line(line) || line != "user " + escaped(owner.user) || owner.user.empty()) return std::nullopt;
  if (!next_line(line) || line != "folder " + escaped(owner.folder)) return std::nullopt;
  if (!next_line(line) || line != "folder_id " + stamp_words(owner.folder_stamp)) return std::nullopt;
  std::size_t count = 0;
  if (!next_line(line) || !line.starts_with("files ") || !number(line.substr(6), count) ||
      count > MAX_VERIFIED_RECORD_FILES)
    return std::nullopt;

  VerifiedFiles files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!next_line(line)) return std::nullopt;
    const std::vector<std::string_view> w = words_of(line);
    VerifiedFile f;
    FileStamp& s = f.stamp;
    // Nine words in the writer's order: digest, size, two times, three stamp words, time of the
    // check, escaped path. One bad line discards the whole record.
    if (w.size() != 9 || !is_digest(w[0]) || !number(w[1], s.size) || !number(w[2], s.mtime_ns) ||
        !number(w[3], s.ctime_ns) || !number(w[4], s.volume) || !number(w[5], s.file_id) ||
        !number(w[6], s.file_id_high) || !number(w[7], f.at_ns))
      return std::nullopt;
    std::optional<std::string> path = unescaped(w[8]);
    if (!path || path->empty()) return std::nullopt;
    f.sha256 = std::string(w[0]);
    // If a path appears twice, the later line wins.
    files.insert_or_assign(std::move(*path), std::move(f));
  }
  // Lines left over after the announced count make the record invalid.
  if (at != body.size()) return std::nullopt;
  return files;
}

VerifiedFiles VerifiedRecordFile::load(const fs::path& folder) {
  try {
    const std::optional<std::string> text = read_record(verified_record_file(settings_, folder));
    if (!text) return {};
    return parse_verified(*text, owner_of(folder)).value_or(VerifiedFiles{});
  } catch (...) {
    return {};
  }
}

void VerifiedRecordFile::save(const fs::path& folder, const VerifiedFiles& files) {
  const fs::path file = verified_record_file(settings_, folder);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error("Could not create " + path_to_utf8(file.parent_path()) + ": " + ec.message());
  // The owner is stamped afresh at each save, and the new text replaces the earlier record
  // entirely, so files must hold everything worth keeping.
  replace_file_contents(file, serialize_verified(owner_of(folder), files));
}

}  // namespace gf
