// Two labels (JSON texts separated by a NUL byte): equality is reflexive and symmetric,
// equal strings show the same text, and a number's text reads back as the same number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "engine/base/json_limits.h"
#include "engine/release/version_label.h"

namespace {

// Gives no label for empty, too deeply nested or invalid text. The limits are checked before
// parsing, so the parser never sees input beyond them, and parse errors come back as a discarded
// value instead of an exception.
gf::VersionLabel parse(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (gf::json_beyond_limits(text, gf::MAX_JSON_DEPTH)) return std::nullopt;
  auto v = nlohmann::ordered_json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

void require(bool ok, const char* what, const gf::VersionLabel& a, const gf::VersionLabel& b) {
  if (ok) return;
  std::cerr << what << ": " << (a ? a->dump() : "none") << " / " << (b ? b->dump() : "none") << "\n";
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Only the first NUL separates. Without one, the whole input becomes a and b is absent, so
  // labels are also compared with a missing one.
  const std::size_t cut = input.find('\0');
  const gf::VersionLabel a = parse(input.substr(0, cut));
  const gf::VersionLabel b = parse(cut == std::string::npos ? std::string() : input.substr(cut + 1));

  require(gf::labels_equal(a, a), "not equal to itself", a, a);
  const bool ab = gf::labels_equal(a, b);
  require(ab == gf::labels_equal(b, a), "not symmetric", a, b);
  const std::string ta = gf::label_text(a), tb = gf::label_text(b);
  require(!gf::label_known(a) || gf::label_present(a), "known but not present", a, b);
  // Limited to strings, so other kinds of equal labels may show different texts.
  if (ab && a && b && a->is_string() && b->is_string()) require(ta == tb, "equal strings, other texts", a, b);
  // Infinity and NaN have no JSON number form, so only finite values can make the round trip.
  if (a && a->is_number_float() && std::isfinite(a->get<double>())) {
    const auto back = nlohmann::ordered_json::parse(ta, nullptr, false);
    // Compares as doubles and accepts any number kind: a text of 1 for 1.0 reads back as an
    // integer and still passes.
    require(!back.is_discarded() && back.is_number() && back.get<double>() == a->get<double>(),
            "a number's text reads back as another number", a, b);
  }
  return 0;
}
