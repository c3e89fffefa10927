#!/usr/bin/env bash
# HTTP throughput against an outside reference measured in the same run.
# First the memory and threads an idle keep-alive connection costs the
# server; then GET /api/status of `velmora api` next to nginx serving the
# same bytes at 1, 16 and 64 keep-alive connections, and the authenticated
# store-reading GET /api/auth/bootstrap next to GET /api/status at 64.
#
#   bench/http_throughput.sh [BUILD_DIR]     # default $BUILD, else "build"
#   DURATION=5s ROUNDS=5 bench/http_throughput.sh
#
# Rounds alternate between the two sides, and each figure is the median of
# the rounds, so a machine that gets busier mid-run weighs on both alike. A
# run with any non-2xx answer or socket error counts as failed: nginx
# answering 403 (a root its workers cannot read) looks like a fast server.
# Starts BUILD_DIR/bin/velmora api on a free port in a fresh temporary HOME
# and a clean environment, and nginx on another free loopback port. Prints
# each ratio with its target as PASS/FAIL lines; exits non-zero only when the
# run itself cannot be made (no binary, no wrk or nginx, a server not
# answering).
set -u

build_dir=${1:-${BUILD:-build}}
duration=${DURATION:-3s}
rounds=${ROUNDS:-3}
idle_conns=${IDLE_CONNS:-2000}
startup_timeout=20

server_pid=""
nginx_pid=""
work_dir=""
www_dir=""

die() {
  echo "http_throughput: $*" >&2
  exit 1
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  # Give it the time a graceful stop takes, then make sure.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# shellcheck disable=SC2317 # called through the EXIT trap
cleanup() {
  stop_pid "$server_pid"
  stop_pid "$nginx_pid"
  [ -n "$work_dir" ] && rm -rf "$work_dir"
  [ -n "$www_dir" ] && rm -rf "$www_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bin="$build_dir/bin/velmora"
[ -x "$bin" ] || die "no server binary at $bin (build first, or pass the build directory)"
command -v wrk >/dev/null 2>&1 || die "wrk not found (scripts/install-deps.sh installs it)"
command -v python3 >/dev/null 2>&1 || die "python3 not found (scripts/install-deps.sh installs it)"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || die "nginx not found (scripts/install-deps.sh installs nginx-light)"
bin=$(cd "$(dirname "$bin")" && pwd)/velmora

work_dir=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench.XXXXXX") || die "cannot make a temporary directory"
mkdir -p "$work_dir/home"

# A clean environment: HOME is the temporary one, so the store, the log file
# and every setting live under it and go with it.
(
  cd "$work_dir/home" &&
    exec env -i HOME="$work_dir/home" PATH="/usr/bin:/bin" \
      VELMORA_ENV=development VELMORA_LOCAL_AUTH_ENABLED=true \
      "$bin" api -p 0
) >"$work_dir/stdout" 2>"$work_dir/stderr" &
server_pid=$!

show_server_log() {
  echo "--- server stderr (last lines) ---" >&2
  tail -n 20 "$work_dir/stderr" >&2
}

# The port comes from the startup line on stdout; then wait until the server
# answers, all within one deadline.
deadline=$(($(date +%s) + startup_timeout))
port=""
while [ -z "$port" ]; do
  kill -0 "$server_pid" 2>/dev/null || {
    show_server_log
    die "the server exited before announcing its port"
  }
  [ "$(date +%s)" -lt "$deadline" ] || {
    show_server_log
    die "the server did not announce its port within ${startup_timeout}s"
  }
  port=$(sed -n 's/.*"port":\([0-9][0-9]*\).*/\1/p' "$work_dir/stdout" | head -n 1)
  [ -n "$port" ] || sleep 0.1
done
base="http://127.0.0.1:$port"

# get <url> <what> [<bearer token>]: prints the status code ("code") or the
# body ("body") of one GET; 000 or nothing when the server does not answer.
get() {
  python3 - "$@" <<'PY'
import sys, urllib.error, urllib.request
url, what = sys.argv[1], sys.argv[2]
req = urllib.request.Request(url)
if len(sys.argv) > 3:
    req.add_header("Authorization", "Bearer " + sys.argv[3])
try:
    with urllib.request.urlopen(req, timeout=5) as r:
        code, body = r.status, r.read()
except urllib.error.HTTPError as e:
    code, body = e.code, e.read()
except OSError:
    code, body = 0, b""
sys.stdout.write("%03d" % code if what == "code" else body.decode("utf-8", "replace"))
PY
}
until [ "$(get "$base/api/status" code)" = "200" ]; do
  [ "$(date +%s)" -lt "$deadline" ] || {
    show_server_log
    die "the server on port $port did not answer GET /api/status within ${startup_timeout}s"
  }
  sleep 0.1
done

start=$(get "$base/api/auth/start?provider=local_dev&client_kind=desktop" body)
token=$(printf '%s' "$start" | sed -n 's/.*"session_token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || die "the development sign-in gave no session token: $start"

# A bench of 401s would measure nothing: the token must be taken.
probe=$(get "$base/api/auth/bootstrap" body "$token")
case "$probe" in
  *'"auth_state":"authenticated"'*) ;;
  *) die "GET /api/auth/bootstrap did not see the signed-in user: $probe" ;;
esac


# What an idle keep-alive connection costs, measured first, while the
# server's heap holds no pages freed by a load run: each connection makes
# one request and then waits; resident memory and threads are read before
# and after.
python3 - "$server_pid" "$port" "$idle_conns" <<'PY'
import resource, socket, sys, time
pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 100)), hard))
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
def threads():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("Threads:"):
            return int(line.split()[1])
req = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
def round_trip(s):
    s.sendall(req)
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, _, body = buf.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        body += s.recv(65536)
    if not head.startswith(b"HTTP/1.1 200"):
        raise SystemExit("idle bench: not a 200: %r" % head[:40])
warm = socket.create_connection(("127.0.0.1", port))
round_trip(warm)
time.sleep(0.5)
rss0, th0 = rss(), threads()
conns = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    round_trip(s)
    conns.append(s)
time.sleep(0.5)
rss1, th1 = rss(), threads()
print("%d idle keep-alive connections: %.0f bytes of server RSS each, %+d server threads" %
      (n, (rss1 - rss0) / n, th1 - th0))
print(("PASS" if rss1 - rss0 <= 2048 * n and th1 - th0 < n / 100 else "FAIL") +
      ": an idle keep-alive connection costs <= 2 KiB of RSS and no thread")
for s in conns:
    s.close()
PY

# nginx serves the very bytes GET /api/status answers with, from a folder its
# workers (user nobody when started as root) can read: a 0700 temporary
# folder would give 403s.
www_dir=$(mktemp -d /tmp/velmora-bench-www.XXXXXX) || die "cannot make the nginx folder"
chmod 755 "$www_dir"
mkdir -p "$www_dir/root/api" "$www_dir/run"
get "$base/api/status" body >"$www_dir/root/api/status" ||
  die "cannot read GET /api/status for nginx"
chmod -R a+rX "$www_dir/root"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$www_dir/run/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $www_dir/run/nginx.pid;
error_log $www_dir/run/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $www_dir/run/body;
  proxy_temp_path $www_dir/run/proxy;
  fastcgi_temp_path $www_dir/run/fastcgi;
  uwsgi_temp_path $www_dir/run/uwsgi;
  scgi_temp_path $www_dir/run/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $www_dir/root;
    default_type application/json;
  }
}
CONF
"$nginx_bin" -c "$www_dir/run/nginx.conf" -p "$www_dir/run" >"$www_dir/run/stdout" 2>&1 &
nginx_pid=$!
nginx_base="http://127.0.0.1:$nginx_port"
deadline=$(($(date +%s) + startup_timeout))
until [ "$(get "$nginx_base/api/status" code)" = "200" ]; do
  kill -0 "$nginx_pid" 2>/dev/null || {
    cat "$www_dir/run/stdout" "$www_dir/run/error.log" >&2 2>/dev/null
    die "nginx exited"
  }
  [ "$(date +%s)" -lt "$deadline" ] || die "nginx did not answer 200 within ${startup_timeout}s"
  sleep 0.1
done

# Runs wrk once; prints requests per second, or 0 for a run with non-2xx
# answers or socket errors (and notes it in $work_dir/failed).
wrk_rps() {
  local conns=$1 url=$2 auth=$3 threads out rps bad
  threads=$((conns < 4 ? conns : 4))
  if [ -n "$auth" ]; then
    out=$(wrk -t "$threads" -c "$conns" -d "$duration" -H "Authorization: Bearer $auth" "$url" 2>&1)
  else
    out=$(wrk -t "$threads" -c "$conns" -d "$duration" "$url" 2>&1)
  fi
  rps=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ { print $2 }')
  bad=$(printf '%s\n' "$out" | awk '
    /Non-2xx or 3xx responses:/ { n += $NF }
    /Socket errors:/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) n += $i + 0 }
    END { print n + 0 }')
  if [ -z "$rps" ] || [ "$bad" -ne 0 ]; then
    {
      echo "wrk run on $url at $conns connections failed ($bad bad answers):"
      printf '%s\n' "$out"
    } >&2
    echo "$url $conns" >>"$work_dir/failed"
    echo 0
    return
  fi
  echo "$rps"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

check() {  # name value target
  if awk -v v="$2" -v t="$3" 'BEGIN { exit !(v + 0 >= t + 0) }'; then
    echo "PASS: $1"
  else
    echo "FAIL: $1"
  fi
}

echo "== HTTP throughput vs nginx (wrk, $duration per run, median of $rounds alternating rounds;" \
  "velmora on $port, nginx with 4 workers on $nginx_port)"
nginx_ratio_64=0
for c in 1 16 64; do
  v=() n=()
  for r in $(seq "$rounds"); do
    # Alternate which side goes first, so neither always runs on a warmer machine.
    if [ $((r % 2)) -eq 1 ]; then
      v+=("$(wrk_rps "$c" "$base/api/status" "")")
      n+=("$(wrk_rps "$c" "$nginx_base/api/status" "")")
    else
      n+=("$(wrk_rps "$c" "$nginx_base/api/status" "")")
      v+=("$(wrk_rps "$c" "$base/api/status" "")")
    fi
  done
  vm=$(median "${v[@]}") nm=$(median "${n[@]}")
  ratio=$(awk -v a="$vm" -v b="$nm" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print 0 }')
  target=1.0
  [ "$c" -eq 1 ] && target=0.9
  printf '%-3s conns: status %8.0f req/s  nginx %8.0f req/s  (rounds: %s | %s)\n' "$c" "$vm" "$nm" \
    "$(printf '%.0f ' "${v[@]}")" "$(printf '%.0f ' "${n[@]}")"
  check "GET /api/status / nginx at $c connections = ${ratio}x (target >= ${target}x)" "$ratio" "$target"
  [ "$c" -eq 64 ] && nginx_ratio_64=$ratio
done

s=() a=()
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then
    s+=("$(wrk_rps 64 "$base/api/status" "")")
    a+=("$(wrk_rps 64 "$base/api/auth/bootstrap" "$token")")
  else
    a+=("$(wrk_rps 64 "$base/api/auth/bootstrap" "$token")")
    s+=("$(wrk_rps 64 "$base/api/status" "")")
  fi
done
sm=$(median "${s[@]}") am=$(median "${a[@]}")
ratio=$(awk -v a="$am" -v b="$sm" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print 0 }')
printf '64  conns: bootstrap %8.0f req/s  status %8.0f req/s\n' "$am" "$sm"
# A ratio of two capped figures says nothing: it passes only next to a status
# figure that keeps up with nginx in the same run.
name="GET /api/auth/bootstrap / GET /api/status at 64 connections = ${ratio}x (target >= 0.5x)"
if awk -v r="$nginx_ratio_64" 'BEGIN { exit !(r + 0 >= 1.0) }'; then
  check "$name" "$ratio" 0.5
else
  echo "FAIL: $name, but status itself is below nginx at 64 connections (${nginx_ratio_64}x)"
fi

if [ -s "$work_dir/failed" ]; then
  echo "FAIL: $(wc -l <"$work_dir/failed") wrk runs had non-2xx answers or socket errors"
fi
exit 0
