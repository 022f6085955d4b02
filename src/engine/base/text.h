#pragma once
#include <string>
#include <string_view>

namespace gf {

// Text helpers for what the patcher reads from servers, files and settings. ASCII only and
// independent of the C locale: a header name, a digest or a Windows device name compares
// the same on every player's machine.

char ascii_lower(char c);
std::string lower(std::string_view s);

// Equal, or beginning with `prefix`, ignoring ASCII letter case.
bool iequals(std::string_view a, std::string_view b);
bool starts_with_nocase(std::string_view s, std::string_view prefix);

// `s` without spaces, tabs, CRs and LFs at either end.
std::string_view trim(std::string_view s);

// `text` with the user name and password of every URL in it left out
// ("http://user:pw@host/" -> "http://host/"): for every text a player or the log sees.
std::string without_credentials(const std::string& text);

}  // namespace gf
