#!/usr/bin/env bash
# Throughput of an authenticated GET that reads the store, next to GET
# /api/status in the same run, at 1, 16 and 64 connections.
#
#   bench/http_auth_throughput.sh [BUILD_DIR]     # default $BUILD, else "build"
#   DURATION=10s bench/http_auth_throughput.sh    # longer runs per level
#
# Starts BUILD_DIR/bin/velmora api on a free port in a fresh temporary HOME
# and a clean environment (nothing of the caller's data, database path or
# error-reporting settings is used), signs in through the development
# sign-in as a desktop client, and drives both routes with wrk. Prints, per
# level, requests per second with p50 and p99 latency for each route and the
# ratio authenticated/status, then two checks as PASS/FAIL lines. The
# figures are reported, not gated: the script exits non-zero only when the
# run itself cannot be made (no binary, no wrk, server not answering).
set -u

build_dir=${1:-${BUILD:-build}}
duration=${DURATION:-5s}
levels="1 16 64"  # the checks below read the 16 and 64 levels
startup_timeout=20

server_pid=""
work_dir=""

die() {
  echo "http_auth_throughput: $*" >&2
  exit 1
}

# shellcheck disable=SC2317 # called through the EXIT trap
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    # Give it the time a graceful stop takes, then make sure.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -9 "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  [ -n "$work_dir" ] && rm -rf "$work_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bin="$build_dir/bin/velmora"
[ -x "$bin" ] || die "no server binary at $bin (build first, or pass the build directory)"
command -v wrk >/dev/null 2>&1 || die "wrk not found (scripts/install-deps.sh installs it)"
command -v curl >/dev/null 2>&1 || die "curl not found (scripts/install-deps.sh installs it)"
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
until [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$base/api/status")" = "200" ]; do
  [ "$(date +%s)" -lt "$deadline" ] || {
    show_server_log
    die "the server on port $port did not answer GET /api/status within ${startup_timeout}s"
  }
  sleep 0.1
done

start=$(curl -s --max-time 5 "$base/api/auth/start?provider=local_dev&client_kind=desktop")
token=$(printf '%s' "$start" | sed -n 's/.*"session_token":"\([^"]*\)".*/\1/p')
[ -n "$token" ] || die "the development sign-in gave no session token: $start"

# A bench of 401s would measure nothing: the token must be taken.
probe=$(curl -s --max-time 5 -H "Authorization: Bearer $token" "$base/api/auth/bootstrap")
case "$probe" in
  *'"auth_state":"authenticated"'*) ;;
  *) die "GET /api/auth/bootstrap did not see the signed-in user: $probe" ;;
esac

# wrk's latency figure ("812.00us", "1.25ms", "2.01s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000
    else if (v ~ /ms$/) n = n
    else if (v ~ /m$/) n *= 60000
    else if (v ~ /s$/) n *= 1000
    printf "%.2f", n
  }'
}

# Runs wrk on one route at one level; sets rps, p50, p99 and bad (non-2xx
# answers plus socket errors).
measure() {
  local conns=$1 path=$2 auth=$3 threads out
  threads=$((conns < 4 ? conns : 4))
  if [ -n "$auth" ]; then
    out=$(wrk -t "$threads" -c "$conns" -d "$duration" --latency \
      -H "Authorization: Bearer $auth" "$base$path" 2>&1)
  else
    out=$(wrk -t "$threads" -c "$conns" -d "$duration" --latency "$base$path" 2>&1)
  fi
  rps=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ { print $2 }')
  p50=$(to_ms "$(printf '%s\n' "$out" | awk '$1 == "50%" { print $2 }')")
  p99=$(to_ms "$(printf '%s\n' "$out" | awk '$1 == "99%" { print $2 }')")
  bad=$(printf '%s\n' "$out" | awk '
    /Non-2xx or 3xx responses:/ { n += $NF }
    /Socket errors:/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) n += $i + 0 }
    END { print n + 0 }')
  if [ -z "$rps" ]; then
    echo "wrk failed on $path at $conns connections:" >&2
    printf '%s\n' "$out" >&2
    rps=0
  fi
}

echo "== HTTP throughput: GET /api/status and authenticated GET /api/auth/bootstrap" \
  "(wrk, ${duration} per run, server on port $port)"
row='%-5s | %12s %7s %7s | %12s %7s %7s | %s\n'
# shellcheck disable=SC2059 # one format for the heading and the rows
printf "$row" conns "status req/s" "p50 ms" "p99 ms" "auth req/s" "p50 ms" "p99 ms" auth/status
for c in $levels; do
  measure "$c" /api/status ""
  s_rps=$rps s_p50=$p50 s_p99=$p99 s_bad=$bad
  measure "$c" /api/auth/bootstrap "$token"
  a_rps=$rps a_p50=$p50 a_p99=$p99 a_bad=$bad
  ratio=$(awk -v a="$a_rps" -v s="$s_rps" 'BEGIN { if (s > 0) printf "%.1f%%", 100 * a / s; else print "n/a" }')
  # shellcheck disable=SC2059
  printf "$row" "$c" "$(printf '%.0f' "$s_rps")" "$s_p50" "$s_p99" \
    "$(printf '%.0f' "$a_rps")" "$a_p50" "$a_p99" "$ratio"
  [ "$s_bad" -eq 0 ] || echo "       status: $s_bad non-2xx answers or socket errors"
  [ "$a_bad" -eq 0 ] || echo "       auth:   $a_bad non-2xx answers or socket errors"
  case $c in
    16) auth_rps_16=$a_rps ;;
    64) auth_rps_64=$a_rps status_rps_64=$s_rps ;;
  esac
done

check() {
  if awk -v l="$2" -v r="$3" 'BEGIN { exit !(l + 0 >= r + 0) }'; then
    echo "PASS: $1"
  else
    echo "FAIL: $1"
  fi
}
check "auth at 64 >= 25% of status at 64 ($auth_rps_64 vs $status_rps_64 req/s)" \
  "$auth_rps_64" "$(awk -v s="$status_rps_64" 'BEGIN { print s / 4 }')"
check "auth at 64 >= auth at 16 ($auth_rps_64 vs $auth_rps_16 req/s)" "$auth_rps_64" "$auth_rps_16"
exit 0
