#!/usr/bin/env bash
# The build's figures on a fixed share of the machine: each figure runs its
# make command under `taskset -c $CPUS` with JOBS parallel jobs and prints one
# line: the figure, its wall time, its CPU time (user + system, every child
# included), and the command measured.
#
#   scripts/build_figures.sh [FIGURE...]      (default: all, in this order)
#
#   clean           a clone of HEAD, empty build folder, empty compiler cache
#                   (CCACHE_DIR a fresh temporary folder): make build
#   warm            a second clone at another path, the cache the clean build
#                   filled (the shared cache when clean did not run): make build
#   rebuild-cc      this tree: touch src/api/chats/chat_handler.cc, make build
#   rebuild-header  this tree: touch src/base/error.h, make build
#   test            this tree, after the build: make test
#   du              this tree: du -sh of the build folder
#
# clean, warm, rebuild-header and test need a quiet machine: on a shared one
# their times say more about the neighbours than about the build. The clones
# go under WORK and each is deleted after its figure (one build folder, about
# 11 GB, and the temporary cache at a time). The clones take HEAD: commit
# what is to be measured. This tree's figures first bring its build up to
# date, untimed.
#
# Environment: CPUS (default 0-7), JOBS (default 8), BUILD (default build),
# WORK (default a temporary folder).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cpus=${CPUS:-0-7}
jobs=${JOBS:-8}
build=${BUILD:-build}
figures=("$@")
[ ${#figures[@]} -gt 0 ] || figures=(clean warm rebuild-cc rebuild-header test du)
for f in "${figures[@]}"; do
  case $f in
    clean | warm | rebuild-cc | rebuild-header | test | du) ;;
    *) echo "build_figures: unknown figure $f" >&2; exit 2 ;;
  esac
done

work=""
cache=""
cleanup() {
  if [ -n "$work" ]; then rm -rf "$work"; fi
  if [ -n "$cache" ]; then rm -rf "$cache"; fi
}
trap cleanup EXIT
scratch() {
  if [ -z "$work" ]; then
    work=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/velmora-figures.XXXXXX")
  fi
}

# measure NAME DIR COMMAND...: runs the command in DIR, pinned, and prints the
# figure's line; its output goes to $log (shown when it fails).
log=$(mktemp)
measure() {
  local name=$1 dir=$2
  shift 2
  local t
  t=$(mktemp)
  if ! (cd "$dir" && /usr/bin/time -f '%e %U %S' -o "$t" taskset -c "$cpus" "$@") >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "build_figures: $name failed: $*" >&2
    rm -f "$t"
    exit 1
  fi
  local wall user sys
  read -r wall user sys <"$t"
  rm -f "$t"
  printf '%-15s wall %8.1f s  cpu %8.1f s  (%s; taskset -c %s, in %s)\n' \
    "$name" "$wall" "$(echo "$user + $sys" | bc)" "$*" "$cpus" "$dir"
}

# clone NAME: a clone of HEAD under WORK (call scratch first: this runs in
# a subshell).
clone() {
  local dir=$work/$1
  git clone -q --no-hardlinks "$root" "$dir"
  echo "$dir"
}

up_to_date=0
tree_build() {
  if [ $up_to_date = 0 ]; then
    (cd "$root" && taskset -c "$cpus" make build JOBS="$jobs") >"$log" 2>&1 ||
      { tail -n 40 "$log" >&2; echo "build_figures: make build failed in $root" >&2; exit 1; }
    up_to_date=1
  fi
}

for f in "${figures[@]}"; do
  case $f in
    clean)
      scratch
      cache=$(mktemp -d "${TMPDIR:-/tmp}/velmora-ccache.XXXXXX")
      dir=$(clone clean)
      # Room for the whole build, so the warm clone finds every object.
      CCACHE_DIR=$cache CCACHE_MAXSIZE=20G measure clean "$dir" make build JOBS="$jobs"
      rm -rf "$dir"
      ;;
    warm)
      scratch
      dir=$(clone warm)
      if [ -n "$cache" ]; then
        CCACHE_DIR=$cache CCACHE_MAXSIZE=20G measure warm "$dir" make build JOBS="$jobs"
      else
        measure warm "$dir" make build JOBS="$jobs"
      fi
      rm -rf "$dir"
      ;;
    rebuild-cc)
      tree_build
      touch "$root/src/api/chats/chat_handler.cc"
      measure rebuild-cc "$root" make build JOBS="$jobs"
      ;;
    rebuild-header)
      tree_build
      touch "$root/src/base/error.h"
      measure rebuild-header "$root" make build JOBS="$jobs"
      ;;
    test)
      tree_build
      measure test "$root" make test JOBS="$jobs"
      ;;
    du)
      printf '%-15s %s  (du -sh %s)\n' du "$(du -sh "$root/$build" | cut -f1)" "$root/$build"
      ;;
  esac
done
rm -f "$log"
