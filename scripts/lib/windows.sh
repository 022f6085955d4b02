# Shell helpers for the Windows build (scripts/test-windows, scripts/windows-release).
# Source it after scripts/lib/common.sh; it defines functions only.

GF_MINGW_TRIPLE=x86_64-w64-mingw32

# Prints the sysroot tarball: GF_WIN_SYSROOT_TAR, else ../shared/windows/ beside the
# project (for a git worktree also beside the main checkout, and for a clone of a checkout
# on this machine beside that checkout).
gf_win_tarball() {
  local root=$1 main origin candidate
  if [ -n "${GF_WIN_SYSROOT_TAR:-}" ]; then
    [ -f "$GF_WIN_SYSROOT_TAR" ] || gf_die "GF_WIN_SYSROOT_TAR: $GF_WIN_SYSROOT_TAR not found"
    printf '%s\n' "$GF_WIN_SYSROOT_TAR"
    return 0
  fi
  main=$(cd "$root" && git rev-parse --path-format=absolute --git-common-dir 2>/dev/null | sed 's|/\.git$||') || true
  origin=$(cd "$root" && git remote get-url origin 2>/dev/null) || true
  case "$origin" in /*) [ -d "$origin" ] || origin="" ;; *) origin="" ;; esac
  for candidate in "$root/../shared/windows/mingw-sysroot.tar.zst" \
                   ${main:+"$main/../shared/windows/mingw-sysroot.tar.zst"} \
                   ${origin:+"$origin/../shared/windows/mingw-sysroot.tar.zst"}; do
    if [ -f "$candidate" ]; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done
  return 1
}

# gf_win_sysroot ROOT: the tarball with HTTP/2 added when it lacks it (scripts/windows-sysroot
# --on-top, cached in ROOT/build/windows-sysroot-h2), unpacked into
# ROOT/build/windows-sysroot-unpacked (again only when it changed); exports GF_WIN_SYSROOT.
gf_win_sysroot() {
  local root=$1 tarball dir sum
  tarball=$(gf_win_tarball "$root") ||
    gf_die "no Windows sysroot tarball: set GF_WIN_SYSROOT_TAR, or make one with scripts/windows-sysroot"
  tarball=$("$root/scripts/windows-sysroot" --on-top "$tarball" | tail -n1) ||
    gf_die "could not add HTTP/2 to the Windows sysroot $tarball"
  dir="$root/build/windows-sysroot-unpacked"
  sum=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$(cat "$dir/.sha256" 2>/dev/null)" != "$sum" ]; then
    gf_log "unpacking $tarball"
    rm -rf "$dir"
    mkdir -p "$dir"
    tar -I zstd -xf "$tarball" -C "$dir"
    echo "$sum" >"$dir/.sha256"
  fi
  export GF_WIN_SYSROOT="$dir/sysroot"
  [ -d "$GF_WIN_SYSROOT/lib/cmake/Qt6" ] || gf_die "$tarball holds no sysroot/ with Qt"
  [ -f "$GF_WIN_SYSROOT/lib/libnghttp2.a" ] || gf_die "$tarball holds no nghttp2: its libcurl has no HTTP/2"
}

# The folders holding the DLLs the programs load: the sysroot's and the cross
# compiler's runtime (libstdc++, libgcc_s, libwinpthread).
gf_win_dll_dirs() {
  printf '%s\n' "$GF_WIN_SYSROOT/bin" /usr/lib/gcc/$GF_MINGW_TRIPLE/*-posix /usr/$GF_MINGW_TRIPLE/lib
}

# Z:\... for a path of this machine (Wine maps Z: to /).
gf_win_path() { printf 'Z:%s' "$1" | tr '/' '\\'; }

# gf_win_prefix: a Wine prefix of its own in a temporary folder, headless, with WINEPATH
# on the DLL folders. The caller removes it with gf_win_prefix_remove (EXIT trap).
gf_win_prefix() {
  export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/gf-wine.XXXXXX")
  # No Mono or Gecko: their installers would ask on screen, and nothing here needs them.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  local d path=""
  while IFS= read -r d; do path+="${path:+;}$(gf_win_path "$d")"; done < <(gf_win_dll_dirs)
  export WINEPATH=$path
  DISPLAY= wineboot -i >/dev/null 2>&1 || gf_die "wineboot could not set up $WINEPREFIX"
  wineserver -w
  # One server for the whole session: by default it quits 3 s after its last program, and
  # a program starting in that moment fails at once without a word (seen under ctest).
  # Its system programs start with the first program and stay as long as the server does,
  # holding that program's output open: start them here, writing nowhere, so that a test
  # runner waiting for a test's output to end isn't kept waiting by them.
  wineserver -p || gf_die "could not start a wineserver for $WINEPREFIX"
  DISPLAY= gf_win_first_program || gf_die "Wine could not start a program in $WINEPREFIX"
}

# gf_win_first_program: the prefix's first program after its server started, which also
# starts the system programs. Seen once in about twenty fresh prefixes: that first start
# fails at once without a word. It is a start-up of Wine's, not of ours: tried up to three
# times, each failure told and its output kept in $WINEPREFIX/first-program.log.
gf_win_first_program() {
  local try
  for try in 1 2 3; do
    wine cmd /c exit </dev/null >"$WINEPREFIX/first-program.out" 2>&1 && return 0
    cat "$WINEPREFIX/first-program.out" >>"$WINEPREFIX/first-program.log"
    gf_log "wine: the first program in $WINEPREFIX failed to start (try $try of 3)"
    sleep 1
  done
  return 1
}

gf_win_prefix_remove() {
  [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ] || return 0
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}

# gf_win_deps FILE...: the DLLs these programs and libraries load that come from the
# sysroot or the cross compiler (system DLLs are left out), following their own imports.
gf_win_deps() {
  local -A seen=()
  local queue=("$@") f name d found
  while [ ${#queue[@]} -gt 0 ]; do
    f=${queue[0]}
    queue=("${queue[@]:1}")
    while IFS= read -r name; do
      [ -n "${seen[${name,,}]:-}" ] && continue
      seen[${name,,}]=1
      found=""
      while IFS= read -r d; do
        if [ -f "$d/$name" ]; then found="$d/$name"; break; fi
      done < <(gf_win_dll_dirs)
      if [ -n "$found" ]; then
        printf '%s\n' "$found"
        queue+=("$found")
      fi
    done < <($GF_MINGW_TRIPLE-objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p')
  done
}

# gf_win_verify_signatures CAFILE FILE...: each file carries an Authenticode signature whose
# digest matches its bytes and whose certificate chains to CAFILE (empty: the system's roots).
# Prints osslsigncode's report of each file to standard output; stops at the first failure.
gf_win_verify_signatures() {
  local cafile=$1 f out
  shift
  for f in "$@"; do
    if ! out=$(osslsigncode verify ${cafile:+-CAfile "$cafile"} -in "$f" 2>&1) ||
       ! grep -q '^Signature verification: ok' <<<"$out"; then
      printf '%s\n' "$out" | grep -E 'MISMATCH|Error|rror:|verification' >&2 || true
      gf_die "the Authenticode signature of $f does not verify"
    fi
    printf '%s: signed by %s; %s; %s\n' "$f" "$(grep -m1 'Subject:' <<<"$out" | sed 's/^[[:space:]]*Subject: //')" \
        "$(grep -m1 '^Signature verification' <<<"$out")" "$(grep -m1 -i -E '^Timestamp|timestamp' <<<"$out" || true)"
  done
}
