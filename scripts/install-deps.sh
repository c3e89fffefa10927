#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only those
# that are missing. Safe to run again: quiet when everything is present.
set -euo pipefail

# --fuzz adds the fuzzing toolchain (make fuzz, make fuzz-smoke): clang 19 and
# its runtime, which brings libFuzzer. The normal build stays on g++.
fuzz=0
if [ "${1:-}" = "--fuzz" ]; then
  fuzz=1
fi

packages=(
  g++ cmake ninja-build ccache pkg-config git python3 xdg-utils clang-format
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libfmt-dev
  libsqlite3-dev libssl-dev zlib1g-dev libcurl4-openssl-dev
  libgumbo-dev libre2-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The independent draft 2020-12 validator the schema validator is checked against.
  python3-jsonschema
  # An independent YAML reader checks the workflow files the designer writes.
  python3-yaml
  # Load generator and outside reference server of the HTTP throughput bench.
  wrk nginx-light
  # A headless browser checks the web front end's Content-Security-Policy.
  chromium
  # setfacl: the host-file save tests give files POSIX ACLs to keep.
  acl
  # ps: the outside reference the process snapshot bench is measured against.
  procps
  # The agent installer reads gzip/bzip2 tar and zip archives; its tests make
  # them with tar, bzip2 and zip.
  libarchive-dev zip bzip2
  # The cloud tests make a loopback certificate with openssl; the sandbox
  # fake and a runner test drop privileges and mounts with setpriv/unshare.
  openssl util-linux
  # The README's walk-through (run by a test) talks to the server with curl
  # and reads its answers with jq.
  curl jq
  # lld links the RelWithDebInfo and Debug programs (the top CMakeLists.txt
  # falls back to the compiler's default linker without it).
  lld
)
if [ "$fuzz" = 1 ]; then
  # llvm-19 brings llvm-symbolizer, which names the lines of a sanitizer report.
  packages+=(clang-19 libclang-rt-19-dev llvm-19)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm run the model providers' official clients in one test
# (tests/fakes/sdk-check). A Node.js installed from elsewhere brings its own
# npm and is as good as Debian's; Debian's would conflict with it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo_cmd=(sudo)
  fi
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The test-only npm packages of tests/fakes/sdk-check (the model providers'
# official clients) and tests/fakes/eventsource-check (an EventSource client),
# pinned by their lock files, installed again only when a lock file changed.
# Without them those tests skip, so a failure here does not stop the build.
for npm_check in sdk-check eventsource-check mcp-sdk-check; do
  npm_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/fakes/$npm_check"
  if [ -f "$npm_dir/package-lock.json" ] && command -v npm >/dev/null 2>&1; then
    stamp="$npm_dir/node_modules/.package-lock.json"
    if [ ! -f "$stamp" ] || [ "$npm_dir/package-lock.json" -nt "$stamp" ]; then
      echo "install-deps: installing the npm packages of tests/fakes/$npm_check" >&2
      (cd "$npm_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null) ||
        echo "install-deps: npm ci failed in tests/fakes/$npm_check; its test will skip" >&2
    fi
  fi
done
