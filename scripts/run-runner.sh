#!/usr/bin/env bash
# `make runner`: starts build/bin/velmora-runner for the server that `make run`
# started. The connect secret comes from that server's database and reaches
# the runner only through its environment (never the command line, which
# other users can read); the runner removes it from its own environment at
# once.
#
#   VELMORA_DB_PATH        the database (default: the development database
#                          under the home directory, as `make run` uses)
#   VELMORA_ENGINE_WS_URL  the gateway (default ws://127.0.0.1:8080/internal/runner/connect)
#   VELMORA_RUNNER_ID      the runner id (default "dev", so the server's own
#                          "local" runner is never displaced)
set -euo pipefail
build="${1:-build}"
shift || true

db="${VELMORA_DB_PATH:-$HOME/.velmora-dev/velmora.dev.db}"
if [ ! -f "$db" ]; then
  echo "velmora-runner: no database at $db; start the server with 'make run' first" >&2
  exit 1
fi

secret="$(python3 - "$db" <<'PY'
import sqlite3, sys
con = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
row = con.execute(
    "SELECT value FROM settings WHERE key = 'internal.runner.connect_secret'").fetchone()
sys.stdout.write(row[0] if row else "")
PY
)"
if [ -z "$secret" ]; then
  echo "velmora-runner: $db holds no runner connect secret yet; start the server with 'make run' first" >&2
  exit 1
fi

args=()
if [ -z "${VELMORA_ENGINE_WS_URL:-}" ]; then
  args+=(--engine-url ws://127.0.0.1:8080/internal/runner/connect)
fi
if [ -z "${VELMORA_RUNNER_ID:-}" ]; then
  args+=(--runner-id dev)
fi
VELMORA_RUNNER_TOKEN="$secret" exec "$build/bin/velmora-runner" "${args[@]}" "$@"
