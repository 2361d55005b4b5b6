#!/usr/bin/env bash
# Builds each tests/fuzz/<name>_fuzz.cpp with clang's libFuzzer and runs it for a bounded
# time over its corpus (tests/fuzz/corpus/<name>/), which keeps every input that once crashed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-60}
out=build-fuzz
mkdir -p "$out"
shopt -s nullglob
for f in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$f" _fuzz.cpp)
  srcs=$(cat "tests/fuzz/${name}.sources" 2>/dev/null || true)
  echo "== fuzz $name (${secs}s)"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc "$f" $srcs -o "$out/${name}_fuzz" -lcrypto -lpthread
  corpus="tests/fuzz/corpus/$name"
  mkdir -p "$corpus" "$out/corpus-$name"
  # Inputs that crash land in the kept corpus, where the unit tests read them back.
  "$out/${name}_fuzz" -max_total_time="$secs" -timeout=5 -artifact_prefix="$corpus/" "$out/corpus-$name" "$corpus"
done
