// scripts/windows-release refuses to build a patcher without the publisher's keys or without
// the publisher's code-signing certificate, unless asked in so many words, and without the
// patcher's version. Run on a copy of the scripts whose scripts/setup only leaves a mark: the
// refusal must come before setup and the cross build. And a program whose bytes changed after
// signing fails the release's check of its signatures.
#ifndef _WIN32

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/program_dir.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using gf::test::TempDir;
using gf::test::read_file;
using gf::test::write_file;
using testing::HasSubstr;

// The source tree: GF_SOURCE_DIR under ctest, else above the test program in a build folder.
std::optional<fs::path> source_dir() {
  // An empty GF_SOURCE_DIR counts as unset, so the search from the test program still runs.
  if (const char* dir = std::getenv("GF_SOURCE_DIR"); dir && *dir) return fs::path(dir);
  // Climbs one folder at a time. The root is its own parent, which ends the loop there, and an
  // unknown program folder becomes an empty path, for which the loop never starts.
  for (fs::path p = gf::program_dir().value_or(fs::path()); !p.empty() && p != p.parent_path(); p = p.parent_path())
    if (fs::exists(p / "scripts" / "windows-release")) return p;
  // Callers skip their test on this, so running the program away from a source tree is not a
  // failure.
  return std::nullopt;
}

// Makes `s` one literal word for the shell, whatever spaces, quotes or dollar signs it holds.
std::string quoted(const std::string& s) {
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One run of the script. The tables below fill the fields by position, so a new field belongs at
// the end with a default, and a case that sets `env` has to spell out `version` too.
struct Case {
  const char* name;
  std::optional<std::string> keys;  // GF_MANIFEST_KEYS; none: unset
  std::vector<std::string> args;
  bool reaches_setup;
  std::vector<std::string> says;  // on standard error
  std::optional<std::string> version = "1.3";  // GF_PATCHER_VERSION; none: unset
  std::vector<std::string> env = {};            // more NAME=value settings
};

// `program` goes into the shell line unquoted, so pass plain command names only.
bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command` with bash; its exit status, and its standard error in `err`.
int run_bash(const std::string& command, const fs::path& err_file, std::string& err) {
  // The command is quoted once more as the single argument of bash -c, so quoted paths already
  // inside it survive both shells. The redirections belong to the outer shell, and the empty
  // standard input keeps a tool from waiting for an answer.
  const int raw = std::system(("bash -c " + quoted(command) + " </dev/null >/dev/null 2>" + quoted(err_file.string())).c_str());
  // The redirection empties the file at the start of each run, so `err` holds this run's messages
  // only, even when calls share one file.
  err = read_file(err_file);
  // A shell ended by a signal has no exit status; -1 can't be mistaken for a real one, which lies
  // in 0..255.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A throwaway code-signing certificate and key in `dir`: cert.pem and cert.pfx, whose
// password is `password`.
bool make_certificate(const fs::path& dir, const std::string& password) {
  // The password travels in a file, which openssl reads here through file:pass and the signing
  // test later hands over as GF_SIGN_PASSFILE.
  write_file(dir / "pass", password);
  const std::string d = quoted(dir.string());
  // The cd lets every file name be relative to `dir`. The steps are joined with &&, so the first
  // that fails decides the result. With -nodes the key is stored unencrypted, and the pkcs12 step
  // can read it without a passphrase.
  const std::string command =
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2"
      " -subj '/CN=Test Publisher' -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=codeSigning"
      " >/dev/null 2>&1 && openssl pkcs12 -export -inkey key.pem -in cert.pem -out cert.pfx -passout file:pass"
      " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(WindowsRelease, BuildsOnlyWithKeysOrAnExplicitUnsigned) {
  const std::optional<fs::path> src = source_dir();
  if (!src) GTEST_SKIP() << "no source tree (set GF_SOURCE_DIR)";

  TempDir certs;
  // The space in the password shows that it gets through the shell and the script as one value.
  const bool openssl = make_certificate(certs.path(), "s3cret pass");
  if (!openssl) GTEST_SKIP() << "openssl could not make a certificate";
  const std::string pfx = (certs / "cert.pfx").string();
  const std::string no_keys = "no GF_MANIFEST_KEYS: a patcher built without the publisher's public keys installs "
                              "whatever release list anyone between the patch server and a player serves";
  // None of these has a certificate, so the two meant to reach setup also pass --unsigned-code;
  // otherwise the missing certificate would stop them. Keys made of blanks and semicolons alone
  // count as no keys.
  std::vector<Case> cases = {
      {"no keys", std::nullopt, {}, false, {no_keys, "add --unsigned"}},
      {"empty keys", "", {}, false, {no_keys}},
      {"blank keys", " ; ;", {}, false, {no_keys}},
      {"a misspelt --unsigned", std::nullopt, {"--unsigend"}, false, {"unknown option --unsigend"}},
      {"--unsigned beside keys", "8bDFsCCNFkJCuQ1hkVMOC+Y3F8MOub/lH3CulYrtP0Q=", {"--unsigned"}, false,
       {"contradict"}},
      {"keys", "8bDFsCCNFkJCuQ1hkVMOC+Y3F8MOub/lH3CulYrtP0Q=", {"--unsigned-code"}, true, {}},
      {"--unsigned", std::nullopt, {"--unsigned", "--unsigned-code"}, true, {}},
  };
  const std::string key = "8bDFsCCNFkJCuQ1hkVMOC+Y3F8MOub/lH3CulYrtP0Q=";
  const std::string no_version = "no patcher version: give this release's version with --version VERSION";
  // Here the key is always present and the version varies. The last value is GF_PATCHER_VERSION:
  // nullopt leaves the option as the only source, while "1.3" sets both. Equal versions pass, 1.4
  // against 1.3 is refused.
  const std::vector<Case> version_cases = {
      {"no version", key, {}, false, {no_version}, std::nullopt},
      {"blank version", key, {}, false, {no_version}, " "},
      {"--version", key, {"--version", "1.4", "--unsigned-code"}, true, {}, std::nullopt},
      {"--version=", key, {"--version=1.4", "--unsigned-code"}, true, {}, std::nullopt},
      {"--version without a value", key, {"--version"}, false, {"--version needs a value"}, std::nullopt},
      {"--version and the same GF_PATCHER_VERSION", key, {"--version", "1.3", "--unsigned-code"}, true, {}, "1.3"},
      {"--version against GF_PATCHER_VERSION", key, {"--version", "1.4"}, false, {"two patcher versions given"}, "1.3"},
      {"a quote in the version", key, {"--version", "1\"4"}, false, {"must not hold quotes"}, std::nullopt},
  };
  cases.insert(cases.end(), version_cases.begin(), version_cases.end());
  const std::string no_cert = "no GF_SIGN_PFX: unsigned programs make Windows warn every player";
  // Key and version are in order in all of these, so the outcome hangs on the certificate settings
  // alone.
  const std::vector<Case> code_cases = {
      {"no certificate", key, {}, false, {no_cert, "add --unsigned-code"}},
      {"a misspelt --unsigned-code", key, {"--unsigned-cod"}, false, {"unknown option --unsigned-cod"}},
      {"--unsigned-code beside a certificate", key, {"--unsigned-code"}, false, {"contradict"}, "1.3",
       {"GF_SIGN_PFX=" + pfx, "GF_SIGN_PASSWORD=s3cret pass"}},
      {"a certificate that isn't there", key, {}, false, {"GF_SIGN_PFX: " + pfx + ".gone not found"}, "1.3",
       {"GF_SIGN_PFX=" + pfx + ".gone", "GF_SIGN_PASSWORD=s3cret pass"}},
      {"no password", key, {}, false, {"without GF_SIGN_PASSWORD"}, "1.3", {"GF_SIGN_PFX=" + pfx}},
      {"a wrong password", key, {}, false, {"can't be opened with GF_SIGN_PASSWORD"}, "1.3",
       {"GF_SIGN_PFX=" + pfx, "GF_SIGN_PASSWORD=wrong"}},
      {"a certificate and its password", key, {}, true, {}, "1.3",
       {"GF_SIGN_PFX=" + pfx, "GF_SIGN_PASSWORD=s3cret pass"}},
  };
  cases.insert(cases.end(), code_cases.begin(), code_cases.end());
  for (const Case& c : cases) {
    // A new tree for each case, so the mark left by one run of setup can't be taken for the next
    // one's.
    TempDir tree;
    for (const char* script : {"scripts/windows-release", "scripts/lib/common.sh", "scripts/lib/windows.sh"}) {
      // copy_file doesn't create missing folders.
      fs::create_directories((tree / script).parent_path());
      fs::copy_file(*src / script, tree / script);
    }
    // The real setup installs packages; this one marks that the script got that far.
    write_file(tree / "scripts" / "setup", "#!/usr/bin/env bash\ntouch \"$(dirname \"$0\")/../setup-ran\"\nexit 3\n");
    // A newly written file normally lacks the execute permission, without which the script
    // couldn't run it as a program.
    fs::permissions(tree / "scripts" / "setup", fs::perms::owner_all, fs::perm_options::add);

    // Settings from the developer's own shell are removed first, or a real key or certificate
    // there would change the outcome. env takes its -u options before any NAME=value, so the
    // cases' settings have to be appended after these.
    std::string command = "cd " + quoted(tree.path().string()) +
                          " && env -u GF_MANIFEST_KEYS -u GF_PATCHER_VERSION -u GF_SIGN_PFX -u GF_SIGN_PASSWORD"
                          " -u GF_SIGN_CAFILE -u GF_SIGN_TIMESTAMP_URL GF_SERVER_BASE=http://patch.example.com/glenfallow/";
    // Unset and empty are different cases: nullopt adds nothing, while "" adds
    // GF_MANIFEST_KEYS=''.
    if (c.keys) command += " GF_MANIFEST_KEYS=" + quoted(*c.keys);
    if (c.version) command += " GF_PATCHER_VERSION=" + quoted(*c.version);
    // The whole setting can be quoted, name included, because env splits it at the equals sign,
    // not the shell.
    for (const std::string& e : c.env) command += " " + quoted(e);
    command += " bash scripts/windows-release";
    for (const std::string& a : c.args) command += " " + quoted(a);
    command += " </dev/null >/dev/null 2>" + quoted((tree / "err.txt").string());
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << c.name;
    const int status = WEXITSTATUS(raw);
    const std::string err = read_file(tree / "err.txt");

    // The mark tells directly whether setup ran; the exit status can't, since both outcomes are
    // failures.
    EXPECT_EQ(fs::exists(tree / "setup-ran"), c.reaches_setup) << c.name << ": " << err;
    // Past the check it stops where the stand-in setup fails; before it, with its own message.
    EXPECT_NE(status, 0) << c.name;
    if (!c.reaches_setup) {
      EXPECT_THAT(err, HasSubstr("error: ")) << c.name;
    }
    for (const std::string& text : c.says) EXPECT_THAT(err, HasSubstr(text)) << c.name;
    // The password must not show up in any message. Looking for its first word alone also catches
    // a copy cut at the space.
    EXPECT_THAT(err, testing::Not(HasSubstr("s3cret"))) << c.name;
    EXPECT_FALSE(fs::exists(tree / "dist")) << c.name;
  }
}

// The release signs with packaging/windows/authenticode-sign and checks every signature with
// gf_win_verify_signatures: a program signed and then changed by one byte must fail it.
TEST(WindowsRelease, AByteChangedAfterSigningFailsTheSignatureCheck) {
  const std::optional<fs::path> src = source_dir();
  if (!src) GTEST_SKIP() << "no source tree (set GF_SOURCE_DIR)";
  for (const char* program : {"osslsigncode", "x86_64-w64-mingw32-gcc", "openssl"})
    if (!have(program)) GTEST_SKIP() << program << " is not installed (scripts/setup --windows)";
  TempDir dir;
  ASSERT_TRUE(make_certificate(dir.path(), "s3cret pass"));
  write_file(dir / "a.c", "int main(void) { return 0; }\n");
  const std::string d = quoted(dir.path().string());
  std::string err;
  // `d` is already quoted, and the shell joins it with the bare /a.exe behind it into one word.
  ASSERT_EQ(run_bash("x86_64-w64-mingw32-gcc -O2 -o " + d + "/a.exe " + d + "/a.c", dir / "err.txt", err), 0) << err;
  // Loads the shell functions into the same bash that then calls gf_win_verify_signatures, as
  // functions don't outlive their shell.
  const std::string lib = "source " + quoted((*src / "scripts/lib/common.sh").string()) + " && source " +
                          quoted((*src / "scripts/lib/windows.sh").string()) + " && ";
  const std::string sign = "GF_SIGN_PFX=" + d + "/cert.pfx GF_SIGN_PASSFILE=" + d + "/pass " +
                           quoted((*src / "packaging/windows/authenticode-sign").string()) + " " + d + "/a.exe";
  ASSERT_EQ(run_bash(sign, dir / "err.txt", err), 0) << err;
  const std::string verify = lib + "gf_win_verify_signatures " + d + "/cert.pem " + d + "/a.exe";
  // The untouched program has to pass first; otherwise the failures below would prove nothing.
  ASSERT_EQ(run_bash(verify, dir / "err.txt", err), 0) << err;

  // Another certificate than the one the check trusts fails it too.
  TempDir other;
  // This certificate has the same subject name as the first but another key, so a check that
  // compared names alone would wrongly pass.
  ASSERT_TRUE(make_certificate(other.path(), "x"));
  EXPECT_NE(run_bash(lib + "gf_win_verify_signatures " + quoted((other / "cert.pem").string()) + " " + d + "/a.exe",
                     dir / "err.txt", err),
            0);
  EXPECT_THAT(err, HasSubstr("does not verify"));

  std::string bytes = read_file(dir / "a.exe");
  // Keeps the index below, 0x500 or 1280, well inside the file.
  ASSERT_GT(bytes.size(), 0x600u);
  // Flipping one bit always gives a different byte, and the file keeps its length.
  bytes[0x500] = static_cast<char>(bytes[0x500] ^ 0x01);
  write_file(dir / "a.exe", bytes);
  // The very command that passed above, so only the changed byte can make it fail.
  EXPECT_NE(run_bash(verify, dir / "err.txt", err), 0);
  EXPECT_THAT(err, HasSubstr("the Authenticode signature of " + dir.path().string() + "/a.exe does not verify"));
  // Tells a changed program from an untrusted certificate, which also ends in "does not verify".
  EXPECT_THAT(err, HasSubstr("MISMATCH"));
}

}  // namespace

#endif  // _WIN32
