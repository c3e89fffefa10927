#!/usr/bin/env bash
# The lock-heavy test programs under ThreadSanitizer (make tsan-smoke): the
# agent client's (every velmora_providers_acp*_test, so its parts come along
# by name), the agent executor's, the gateway's and the terminal's. Only they
# are built, in the tree of `make tsan` (Debug, -DVELMORA_TSAN=ON); each runs
# whole, JOBS at a time, and the run fails on a failing test or on any report,
# in the program or in a child it starts (their output is searched too).
#
#   scripts/tsan_smoke.sh BUILD JOBS
#
# A program's output is in BUILD/tsan-logs/<program>.log and is printed when
# it fails. scripts/tsan.supp silences third-party code only.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
build=$1
jobs=$2
programs='^velmora_(providers_acp(_[a-z0-9_]+)?|runnertool_acpexec|api_gateway|api_terminal|runnertool_terminalops)_test$'
# A whole program under ThreadSanitizer on a loaded machine; far above what
# one needs, so only a hang ends there.
limit=1200

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON >/dev/null || exit 1
mapfile -t names < <(ninja -C "$build" -t targets all | sed -n 's/^\(velmora_[a-z0-9_]*_test\): .*/\1/p' |
  grep -E "$programs" | sort -u)
# The executor's, the gateway's, the terminal's two and at least one of the
# agent client's: fewer means a rename left a program out.
if [ ${#names[@]} -lt 5 ]; then
  echo "tsan-smoke: expected the lock-heavy test programs, found: ${names[*]:-none}" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target "${names[@]}" || exit 1

export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
logs=$build/tsan-logs
rm -rf "$logs"
mkdir -p "$logs"

run_one() {
  local name=$1 log=$logs/$1.log start=$SECONDS
  timeout --kill-after=30 "$limit" "$build/tests/$name" >"$log" 2>&1
  echo "$? $((SECONDS - start))" >"$log.status"
}

for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$name" &
done
wait

status=0
for name in "${names[@]}"; do
  log=$logs/$name.log
  read -r rc seconds <"$log.status"
  reports=$(grep -cE '^(WARNING|ERROR|FATAL): ThreadSanitizer' "$log")
  if [ "$rc" -eq 0 ] && [ "$reports" -eq 0 ]; then
    echo "== $name: passed, no report (${seconds}s)"
  else
    [ "$rc" -eq 124 ] && rc="$rc (timed out after ${limit}s)"
    echo "== $name: FAILED, exit status $rc, $reports report(s) (${seconds}s); its output:"
    cat "$log"
    status=1
  fi
done
exit $status
