// gfmanifest: builds the manifest the patcher reads from a client folder (the game's list,
// or the patcher's own list of its installation), signs it with the publisher's key, and
// verifies a published folder and signature.
//
//   gfmanifest build CLIENT_DIR --game-version V [--base-url PATH/] [-o FILE] [--allow-protected]
//                    [--serial N] [--expires-in DAYS] [--allow-lower-serial]
//   gfmanifest build INSTALL_DIR --patcher-version V [-o FILE] [build's other options]
//   gfmanifest keygen -o KEY_FILE
//   gfmanifest sign MANIFEST --key KEY_FILE [--append]
//   gfmanifest verify MANIFEST [CLIENT_DIR] [--public-key KEYS]
//   gfmanifest lint MANIFEST
//   gfmanifest publish CLIENT_DIR WEBROOT --game-version V [--key KEY_FILE]... [--next [--live-at T]] [build's options]
//
// Exit status: 0 success, 1 refused paths, mismatches, clashing entries or a failed signature check,
// 2 bad arguments, unreadable input or a failed write.
//
// This file only picks the command; each one lives in its own file (build_command.cpp,
// keygen_command.cpp, sign_command.cpp, verify_command.cpp, lint_command.cpp), with what they share in
// command_support and path_checks.

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "command_support.h"
#include "release_build.h"
#include "engine/base/utf8_path.h"

namespace gf::tool {

namespace {

// Turns a command line into one command call and the call's outcome into an exit status. Both
// entry points drop the program name and hand the remaining arguments to run as strings; run looks
// for a help request first, then matches the first argument against the command names and passes
// on the rest. A command reports its result by returning a status or by throwing, and run's
// handlers turn the exceptions into messages on standard error and a status of 1 or 2. The text
// here is printed whole for a help request, while bad arguments get a shorter summary written out
// in their handler.
const char* const USAGE =
    "usage: gfmanifest build CLIENT_DIR --game-version VERSION [--base-url PATH/] [-o FILE]\n"
    "                        [--serial N] [--expires-in DAYS] [--allow-protected] [--allow-lower-serial]\n"
    "                        [--chunk-index-min BYTES | --no-chunk-index]\n"
    "       gfmanifest build INSTALL_DIR --patcher-version VERSION [--base-url PATH/] [-o FILE]\n"
    "                        [--serial N] [--expires-in DAYS] [--allow-lower-serial]\n"
    "       gfmanifest keygen -o KEY_FILE\n"
    "       gfmanifest sign MANIFEST --key KEY_FILE [--append]\n"
    "       gfmanifest verify MANIFEST [CLIENT_DIR] [--public-key KEYS]\n"
    "       gfmanifest lint MANIFEST\n"
    "       gfmanifest publish CLIENT_DIR WEBROOT --game-version VERSION [--key KEY_FILE]...\n"
    "                          [--serial N] [--expires-in DAYS] [--allow-protected] [--allow-lower-serial]\n"
    "\n"
    "build   lists every file below CLIENT_DIR with its size and SHA-256, sorted by path, as\n"
    "        the manifest the patcher reads (on standard output, or in FILE with -o).\n"
    "        Refuses links and other non-regular files (named; nothing is written), paths the\n"
    "        patcher would never deliver (the player's own locations and the patcher's own\n"
    "        files, in any letter case, which --allow-protected admits; names Windows reads\n"
    "        as other names: a trailing dot or space, CON, NUL.txt, COM1, GH~1.EXE), paths\n"
    "        with a control character, a backslash or a character no Windows name holds\n"
    "        (<>:\"|?*; spaces, #, % and letters outside ASCII are fine), names that differ\n"
    "        only in letter case (one file on Windows; accented letters too), \".part\"\n"
    "        files (the patcher's unfinished downloads) and paths over 160 characters (room\n"
    "        for a game folder under Windows' 260). A file that changes\n"
    "        while it is read fails the build. FILE must lie outside CLIENT_DIR.\n"
    "        --base-url is the files' folder below the server base, ending in \"/\"\n"
    "        (left out: the patcher uses \"client/\").\n"
    "        --serial is the release list's number, which must never go down (default: the\n"
    "        seconds since 1970, or with -o one above the serial of the manifest FILE\n"
    "        replaces when that is higher; at most five years of seconds ahead of the clock);\n"
    "        with -o it must not be below that serial, nor equal to it for a list with other\n"
    "        content, unless --allow-lower-serial. --expires-in is the days until patchers\n"
    "        refuse it (default 90).\n"
    "        With -o, every file of at least --chunk-index-min bytes (default 4194304)\n"
    "        also gets a chunk index in the manifest's folder (chunks/SHA256.gfci, named\n"
    "        in the entry's \"chunkIndex\"), so patchers fetch only the changed parts of\n"
    "        it; upload the folder whole. --no-chunk-index writes none.\n"
    "        --patcher-version (instead of --game-version) lists the patcher's own\n"
    "        installation, for {server base}patcher/manifest.json with its files below\n"
    "        patcher/client/: the same rules, except that the patcher's own files and the\n"
    "        player's locations are what it lists, while paths in patcher-update/ (any\n"
    "        letter case; where the patcher stages its updates) are refused. It has\n"
    "        \"patcherVersion\" instead of \"gameVersion\" and no chunk indexes. -o refuses\n"
    "        to replace a list of the other kind.\n"
    "keygen  makes the publisher's Ed25519 signing key in KEY_FILE (PEM, readable by its\n"
    "        owner only; an existing file is never overwritten) and prints its public key,\n"
    "        the value for the patcher's GF_MANIFEST_KEYS.\n"
    "sign    signs MANIFEST's exact bytes with KEY_FILE into MANIFEST.sig; --append adds a\n"
    "        line to MANIFEST.sig instead (a second key during a rotation; a line already\n"
    "        there is not added again).\n"
    "verify  checks that every file the manifest lists is in CLIENT_DIR with its size and\n"
    "        digest, and every chunk index it names (beside MANIFEST) against its file;\n"
    "        one line per problem. With --public-key (one or more public keys,\n"
    "        separated by \";\") it also checks MANIFEST.sig and the list's serial and expiry\n"
    "        as the patcher will. The patcher's limits are checked too (manifest and .sig\n"
    "        size, values, path length); a link or other non-regular file anywhere in\n"
    "        CLIENT_DIR is a problem, a file the manifest doesn't list a warning.\n"
    "        A list with \"patcherVersion\" is checked as the patcher's own list (its paths\n"
    "        by build's rules for it, no chunk indexes).\n"
    "        Exit 0 only when everything holds.\n"
    "lint    checks that each entry of MANIFEST is a file of its own on Windows: one line\n"
    "        per entry naming the same file as another (\"x//a\", \"x/./a\", \"x\\a\", \"X/A\"),\n"
    "        the \".part\" file of another, or a folder another lists as a file, and per\n"
    "        path build refuses by its name or as a Windows file, ends in \".part\" or is over\n"
    "        160 characters (in the patcher's own list, also per path in patcher-update/).\n"
    "        Exit 0 only when none does.\n"
    "publish builds the release from CLIENT_DIR, copies exactly the listed files into\n"
    "        WEBROOT/client/, writes WEBROOT/manifest.json, signs it with each --key and\n"
    "        verifies the result as a patcher will, all in a new folder beside WEBROOT that\n"
    "        replaces WEBROOT at the end. WEBROOT may hold nothing but an earlier release.\n"
    "        One publish at a time per WEBROOT: it locks WEBROOT.publish.lock beside it, and\n"
    "        a second one meanwhile fails at once.\n"
    "        Takes build's options (not -o, --base-url or --patcher-version: publish makes\n"
    "        the game's release only). With --next [--live-at 2027-01-31T12:00:00Z] it\n"
    "        publishes the coming release into WEBROOT/next/ for patchers to pre-load,\n"
    "        its list marked as the next release's and its serial above the live one's,\n"
    "        the live release untouched; a later publish without --next makes a release\n"
    "        live and removes next/ once the live list holds all of its files, or keeps\n"
    "        it, signed again with its --key above the new live serial where needed.\n"
    "\n"
    "exit status: 0 success, 1 refused paths, mismatches, clashing entries or a failed\n"
    "             signature check, 2 bad arguments, unreadable input or a failed write\n";

// Arguments arrive as UTF-8 text, which is how paths cross into the program.
int run(const std::vector<std::string>& args) {
  // The scan comes before any command is picked, so "build DIR --help" prints the help and builds
  // nothing, and a misspelt command followed by -h still gets help instead of an error. It looks
  // at each argument by itself, so the word counts even where an option's value would stand, as in
  // "keygen -o --help".
  for (const std::string& a : args) {
    // The same rule as parse_args, for which everything after "--" is positional: "lint -- --help"
    // reaches lint with a file named "--help". Without the break such a name could not be given.
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      // Help that was asked for is a success, so it goes to standard output with status 0; the
      // summary after bad arguments goes to standard error with status 2.
      std::cout << USAGE;
      return 0;
    }
  }
  // Covers the command's whole run as well as the choice of it, so a UsageError from parse_args
  // inside a command gets the same message and hint as one thrown here.
  try {
    // Must stay ahead of the next two statements: with no arguments, args[0] and args.begin() + 1
    // would both be undefined behaviour.
    if (args.empty()) throw UsageError("missing command");
    const std::string command = args[0];
    // For "sign M --key K" this holds M, --key and K. For a bare "lint" it is empty, and lint
    // itself then complains that it needs a MANIFEST.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Names match exactly, letter case included, and the returned number becomes the exit status
    // unchanged. A new command needs a line here, in USAGE and in the summary of the UsageError
    // handler.
    if (command == "build") return run_build(rest);
    if (command == "verify") return run_verify(rest);
    if (command == "keygen") return run_keygen(rest);
    if (command == "sign") return run_sign(rest);
    if (command == "lint") return run_lint(rest);
    if (command == "publish") return run_publish(rest);
    // An option placed before the command ends here too: "--append sign M" is reported as unknown
    // command --append.
    throw UsageError("unknown command " + command);
  } catch (const Refused& e) {
    // The exception's text serves as a heading, with each of its lines indented below it. The
    // status is 1 because the input was readable but its content was refused, which a calling
    // script can tell from the 2 of a failed run.
    std::cerr << "gfmanifest: " << e.what() << ":\n";
    for (const std::string& line : e.lines) std::cerr << "  " << line << "\n";
    return EXIT_MISMATCH;
  } catch (const UsageError& e) {
    // This handler has to stand above the one for std::exception: UsageError derives from
    // std::runtime_error, so the general handler would otherwise take it and the hint would be
    // lost.
    std::cerr << "gfmanifest: " << e.what() << "\n"
              << "usage: gfmanifest build CLIENT_DIR --game-version VERSION [options]\n"
              << "       gfmanifest build INSTALL_DIR --patcher-version VERSION [options]\n"
              << "       gfmanifest keygen -o KEY_FILE\n"
              << "       gfmanifest sign MANIFEST --key KEY_FILE [--append]\n"
              << "       gfmanifest verify MANIFEST [CLIENT_DIR] [--public-key KEYS]\n"
              << "       gfmanifest lint MANIFEST\n"
              << "       gfmanifest publish CLIENT_DIR WEBROOT --game-version VERSION [--key KEY_FILE]...\n"
              << "(gfmanifest --help for more)\n";
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    // Takes what the handlers above leave, such as the std::runtime_error of read_whole for an
    // unreadable file. The arguments were understood, so no usage summary follows, though the
    // status is the same 2.
    std::cerr << "gfmanifest: " << e.what() << "\n";
    return EXIT_USAGE;
  }
}

}  // namespace

}  // namespace gf::tool

#ifdef _WIN32
// The narrow argv is in the ANSI code page there and would garble non-ASCII folders.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name, so the command lands in args[0]. Every argument takes
  // this route, options and version texts as well as paths, and the commands turn paths back with
  // path_from_utf8.
  for (int i = 1; i < argc; ++i) args.push_back(gf::path_to_utf8(std::filesystem::path(argv[i])));
  return gf::tool::run(args);
}
#else
// The bytes of argv are passed on unconverted. For "gfmanifest lint m.json" argc is 3 and the
// range holds lint and m.json; with the program name alone the range is empty and run reports a
// missing command.
int main(int argc, char** argv) { return gf::tool::run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
