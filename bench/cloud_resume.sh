#!/usr/bin/env bash
# The resume of a cloud environment after an out-of-band sandbox pause
# against the one after an out-of-band runner kill, over the CloudEnvironmentE2E
# set-up (the real server in the e2b mode, the loopback sandbox service
# running the real runner, the TLS front, the GitHub and HTTPS git fakes).
#
#   bench/cloud_resume.sh [BUILD_DIR] [TRIALS]   # default $BUILD or "build", 5 trials
#
# Each trial pauses the sandbox (or kills its runner) behind the server's
# back and runs a turn; the test prints one CLOUD_RESUME line per resume with
# the time from its "sandbox_resume" running event to its "ready" ok event.
# The figure is median(after a pause) / median(after a kill): the paused
# runner dials back with its admission, the killed one is restarted after
# the resume's wait. It must be at most 0.3; exits non-zero otherwise or when
# the run cannot be made.
set -u

build_dir=${1:-${BUILD:-build}}
trials=${2:-5}
binary="$build_dir/tests/velmora_cloud_environment_test"

case "$trials" in
  '' | *[!0-9]* | 0) echo "cloud_resume: TRIALS must be a positive integer" >&2; exit 2 ;;
esac
[ -x "$binary" ] || { echo "cloud_resume: $binary not built" >&2; exit 2; }

log=$(mktemp "${TMPDIR:-/tmp}/cloud-resume.XXXXXX")
trap 'rm -f "$log"' EXIT

VELMORA_CLOUD_RESUME_TRIALS=$trials "$binary" \
  --gtest_filter='CloudEnvironmentE2E.ResumeAfterAPauseAgainstARestartAfterAKill' >"$log" 2>&1
status=$?

median() {
  sort -n | awk '{v[NR] = $1} END {if (NR == 0) {print -1} else if (NR % 2) {print v[(NR + 1) / 2]} else {print (v[NR / 2] + v[NR / 2 + 1]) / 2}}'
}
pause=$(sed -n 's/^CLOUD_RESUME kind=pause ms=\([0-9]*\)$/\1/p' "$log" | median)
kill=$(sed -n 's/^CLOUD_RESUME kind=kill ms=\([0-9]*\)$/\1/p' "$log" | median)
runs=$(grep -c '^CLOUD_RESUME ' "$log")

if [ "$status" -ne 0 ] || [ "$runs" -ne $((2 * trials)) ] || ! awk -v k="$kill" 'BEGIN {exit !(k > 0)}'; then
  echo "cloud_resume: the run failed (status $status, $runs of $((2 * trials)) resumes)" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
ratio=$(awk -v p="$pause" -v k="$kill" 'BEGIN {printf "%.3f", p / k}')
echo "cloud_resume: median resume after a pause ${pause} ms, after a runner kill ${kill} ms"
echo "cloud_resume: ratio=${ratio} (must be <= 0.3)"
if awk -v r="$ratio" 'BEGIN {exit !(r <= 0.3)}'; then
  echo "PASS cloud_resume"
  exit 0
fi
echo "FAIL cloud_resume"
exit 1
