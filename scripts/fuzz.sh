#!/usr/bin/env bash
# Runs the libFuzzer harnesses of a fuzz build (make fuzz, make fuzz-smoke).
#
#   scripts/fuzz.sh run   BUILD SECONDS PARALLEL   # each harness SECONDS long
#   scripts/fuzz.sh smoke BUILD 0       PARALLEL   # each over its corpus, a few
#                                                  # thousand executions more
#   scripts/fuzz.sh merge BUILD NAME DIR...        # minimise DIRs into the corpus
#
# A harness starts from fuzz/corpus/<name>/ (read only: new inputs go to
# BUILD/corpus/<name>/) with fuzz/dict/<name>.dict when there is one. A
# fault stops the run; its input is in BUILD/artifacts/. The summary gives,
# per harness, the executions, executions per second and the coverage
# (cov: edges, ft: features) at the start and at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

mode=$1
build=$2
harnesses=(http_request websocket jsonrpc json sse runnerproto multipart paths git)
# Inputs longer than libFuzzer's default of 4096 bytes reach the limits of
# the socket harnesses (bodies past the limit, frames past the message cap).
max_len() {
  case $1 in
    http_request | websocket) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

flags() {
  local name=$1
  local f=(-max_len="$(max_len "$name")" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
    -artifact_prefix="$build/artifacts/$name-")
  [ -f "fuzz/dict/$name.dict" ] && f+=(-dict="fuzz/dict/$name.dict")
  printf '%s\n' "${f[@]}"
}

run_one() {
  local kind=$1 name=$2 seconds=$3
  local bin="$build/fuzz/fuzz_$name" log="$build/logs/$name.log"
  mkdir -p "$build/corpus/$name" "fuzz/corpus/$name" "$build/artifacts" "$build/logs"
  local limit
  if [ "$kind" = smoke ]; then
    # The corpus once, then 4000 fuzzed inputs (bounded in time as well).
    local n
    n=$(find "fuzz/corpus/$name" -type f | wc -l)
    limit=(-runs=$((n + 4000)) -max_total_time=120)
  else
    limit=(-max_total_time="$seconds")
  fi
  mapfile -t f < <(flags "$name")
  "$bin" "${f[@]}" "${limit[@]}" "$build/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1
  local rc=$?
  summary "$name" "$log" "$rc"
  return $rc
}

# One line per harness from its log.
summary() {
  local name=$1 log=$2 rc=$3
  local start end execs rate
  start=$(grep -m1 -oE 'INITED cov: [0-9]+ ft: [0-9]+' "$log" | sed 's/INITED //')
  end=$(grep -oE "#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)[[:space:]]+cov: [0-9]+ ft: [0-9]+" "$log" | tail -1 |
    sed -E "s/#[0-9]+[[:space:]]+[A-Z]+[[:space:]]+//")
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$')
  rate=$(grep -oE 'stat::average_exec_per_sec:[[:space:]]+[0-9]+' "$log" | grep -oE '[0-9]+$')
  local status=ok
  if [ "$rc" -ne 0 ]; then
    status="FAILED (exit $rc; see $log and $build/artifacts/$name-*)"
  fi
  printf '%-13s execs %10s  %7s/s  start [%s]  end [%s]  %s\n' "$name" "${execs:-?}" \
    "${rate:-?}" "${start:-?}" "${end:-?}" "$status"
}

case $mode in
  run | smoke)
    seconds=$3
    parallel=${4:-4}
    export -f run_one summary flags max_len
    export build
    printf '%s\n' "${harnesses[@]}" |
      xargs -P "$parallel" -I{} bash -c "run_one $mode {} $seconds"
    ;;
  merge)
    name=$3
    shift 3
    mapfile -t f < <(flags "$name")
    mkdir -p "fuzz/corpus/$name" "$build/artifacts"
    "$build/fuzz/fuzz_$name" "${f[@]}" -merge=1 "fuzz/corpus/$name" "$@"
    ;;
  *)
    echo "usage: $0 run|smoke BUILD SECONDS [PARALLEL] | merge BUILD NAME DIR..." >&2
    exit 2
    ;;
esac
