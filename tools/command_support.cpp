/*
 * Parses the command line into Args and supplies the small file and manifest checks the commands
 * share. The parser only sorts text into fields, gating each option by command; ranges and
 * combinations of values are left to its callers. The file helpers turn failures into exceptions
 * that name the path, while patcher_version_problem returns its finding as text.
 */
#include "command_support.h"

#include <fstream>
#include <iterator>

#include "engine/base/utf8_path.h"
#include "engine/release/release_signature.h"

namespace fs = std::filesystem;

namespace gf::tool {

Args parse_args(const std::vector<std::string>& argv, const std::string& command) {
  // publish takes build's options (the output aside) and sign's keys.
  const bool build = command == "build" || command == "publish";
  Args a;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    // Splits at the first "=" only, so "--key=a=b" is the option --key with the value "a=b". Short
    // options are not split.
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inline_value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    // Without an inline value this takes the next argument and moves i past it, even if it begins
    // with a dash. Call it once per option.
    auto value = [&](const std::string& name) {
      if (inline_value) return *inline_value;
      if (i + 1 >= argv.size()) throw UsageError(name + " needs a value");
      return argv[++i];
    };
    if (build && arg == "--game-version") {
      a.game_version = value(arg);
    } else if (build && arg == "--patcher-version") {
      a.patcher_version = value(arg);
    } else if (command == "build" && arg == "--base-url") {
      a.base_url = value(arg);
    } else if ((command == "build" || command == "keygen") && (arg == "-o" || arg == "--output")) {
      a.output = value(arg);
    } else if (build && arg == "--allow-protected" && !inline_value) {
      // A flag given a value, as in "--allow-protected=no", fails its condition and ends up as an
      // unknown option instead of being switched on.
      a.allow_protected = true;
    } else if (build && arg == "--allow-lower-serial" && !inline_value) {
      a.allow_lower_serial = true;
    } else if (build && arg == "--serial") {
      a.serial = value(arg);
    } else if (build && arg == "--expires-in") {
      a.expires_in = value(arg);
    } else if (build && arg == "--chunk-index-min") {
      a.index_min = value(arg);
    } else if (build && arg == "--no-chunk-index" && !inline_value) {
      a.no_index = true;
    } else if (command == "sign" && arg == "--key") {
      a.key = value(arg);
    } else if (command == "publish" && arg == "--key") {
      // Collects every key; the other options that take a value keep only the last one given.
      a.keys.push_back(value(arg));
    } else if (command == "publish" && arg == "--next" && !inline_value) {
      a.next = true;
    } else if (command == "publish" && arg == "--live-at") {
      a.live_at = value(arg);
    } else if (command == "sign" && arg == "--append" && !inline_value) {
      a.append = true;
    } else if (command == "verify" && arg == "--public-key") {
      a.public_key = value(arg);
    } else if (arg == "--") {
      // Uses up the remaining arguments, so the outer loop ends after this branch.
      for (++i; i < argv.size(); ++i) a.positional.push_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Reports argv[i] because arg has lost any "=value" by now. A lone "-" is too short for this
      // branch and becomes positional.
      throw UsageError("unknown option " + argv[i]);
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

std::string os_reason(const std::error_code& ec) { return ec.message(); }

std::string read_whole(const fs::path& file) {
  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(file) + ": " + os_reason(ec));
  // Checked before opening, because some systems let a folder be opened as a stream and fail only
  // on reading.
  if (fs::is_directory(st))
    throw std::runtime_error("cannot read " + gf::path_to_utf8(file) + ": " +
                             os_reason(std::make_error_code(std::errc::is_a_directory)));
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + gf::path_to_utf8(file));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + gf::path_to_utf8(file));
  return text;
}

// The status follows links, so a link to a folder is accepted.
void require_folder(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec) throw std::runtime_error("cannot read " + gf::path_to_utf8(dir) + ": " + os_reason(ec));
  if (!fs::is_directory(st))
    throw std::runtime_error("cannot read " + gf::path_to_utf8(dir) + ": " +
                             os_reason(std::make_error_code(std::errc::not_a_directory)));
}

bool is_patcher_list(const nlohmann::ordered_json& doc) { return doc.is_object() && doc.contains(PATCHER_VERSION_KEY); }

std::optional<std::string> patcher_version_problem(const nlohmann::ordered_json& doc) {
  if (!is_patcher_list(doc)) return std::nullopt;
  // Having both keys is an error in its own right, whatever their values, since the list's kind
  // would be ambiguous.
  if (doc.contains("gameVersion"))
    return "patcherVersion: the list also has \"gameVersion\"; a list is either the game's or the patcher's";
  const auto& v = doc.at(PATCHER_VERSION_KEY);
  // The type test comes first: get<std::string> throws on a value that isn't text.
  if (!v.is_string() || v.get<std::string>().empty())
    return "patcherVersion: must be non-empty text, the version patchers compare with their own";
  return std::nullopt;
}

fs::path signature_file(const fs::path& manifest) {
  fs::path sig = manifest;
  // Appends to the file name itself, keeping its extension; "/=" would name something inside a
  // folder called like the manifest.
  sig += gf::SIGNATURE_SUFFIX;
  return sig;
}

}  // namespace gf::tool
