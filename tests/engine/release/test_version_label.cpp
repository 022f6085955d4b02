/*
 * Pins down how version labels are compared, tested for presence and shown as text. A label is an
 * optional JSON value, so a missing one and a JSON null are two things: they compare unequal, yet
 * neither counts as present. Each test runs a table of labels, parsed from JSON text by L() or
 * built directly.
 */
#include <gtest/gtest.h>

#include "engine/release/version_label.h"

namespace {

using gf::VersionLabel;
using json = nlohmann::ordered_json;

// Takes JSON text, so a string label needs quotes inside the literal: L("\"1\"") is the text 1,
// L("1") the number.
VersionLabel L(const char* json_text) { return json::parse(json_text); }
const VersionLabel NONE = std::nullopt;

TEST(VersionLabel, EqualityAsValues) {
  struct Case {
    VersionLabel a, b;
    bool equal;
  };
  // The order of an object's members doesn't matter, and numbers inside lists and objects go by
  // value too. 18446744073709551615 is 2^64 - 1, which has the same 64 bits as -1, so the two must
  // not be compared as raw bits.
  const std::vector<Case> cases = {
      {L("\"1\""), L("1"), false},          // a string never equals a number
      {L("1"), L("1.0"), true},             // numbers by value
      {L("2.0"), L("2"), true},
      {L("-3"), L("-3.0"), true},
      {L("\"\""), L("\"\""), true},
      {L("\"1.4.2\""), L("\"1.4.2\""), true},
      {L("\"1.4.2\""), L("\"1.4.3\""), false},
      {NONE, NONE, true},
      {NONE, L("\"1.0\""), false},
      {L("\"1.0\""), NONE, false},
      {NONE, L("null"), false},
      {L("null"), L("null"), true},
      {L("true"), L("1"), false},
      {L("false"), L("0"), false},
      // 2^53 + 1 is no double: the integer must not be rounded to compare.
      {L("9007199254740993"), L("9007199254740992.0"), false},
      {L("18446744073709551615"), L("-1"), false},
      {L("18446744073709551615"), L("18446744073709551615"), true},
      {L("[1, \"a\"]"), L("[1.0, \"a\"]"), true},
      {L("{\"a\": 1, \"b\": 2}"), L("{\"b\": 2, \"a\": 1.0}"), true},
      {L("{\"a\": 1}"), L("{\"a\": \"1\"}"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gf::labels_equal(c.a, c.b), c.equal)
        << (c.a ? c.a->dump() : "none") << " vs " << (c.b ? c.b->dump() : "none");
}

TEST(VersionLabel, PresentAndKnown) {
  struct Case {
    VersionLabel label;
    bool present, known;
  };
  // Known asks for more than presence: zero, false and empty text, lists and objects are present
  // but not known. [0] is known since the list isn't empty, whatever it holds.
  const std::vector<Case> cases = {
      {L("false"), true, false}, {L("0"), true, false},     {L("0.0"), true, false},
      {L("\"\""), true, false},  {L("[]"), true, false},    {L("{}"), true, false},
      {L("null"), false, false}, {NONE, false, false},      {L("\"x\""), true, true},
      {L("1"), true, true},      {L("true"), true, true},   {L("0.5"), true, true},
      {L("[0]"), true, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.label ? c.label->dump() : "none";
    EXPECT_EQ(gf::label_present(c.label), c.present) << name;
    EXPECT_EQ(gf::label_known(c.label), c.known) << name;
  }
}

TEST(VersionLabel, DisplayText) {
  struct Case {
    VersionLabel label;
    std::string text;
  };
  const std::vector<Case> cases = {
      {L("\"1.4.2\""), "1.4.2"},
      {L("\"caf\\u00e9\""), "caf\xC3\xA9"},
      {L("2.0"), "2.0"},
      {L("1.10"), "1.1"},
      {L("7"), "7"},
      {L("-12"), "-12"},
      {L("18446744073709551615"), "18446744073709551615"},
      {VersionLabel(json(0.1 + 0.2)), "0.30000000000000004"},
      {L("1e15"), "1000000000000000.0"},
      {L("1e16"), "1e+16"},
      {L("1e21"), "1e+21"},
      {L("0.0001"), "0.0001"},
      {L("0.00001"), "1e-05"},
      {L("-0.0"), "-0.0"},
      {L("true"), "true"},
      {L("[1,\"a\"]"), "[1,\"a\"]"},
      {NONE, ""},
      // Cut to 64 characters in all, never inside a character.
      {VersionLabel(json(std::string(64, 'v'))), std::string(64, 'v')},
      {VersionLabel(json(std::string(65, 'v'))), std::string(63, 'v') + "\u2026"},
      {VersionLabel(json(std::string(50 * 1024 * 1024, 'v'))), std::string(63, 'v') + "\u2026"},
      {VersionLabel(json(std::string(62, 'v') + "\u00e9\u00e9\u00e9")), std::string(62, 'v') + "\u00e9\u2026"},
      {VersionLabel(json(json::array({std::string(100, 'a')}))), "[\"" + std::string(61, 'a') + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(gf::label_text(c.label), c.text);
}

}  // namespace
