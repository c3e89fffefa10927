#!/usr/bin/env bash
# SIGKILL trials of the turn HTTP road: each trial starts a slow turn with an
# idempotency key, follows its stream, kills `velmora api` mid-turn (every
# other trial after a progressive save of the answer), restarts it on the same
# database and checks what the client saw against the runtime event log.
#
#   bench/crash_trials.sh [TRIALS] [BUILD_DIR]   # default 100 trials, $BUILD or "build"
#
# Drives the integration test TurnCrashLoop with VELMORA_CRASH_TRIALS, which
# prints one CRASH_TRIAL line per trial. Reports the trials run and the
# committed events the client saw that the log lost after a restart; exits
# non-zero when any were lost, when a trial's other checks failed, or when
# the run cannot be made. Takes a few seconds per trial, so it is not part of
# `make bench`.
set -u

trials=${1:-100}
build_dir=${2:-${BUILD:-build}}
binary="$build_dir/tests/velmora_integration_test"

case "$trials" in
  '' | *[!0-9]* | 0) echo "crash_trials: TRIALS must be a positive integer" >&2; exit 2 ;;
esac
[ -x "$binary" ] || { echo "crash_trials: $binary not built" >&2; exit 2; }

log=$(mktemp "${TMPDIR:-/tmp}/crash-trials.XXXXXX")
trap 'rm -f "$log"' EXIT

VELMORA_CRASH_TRIALS=$trials "$binary" --gtest_filter='TurnCrashLoop.*' >"$log" 2>&1
status=$?

ran=$(grep -c '^CRASH_TRIAL ' "$log")
lost=$(grep '^CRASH_TRIAL ' "$log" | sed -n 's/.* lost=\([0-9]*\).*/\1/p' | awk '{s += $1} END {print s + 0}')
saved=$(grep -c '^CRASH_TRIAL .*after_save=1' "$log")

echo "crash_trials: trials=$ran/$trials (after a progressive save: $saved)"
echo "crash_trials: lost committed events: $lost (must be 0)"
if [ "$lost" -eq 0 ] && [ "$ran" -eq "$trials" ] && [ "$status" -eq 0 ]; then
  echo "PASS crash_trials"
  exit 0
fi
grep -E 'Failure|Expected|Which is|actual|error' "$log" | head -40 >&2
echo "FAIL crash_trials (test exit $status)"
exit 1
