# Shell helpers shared by scripts/bench and scripts/demo. Source it; it defines functions
# only. Every process started here is recorded and stopped by gf_stop_all, which the
# caller runs from its EXIT trap.

GF_PIDS=()

gf_log() { printf '%s\n' "$*" >&2; }
gf_die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Stops what this script started (by pid, children of this shell only): SIGTERM, then
# SIGKILL for whatever is still there after five seconds.
gf_stop_all() {
  local pid i
  for pid in "${GF_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${GF_PIDS[@]}"; do
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  GF_PIDS=()
}

# True when nothing listens on 127.0.0.1:$1.
gf_port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Prints a loopback port that nothing listens on right now. The caller still has to
# cope with losing the race for it (gf_nginx_start retries).
gf_free_port() {
  local port i
  for i in $(seq 1 200); do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 30000 ))
    if gf_port_is_free "$port"; then
      printf '%s\n' "$port"
      return 0
    fi
  done
  gf_die "no free loopback port found"
}

# Writes an nginx configuration serving $2 (web root) on 127.0.0.1:$3 into folder $1.
# With GF_NGINX_ACCESS_LOG set to a file, each response's body bytes, status and path go
# there (off otherwise: the benchmarks measure nginx without it); with
# GF_NGINX_ACCESS_FORMAT=protocol, its protocol ("HTTP/2.0"), status and path instead.
# With GF_NGINX_TLS_CERT and GF_NGINX_TLS_KEY (PEM files) it speaks https with HTTP/2.
gf_nginx_config() {
  local dir=$1 root=$2 port=$3 listen_extra="" tls_lines=""
  mkdir -p "$dir/tmp"
  if [ -n "${GF_NGINX_TLS_CERT:-}" ]; then
    listen_extra=" ssl http2"
    tls_lines="    ssl_certificate $GF_NGINX_TLS_CERT;
    ssl_certificate_key $GF_NGINX_TLS_KEY;"
  fi
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events {}
http {
  log_format sent '\$body_bytes_sent \$status \$uri';
  log_format protocol '\$server_protocol \$status \$uri';
  access_log ${GF_NGINX_ACCESS_LOG:-off}${GF_NGINX_ACCESS_LOG:+ ${GF_NGINX_ACCESS_FORMAT:-sent}};
  sendfile on;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types { application/json json; application/octet-stream bin exe; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port$listen_extra;
    root $root;
$tls_lines
  }
}
CONF
}

# gf_nginx_start DIR WEBROOT: serves WEBROOT on a free loopback port, in the
# background, with its configuration and logs in DIR. Sets GF_NGINX_PORT and
# GF_NGINX_URL (ending in "/", https with GF_NGINX_TLS_CERT). A port lost to another
# program is retried with another.
gf_nginx_start() {
  local dir=$1 root=$2 port pid attempt
  local nginx_bin=${GF_NGINX:-/usr/sbin/nginx}
  [ -x "$nginx_bin" ] || gf_die "nginx not found at $nginx_bin (run scripts/setup)"
  mkdir -p "$dir"
  for attempt in 1 2 3 4 5; do
    port=${GF_NGINX_FIXED_PORT:-$(gf_free_port)}
    gf_nginx_config "$dir" "$root" "$port"
    "$nginx_bin" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >>"$dir/nginx.out" 2>&1 &
    pid=$!
    GF_PIDS+=("$pid")
    local i
    for i in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if ! gf_port_is_free "$port"; then
        GF_NGINX_PORT=$port
        GF_NGINX_URL="http${GF_NGINX_TLS_CERT:+s}://127.0.0.1:$port/"
        return 0
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ -n "${GF_NGINX_FIXED_PORT:-}" ] && break
  done
  cat "$dir/error.log" >&2 2>/dev/null || true
  gf_die "nginx did not start (see above)"
}

# gf_pixel_rgb SOURCE X Y: prints "R G B" (0 to 255) of one pixel of an X window (its id) or
# of an image file; nothing when it can't be read.
gf_pixel_rgb() {
  local crop="1x1+$2+$3"
  if [ -f "$1" ]; then
    convert "$1" -crop "$crop" +repage -depth 8 txt:- 2>/dev/null
  else
    import -window "$1" -crop "$crop" +repage -depth 8 txt:- 2>/dev/null
  fi | sed -n 's/^0,0: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}

# gf_launch_is_go WINDOW: true when the patcher's Launch button (600,380, 88x44) shows the
# green Go style in the X window at 100 % (without a window manager, the window is the
# client area).
gf_launch_is_go() {
  local rgb
  rgb=$(gf_pixel_rgb "$1" 606 386) || true
  [ -n "$rgb" ] || return 1
  set -- $rgb
  [ "$2" -gt 150 ] && [ "$1" -lt 140 ] && [ "$3" -lt 170 ]
}

# gf_xvfb_start DIR [WIDTHxHEIGHT]: a virtual X server (1280x1024 unless given) on a display
# number of its own choosing.
# Sets GF_XVFB_DISPLAY (":N") and exports DISPLAY.
gf_xvfb_start() {
  local dir=$1 size=${2:-1280x1024} pid i
  mkdir -p "$dir"
  command -v Xvfb >/dev/null || gf_die "Xvfb not found (run scripts/setup)"
  : >"$dir/xvfb.display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$dir/xvfb.display" \
    >"$dir/xvfb.log" 2>&1 &
  pid=$!
  GF_PIDS+=("$pid")
  for i in $(seq 1 100); do
    if [ -s "$dir/xvfb.display" ]; then
      GF_XVFB_DISPLAY=":$(tr -d '[:space:]' <"$dir/xvfb.display")"
      export DISPLAY=$GF_XVFB_DISPLAY
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/xvfb.log" >&2 2>/dev/null || true
  gf_die "Xvfb did not start"
}

# Bytes free on the file system that holds $1, in GiB (rounded down).
gf_free_gib() {
  df -Pk "$1" | awk 'NR==2 { print int($4 / 1048576) }'
}
