#!/usr/bin/env bash
# Starts the local dev stack and runs a real migration end to end (arrives with the worker).
set -euo pipefail
echo "demo: the end-to-end migration is not wired yet"
