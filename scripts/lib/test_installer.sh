# The installer stage of scripts/test-windows (source it after common.sh and windows.sh; it
# defines functions only). Builds the release with scripts/windows-release, signed
# with a throwaway certificate, into build/windows-installer-run/dist, and under Wine, in a
# fresh prefix on an X screen:
#   - checks every signature with osslsigncode against that certificate;
#   - installs silently into a game folder (the one the patcher's settings name) and into the
#     per-user folder, starts the installed window (screenshot), checks the uninstall entry,
#     uninstalls silently, and checks that every game and player file is still there with its
#     bytes and that nothing of the patcher is left;
#   - installs an older release, starts it, and runs the installer over it: the running
#     patcher is asked to close and the installation is updated in place.

# gf_test_installer_certificate DIR: a throwaway code-signing certificate, DIR/cert.pfx with
# the password in DIR/pass, and DIR/cert.pem.
gf_test_installer_certificate() {
  local sign=$1
  mkdir -p "$sign"
  (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '\n' >"$sign/pass")
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$sign/key.pem" -out "$sign/cert.pem" -days 2 \
      -subj "/CN=GlenFallow Test Publisher" -addext "keyUsage=critical,digitalSignature" \
      -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1 &&
    openssl pkcs12 -export -inkey "$sign/key.pem" -in "$sign/cert.pem" -out "$sign/cert.pfx" \
      -passout "file:$sign/pass" >/dev/null 2>&1 || gf_die "openssl could not make a test certificate"
}

gf_test_installer() {
  local root=$1 run="$1/build/windows-installer-run" version=2.0
  rm -rf "$run"
  mkdir -p "$run"
  local sign="$run/sign" password
  gf_test_installer_certificate "$sign"
  password=$(cat "$sign/pass")
  local dist="$run/dist" t=$SECONDS
  gf_log "test-windows: the installer: scripts/windows-release into $dist (log: $run/windows-release.log)"
  # A server nothing listens on: the window starts, finds no server and says so.
  GF_SERVER_BASE=http://127.0.0.1:9/ GF_SIGN_PFX="$sign/cert.pfx" GF_SIGN_PASSWORD="$password" \
    GF_SIGN_CAFILE="$sign/cert.pem" GF_PUBLISHER="GlenFallow Test Publisher" \
    "$root/scripts/windows-release" --version "$version" --unsigned --dist "$dist" >"$run/windows-release.log" 2>&1 \
    || { tail -n 30 "$run/windows-release.log" >&2; gf_die "scripts/windows-release failed"; }
  gf_log "test-windows: release and installer made in $((SECONDS - t))s"
  tail -n 1 "$run/windows-release.log" | grep -q "programs signed (the release.s, the installer, its uninstaller) and verified" ||
    gf_die "the release script's last line does not say the code is signed"
  ! grep -qF -- "$password" "$run/windows-release.log" || gf_die "the signing password shows in the release's output"
  gf_test_installer_checks "$root" "$run" "$version"
}

# gf_test_installer_checks ROOT RUN VERSION: the checks on a signed release in RUN/dist (as
# scripts/windows-release makes it, signed with the certificate in RUN/sign).
gf_test_installer_checks() {
  local root=$1 run=$2 version=$3 old_version=1.9
  local dist="$run/dist" sign="$run/sign" failures=0 t=$SECONDS
  check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what"; failures=$((failures + 1)); fi
  }
  local setup="$dist/GlenFallowPatcher-Setup-$version.exe"
  [ -f "$setup" ] || gf_die "no $setup"

  # Every signature, against the throwaway certificate only.
  local f report="$run/signatures.txt"
  : >"$report"
  verify() {
    osslsigncode verify -CAfile "$sign/cert.pem" -in "$1" >"$run/verify.out" 2>&1
    local rc=$?
    { echo "== $1"; cat "$run/verify.out"; } >>"$report"
    [ $rc -eq 0 ] && grep -q '^Signature verification: ok' "$run/verify.out" &&
      grep -q 'Subject: /CN=GlenFallow Test Publisher' "$run/verify.out"
  }
  local signed=0
  while IFS= read -r f; do
    check "signed: ${f#"$dist/"}" verify "$f"
    signed=$((signed + 1))
  done < <(find "$dist" -type f \( -iname '*.exe' -o -iname '*.dll' \) | LC_ALL=C sort)
  echo "test-windows: $signed signatures checked (osslsigncode's report: $report)"

  # ---- the "older" release: the same programs, another version and other bytes ----------
  local old="$run/old"
  mkdir -p "$old"
  cp -a "$dist/gfpatcher-windows" "$old/release"
  printf 'older picture\n' >"$old/release/data/gf_bg.png"
  local old_size
  old_size=$(python3 "$root/packaging/windows/installer-files.py" "$old/release" "$root/src/engine/files/paths.h" "$old/files.nsh") &&
    makensis -V2 -WX -NOCD "-DVERSION=$old_version" "-DPUBLISHER=GlenFallow Test Publisher" "-DFILES=$old/files.nsh" \
      "-DOUTFILE=$old/GlenFallowPatcher-Setup-$old_version.exe" "-DSIZE_KB=$old_size" \
      "$root/packaging/windows/installer.nsi" >"$old/makensis.log" 2>&1 ||
    { cat "$old/makensis.log" >&2; gf_die "makensis could not build the older installer"; }

  # ---- a fresh Wine prefix on an X screen: a player's computer ---------------------------
  gf_win_prefix_remove
  gf_win_prefix
  # Only what the installation itself holds may load: no DLL folders of this machine.
  unset WINEPATH
  gf_xvfb_start "$run/xvfb" 1280x1024
  wineserver -k 2>/dev/null || true
  wineserver -w
  wineserver -p || gf_die "could not start a wineserver for $WINEPREFIX"
  gf_win_first_program || gf_die "Wine could not start a program on the X screen"

  local appdata localappdata localappdata_win
  appdata=$(winepath -u "$(wine cmd /c echo '%APPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null)
  localappdata_win=$(wine cmd /c echo '%LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
  localappdata=$(winepath -u "$localappdata_win" 2>/dev/null)
  [ -d "$appdata" ] && [ -d "$localappdata" ] || gf_die "no %APPDATA% or %LOCALAPPDATA% in the Wine prefix"
  local settings="$appdata/GlenFallowPatcher/settings.json"
  local per_user="$localappdata/Programs/GlenFallow Patcher"
  local start_menu="$appdata/Microsoft/Windows/Start Menu/Programs/GlenFallow Patcher.lnk"
  local key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\GlenFallowPatcher'

  # A game folder with a file of every protected kind, the game's own folders that the
  # patcher's share a name with in another letter case (Data\, Platforms\), and files named
  # like the patcher's in another case or with another ending.
  local game="$run/Glén Fallow"
  make_game() {
    rm -rf "$game"
    local rel
    for rel in gh.exe Gravenholt.exe Data/world.pak Data/GF_BG.PNG.old Platforms/readme.txt \
               Macros/heal.mac macros/old.mac userOptions/keys.cfg Logs/chat.log Saves/slot1.sav \
               Config/ArcanePref.cfg Config/ArcaneLanguage.cfg Config/Default.cfg settingsV5.cfg \
               DoubleFusion/User.var DoubleFusion/cache/a.bin d3dx9_43.dll QT6CORE.DLL.bak \
               "patcher-update.txt" "GlenFallowPatcher.ini"; do
      mkdir -p "$(dirname "$game/$rel")"
      head -c $((1000 + RANDOM)) /dev/urandom >"$game/$rel"
    done
    (cd "$game" && find . -type f -exec sha256sum {} +) >"$run/game.sha256"
    (cd "$game" && find . | LC_ALL=C sort) >"$run/game.list"
  }
  game_is_intact() {  # names each file that changed or went
    (cd "$game" && sha256sum --quiet -c "$run/game.sha256" 2>/dev/null | sed 's/^/    /' >&2; exit "${PIPESTATUS[0]}")
  }
  # Every file and folder of the game as before, with its bytes, and nothing more.
  game_is_only_the_game() {
    game_is_intact && (cd "$game" && find . | LC_ALL=C sort) | diff "$run/game.list" - >&2
  }
  # ci_path ROOT REL: ROOT/REL with each name matched without regard to case, as Windows
  # (and Wine) find it: the installer's data\ lands in the game's Data\. Fails when missing.
  ci_path() {
    local dir=$1 part match
    local IFS=/
    for part in $2; do
      match=$(find "$dir" -mindepth 1 -maxdepth 1 -iname "$part" -print -quit 2>/dev/null)
      [ -n "$match" ] || return 1
      dir=$match
    done
    printf '%s\n' "$dir"
  }
  write_settings() {  # write_settings FOLDER
    mkdir -p "$(dirname "$settings")"
    local folder_json
    folder_json=$(gf_win_path "$1" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')
    printf '{\r\n  "install_dir": %s,\r\n  "installed_version": "1.0"\r\n}' "$folder_json" >"$settings"
  }
  # installed_like DIR RELEASE: DIR holds each of the release's files with its bytes.
  installed_like() {
    local rel
    while IFS= read -r rel; do
      cmp -s "$2/$rel" "$(ci_path "$1" "$rel")" || { echo "    differs or missing: $rel" >&2; return 1; }
    done < <(cd "$2" && find . -type f | sed 's|^\./||')
    [ -f "$1/GlenFallowPatcher-Uninstall.exe" ]
  }
  # nothing_of_the_patcher DIR: none of the release's files, no uninstaller, no patcher-update\ or
  # patcher-preload\; names the first left.
  nothing_of_the_patcher() {
    local rel
    while IFS= read -r rel; do
      ! ci_path "$1" "$rel" >/dev/null || { echo "    left: $rel" >&2; return 1; }
    done < <(cd "$dist/gfpatcher-windows" && find . -type f | sed 's|^\./||')
    for rel in GlenFallowPatcher-Uninstall.exe patcher-update patcher-preload; do
      [ ! -e "$1/$rel" ] || { echo "    left: $rel" >&2; return 1; }
    done
  }
  # reg ARG...: Wine's reg, output in $run/reg.out. An answer is a success or reg's own "not
  # found"; anything else (reg that didn't start or reach the wineserver) is asked again, up
  # to three times, each noted in $run/reg-retries.log, so a hiccup of the tool never passes
  # for a fact about the entry.
  reg() {
    local try rc
    for try in 1 2 3; do
      rc=0
      wine reg "$@" >"$run/reg.out" 2>&1 </dev/null || rc=$?
      if [ "$rc" -eq 0 ] || grep -qi 'unable to find' "$run/reg.out"; then return "$rc"; fi
      { echo "reg $1 (try $try): exit $rc"; tr -d '\r' <"$run/reg.out" | head -n 3; } >>"$run/reg-retries.log"
      sleep 1
    done
    return "$rc"
  }
  # entry_values: every value of the uninstall entry, one NAME=VALUE a line (a DWORD in
  # decimal); fails, saying why, when the entry can't be read. Through an export, which keeps
  # non-ASCII letters that reg query's console output loses.
  entry_values() {
    rm -f "$run/entry.reg"
    reg export "$key" "$(gf_win_path "$run/entry.reg")" /y ||
      { echo "    reg export failed: $(tr -d '\r' <"$run/reg.out" | head -n 3)" >&2; return 1; }
    python3 - "$run/entry.reg" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-16").read()
for line in text.splitlines():
    m = re.match(r'"((?:[^"\\]|\\.)*)"=(.*)$', line)
    if not m:
        continue
    v = m.group(2)
    if v.startswith('"'):
        print(m.group(1) + "=" + re.sub(r"\\(.)", r"\1", v[1:-1]))
    elif v.startswith("dword:"):
        print(m.group(1) + "=" + str(int(v[6:], 16)))
PY
  }
  reg_value() {  # reg_value NAME: one value of the entry, empty when it has none
    entry_values | sed -n "s/^$1=//p"
  }
  entry_is() {  # entry_is FOLDER VERSION [FOLDER_AS_WINDOWS_NAMES_IT]: names each value that differs
    local dir_win=${3:-} values name want got bad=0
    [ -n "$dir_win" ] || dir_win=$(gf_win_path "$1")
    values=$(entry_values) || return 1
    while IFS='|' read -r name want; do
      got=$(printf '%s\n' "$values" | sed -n "s/^$name=//p")
      [ "$got" = "$want" ] || { echo "    $name is '$got', expected '$want'" >&2; bad=1; }
    done <<EOF
DisplayName|GlenFallow Patcher
DisplayVersion|$2
Publisher|GlenFallow Test Publisher
UninstallString|"$dir_win\\GlenFallowPatcher-Uninstall.exe"
QuietUninstallString|"$dir_win\\GlenFallowPatcher-Uninstall.exe" /S
DisplayIcon|$dir_win\\GlenFallowPatcher.exe,0
InstallLocation|$dir_win
EOF
    got=$(printf '%s\n' "$values" | sed -n 's/^EstimatedSize=//p')
    [ "${got:-0}" -gt 1000 ] || { echo "    EstimatedSize is '$got' KB, expected more than 1000" >&2; bad=1; }
    [ "$bad" = 0 ]
  }
  # no_entry: the entry is gone. Only reg's own "not found" counts: a reg that failed to
  # start or to reach the wineserver says nothing about the entry.
  no_entry() {
    local rc=0
    reg query "$key" || rc=$?
    [ "$rc" -ne 0 ] && grep -qi 'unable to find' "$run/reg.out"
  }
  # uninstaller_running: the uninstaller's copy in %TEMP% (NSIS names its folder ~nsu*.tmp)
  # is still at work.
  uninstaller_running() { pgrep -f '~nsu[^ ]*\.tmp' >/dev/null 2>&1; }
  # uninstall: runs the entry's QuietUninstallString as Windows would. The uninstaller runs
  # from a copy in %TEMP% (so it can remove itself) and the one started returns at once:
  # wait until that copy has ended, then judge by what it left.
  uninstall() {
    local quiet i
    quiet=$(reg_value QuietUninstallString)
    [ -n "$quiet" ] || { echo "    no QuietUninstallString" >&2; return 1; }
    # "C:\...\GlenFallowPatcher-Uninstall.exe" /S: the program and its arguments.
    local exe=${quiet#\"}
    exe=${exe%%\"*}
    wine "$exe" ${quiet##*\" } </dev/null >>"$run/wine.log" 2>&1 || return 1
    for i in $(seq 1 120); do
      if ! uninstaller_running; then
        no_entry && return 0
        echo "    the uninstaller ended and its entry is still there ($(tr -d '\r' <"$run/reg.out" | head -n 1))" >&2
        return 1
      fi
      sleep 0.5
    done
    echo "    the uninstaller still runs after 60 s" >&2
    return 1
  }
  install() {  # install SETUP [ARG...]
    local exe=$1
    shift
    wine "$exe" /S "$@" </dev/null >>"$run/wine.log" 2>&1
  }
  local app="" win=""
  start_installed() {  # start_installed DIR: starts its GlenFallowPatcher.exe; sets app and win
    wine "$1/GlenFallowPatcher.exe" >"$run/patcher.log" 2>&1 &
    app=$!
    GF_PIDS+=("$app")
    win=$(timeout 60 xdotool search --sync --onlyvisible --name "^GlenFallow Patcher$" | head -n1) || true
    [ -n "$win" ]
  }
  stop_installed() {
    [ -n "$app" ] || return 0
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    app=""
  }

  # ---- 1. into the game folder the settings name --------------------------------------------
  echo "test-windows: the installer into the game folder the settings name"
  make_game
  write_settings "$game"
  check "installs silently (/S) with exit code 0" install "$setup"
  check "into the game folder, every file with its bytes" installed_like "$game" "$dist/gfpatcher-windows"
  check "the uninstaller it wrote is signed" verify "$game/GlenFallowPatcher-Uninstall.exe"
  check "the game's and the player's files are untouched" game_is_intact
  check "a Start menu shortcut" test -f "$start_menu"
  check "the uninstall entry names it (name, version, publisher, size, icon, uninstall commands)" entry_is "$game" "$version"
  local shot="$run/installed-window.png"
  if start_installed "$game"; then
    sleep 3
    import -window "$win" "$shot" 2>/dev/null || true
    check "the installed window shows (screenshot $shot)" test -s "$shot"
  else
    cat "$run/patcher.log" >&2
    check "the installed window shows" false
  fi
  stop_installed
  cp "$settings" "$run/settings.before"
  check "uninstalls silently through its QuietUninstallString" uninstall
  check "nothing of the patcher is left in the game folder" nothing_of_the_patcher "$game"
  check "every game and player file is there with its bytes, and nothing else" game_is_only_the_game
  check "the Start menu shortcut is gone" test ! -e "$start_menu"
  check "the settings stay (a silent uninstall keeps them)" cmp -s "$settings" "$run/settings.before"

  # ---- 2. into the per-user folder --------------------------------------------------------
  echo "test-windows: the installer into the per-user folder"
  rm -rf "$appdata/GlenFallowPatcher"
  check "installs silently without settings" install "$setup"
  check "into %LOCALAPPDATA%\\Programs\\GlenFallow Patcher" installed_like "$per_user" "$dist/gfpatcher-windows"
  check "the uninstall entry names it" entry_is "$per_user" "$version" "$localappdata_win\\Programs\\GlenFallow Patcher"
  check "uninstalls silently" uninstall
  check "the per-user folder is gone" test ! -e "$per_user"
  check "the game folder was never touched" game_is_only_the_game

  # ---- 3. over an older installation, running ------------------------------------------------
  echo "test-windows: the installer over an older installation, with the patcher running"
  make_game
  write_settings "$game"
  check "the older release installs into the game folder" install "$old/GlenFallowPatcher-Setup-$old_version.exe"
  check "the older release is there" installed_like "$game" "$old/release"
  check "its entry names the older version" entry_is "$game" "$old_version"
  mkdir -p "$game/patcher-update"
  printf 'staged\n' >"$game/patcher-update/swap.json"
  rm -rf "$appdata/GlenFallowPatcher"  # the new installer finds the installation by its entry
  local running=0
  if start_installed "$game"; then running=1; fi
  check "the older patcher's window is running" test "$running" = 1
  check "the new installer runs over it silently" install "$setup"
  check "the running patcher was closed" bash -c '! xdotool search --onlyvisible --name "^GlenFallow Patcher\$" >/dev/null 2>&1' 
  stop_installed
  check "the installation is updated in place" installed_like "$game" "$dist/gfpatcher-windows"
  check "its entry names the new version" entry_is "$game" "$version"
  check "the game's and the player's files are untouched" game_is_intact
  check "nothing went into the per-user folder" test ! -e "$per_user"
  # Links in the patcher's own folders that lead out of the game folder (planted by another
  # user of a shared folder): the uninstaller removes a link at most, never what it leads to.
  local outside="$run/outside"
  rm -rf "$outside"
  mkdir -p "$outside/Documents" "$game/patcher-update" "$game/patcher-preload/data"
  printf 'a letter\n' >"$outside/Documents/letter.txt"
  printf 'next release\n' >"$game/patcher-preload/data/world.pak"
  ln -s "$outside" "$game/patcher-update/elsewhere"
  ln -s "$outside/Documents" "$game/patcher-preload/data/docs"
  if uninstall; then
    check "uninstalls silently, links in patcher-update\\ and patcher-preload\\ included" true
  else
    # Wine can't remove a link to a folder (RemoveDirectoryW fails on it; Windows removes a
    # junction so): the uninstaller must keep its entry, name the link and leave the rest.
    check "an uninstaller that could not remove a link keeps its entry" entry_is "$game" "$version"
    rm "$game/patcher-update/elsewhere" "$game/patcher-preload/data/docs"
    check "uninstalls silently once the links are gone" uninstall
  fi
  check "what the links led to is untouched" cmp -s <(printf 'a letter\n') "$outside/Documents/letter.txt"
  check "nothing of the patcher is left, patcher-update\\ and patcher-preload\\ included" nothing_of_the_patcher "$game"
  check "every game and player file is there with its bytes, and nothing else" game_is_only_the_game

  # ---- 4. a file the uninstaller can't remove ----------------------------------------------
  # Another program holds one of the DLLs open: the uninstaller names it, exits non-zero and
  # keeps the entry. Run in place (_?=), as the copy in %TEMP% hides the exit code.
  echo "test-windows: the uninstaller with one of its files held open"
  printf '%s\n' '#include <windows.h>' \
    'int wmain(int argc, wchar_t** argv) {' \
    '  (void)argc;' \
    '  HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);' \
    '  if (h == INVALID_HANDLE_VALUE) return 1;' \
    '  Sleep(INFINITE);' \
    '  return 0;' \
    '}' >"$run/hold.c"
  $GF_MINGW_TRIPLE-gcc -municode -O2 -o "$run/hold.exe" "$run/hold.c" || gf_die "could not build hold.exe"
  # /D= and _?= take the rest of the command line unquoted, and Wine quotes an argument with
  # blanks: a folder without them. Neither settings nor an entry name it: /D= must.
  local plain="$run/game2"
  rm -rf "$plain"
  mkdir -p "$plain"
  printf 'game\n' >"$plain/gh.exe"
  nothing_installed() {
    [ ! -e "$settings" ] || { echo "    left: $settings" >&2; return 1; }
    no_entry || { echo "    the uninstall entry is still there" >&2; return 1; }
  }
  check "no installation and no settings are left" nothing_installed
  check "installs silently into a folder given with /D=" install "$setup" "/D=$(gf_win_path "$plain")"
  check "into that folder" installed_like "$plain" "$dist/gfpatcher-windows"
  wine "$run/hold.exe" "$(gf_win_path "$plain/Qt6Gui.dll")" >/dev/null 2>&1 &
  local holder=$!
  GF_PIDS+=("$holder")
  sleep 2
  cp "$plain/GlenFallowPatcher-Uninstall.exe" "$run/uninstall-copy.exe"
  local rc=0
  wine "$run/uninstall-copy.exe" /S "_?=$(gf_win_path "$plain")" </dev/null >>"$run/wine.log" 2>&1 || rc=$?
  check "the uninstaller exits non-zero (got $rc)" test "$rc" -ne 0
  held_file_stays() {
    local rel bad=0
    for rel in Qt6Gui.dll gh.exe; do [ -f "$plain/$rel" ] || { echo "    gone: $rel" >&2; bad=1; }; done
    for rel in Qt6Core.dll GlenFallowPatcher.exe; do [ ! -e "$plain/$rel" ] || { echo "    left: $rel" >&2; bad=1; }; done
    [ "$bad" = 0 ]
  }
  check "the held file is still there, the others are gone" held_file_stays
  check "the uninstall entry stays for another try" entry_is "$plain" "$version"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  check "once the file is free, the uninstaller removes it" uninstall
  check "nothing of the patcher is left" nothing_of_the_patcher "$plain"
  if [ -s "$run/reg-retries.log" ]; then
    echo "test-windows: Wine's reg failed to answer $(grep -c '^reg ' "$run/reg-retries.log") time(s) and was asked again ($run/reg-retries.log)"
  fi
  gf_log "test-windows: the installer runs took $((SECONDS - t))s"
  echo "test-windows: installer $setup ($(du -h "$setup" | cut -f1)), screenshot $shot"
  [ "$failures" -eq 0 ] || gf_die "$failures installer check(s) failed"
}
