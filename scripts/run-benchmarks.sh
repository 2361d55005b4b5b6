#!/usr/bin/env bash
# Runs every build/bin/bench-* program; each finishes by itself and prints key=value lines.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
for b in "$build"/bin/bench-*; do
  echo "== $(basename "$b")"
  "$b"
done
