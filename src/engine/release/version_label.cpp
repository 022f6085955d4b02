/*
 * Compares version labels, which are any JSON value or none, and turns them into display text.
 * Equality runs through values_equal, which recurses into arrays and objects and hands pairs of
 * numbers to numbers_equal, so how a number is stored doesn't matter. Display text takes
 * float_text for floating-point values and shortened for the rest. No state is shared between
 * calls.
 */
#include "engine/release/version_label.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace gf {

namespace {

using json = nlohmann::ordered_json;

// An integer and a double are equal only when the double is exactly that whole number;
// converting the integer to double instead would call 2^53 + 1 equal to 2^53.
bool int_equals_double(std::int64_t i, double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // Must come before the cast, which is undefined for a double out of range. The upper bound is
  // 2^63 itself, excluded, because the largest int64 has no exact double; -2^63 has one and is let
  // through.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

bool uint_equals_double(std::uint64_t u, double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (d < 0.0 || d >= 18446744073709551616.0) return false;
  return static_cast<std::uint64_t>(d) == u;
}

bool numbers_equal(const json& a, const json& b) {
  using vt = json::value_t;
  const vt ta = a.type(), tb = b.type();
  if (ta == vt::number_float && tb == vt::number_float)
    return a.get<double>() == b.get<double>();
  if (ta == vt::number_float || tb == vt::number_float) {
    const json& f = ta == vt::number_float ? a : b;
    const json& i = ta == vt::number_float ? b : a;
    const double d = f.get<double>();
    // The getter follows the stored kind: an unsigned value above 2^63 - 1 read as int64 would
    // turn negative.
    return i.is_number_unsigned() ? uint_equals_double(i.get<std::uint64_t>(), d)
                                  : int_equals_double(i.get<std::int64_t>(), d);
  }
  // Both integral, possibly one signed and one unsigned.
  if (ta == vt::number_unsigned && tb == vt::number_unsigned)
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (ta == vt::number_integer && tb == vt::number_integer)
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  const json& s = ta == vt::number_integer ? a : b;
  const json& u = ta == vt::number_integer ? b : a;
  const std::int64_t sv = s.get<std::int64_t>();
  // The sign is tested first, since -1 cast to unsigned is 2^64 - 1 and would equal that number.
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

// Value equality, recursively: numbers by value, objects regardless of key order.
bool values_equal(const json& a, const json& b) {
  // Ahead of the type test, because 1 and 1.0 have different JSON types and would be told apart
  // there.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!values_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // Keys are unique within an object, so with equal sizes, finding each key of `a` in `b` leaves
    // none over. The == of ordered_json would compare members in order.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !values_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Shortest text that reads back to `d`: plain digits for decimal exponents -4..15 (a
// whole value keeps ".0"), otherwise d.ddde+XX.
std::string float_text(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "nan" : (d < 0 ? "-inf" : "inf");
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to `d`; 1234.5 gives
  // "1.2345e+03", split below into digits "12345" and exponent 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int n = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    // 1500.0 has digits "15" and point 4, so two zeros are added: "1500.0". 0.00012 has digits
    // "12" and point -3: "0.00012". 1234.5 has point 4 within five digits: "1234.5".
    const int point = exp + 1;  // digits before the decimal point
    if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  const std::string mag = std::to_string(exp < 0 ? -exp : exp);
  // The exponent has at least two digits: 1.5e-7 becomes "1.5e-07".
  if (mag.size() < 2) out += '0';
  out += mag;
  return out;
}

// False for UTF-8 continuation bytes (10xxxxxx), so counting the true results counts characters.
bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// `text` cut to MAX_LABEL_CHARS characters, the last of them "…", when it is longer.
std::string shortened(std::string_view text) {
  std::size_t chars = 0, cut = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!starts_character(text[i])) continue;
    // Remembers where the 64th character starts. Only a 65th triggers the cut, leaving 63
    // characters and the ellipsis; a text of exactly 64 is returned whole.
    if (chars == MAX_LABEL_CHARS - 1) cut = i;
    if (++chars > MAX_LABEL_CHARS) return std::string(text.substr(0, cut)) + "\u2026";
  }
  return std::string(text);
}

}  // namespace

bool label_present(const VersionLabel& label) { return label.has_value() && !label->is_null(); }

bool label_known(const VersionLabel& label) {
  if (!label_present(label)) return false;
  const json& v = *label;
  switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    // Null never gets here, as label_present has already turned it away.
    default: return true;
  }
}

// None equals only none; JSON null equals JSON null.
bool labels_equal(const VersionLabel& a, const VersionLabel& b) {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  return values_equal(*a, *b);
}

std::string label_text(const VersionLabel& label) {
  if (!label.has_value()) return "";
  const json& v = *label;
  if (v.is_string()) return shortened(v.get_ref<const std::string&>());
  // Needs no shortening: at most 17 significant digits with sign, zeros and exponent stay well
  // below MAX_LABEL_CHARS.
  if (v.is_number_float()) return float_text(v.get<double>());
  // With the default error handler, dump throws on invalid UTF-8 inside a nested string; `replace`
  // substitutes the bad bytes instead.
  return shortened(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace gf
