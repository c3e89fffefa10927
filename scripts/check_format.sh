#!/usr/bin/env bash
# Fails when a tracked C++ file is not as clang-format (.clang-format at the
# top of the tree) would write it, naming each file and line. Changes
# nothing: run `clang-format -i FILE` to fix a file it names.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null 2>&1 || {
  echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
}

files=()
while IFS= read -r -d '' f; do
  # A tracked file deleted in the working tree is not there to check.
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z -- '*.h' '*.hpp' '*.cc' '*.cpp')

if [ ${#files[@]} -eq 0 ]; then
  exit 0
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 clang-format --dry-run -Werror --style=file; then
  echo "check-format: files above differ from clang-format's output" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
