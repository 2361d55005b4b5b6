#!/usr/bin/env bash
# Builds each tests/fuzz/<name>_fuzz.cpp with clang's libFuzzer and runs it for a bounded
# time over its corpus (tests/fuzz/corpus/<name>/), which keeps every input that once crashed.
# <name>.sources lists the sources the target compiles; <name>.flags, when present, holds
# extra compile and link flags (libraries beyond OpenSSL). FUZZ_TARGETS="a b" runs only those;
# FUZZ_TIMEOUT is the seconds one input may take (generous: the machine may be loaded).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-60}
out=build-fuzz
mkdir -p "$out"
shopt -s nullglob
targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  for name in $FUZZ_TARGETS; do targets+=("tests/fuzz/${name}_fuzz.cpp"); done
else
  targets=(tests/fuzz/*_fuzz.cpp)
fi
# A target that does not build or that stops on an input does not keep the others from
# running; the failures are listed at the end and make the exit status non-zero.
failed=()
for f in "${targets[@]}"; do
  name=$(basename "$f" _fuzz.cpp)
  [ -f "$f" ] || { echo "no fuzz target $f" >&2; exit 1; }
  srcs=$(cat "tests/fuzz/${name}.sources" 2>/dev/null || true)
  flags=$(cat "tests/fuzz/${name}.flags" 2>/dev/null || true)
  echo "== fuzz $name (${secs}s)"
  # shellcheck disable=SC2086
  if ! clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc "$f" $srcs \
    -o "$out/${name}_fuzz" $flags -lcrypto -lpthread; then
    echo "== fuzz $name: does not build (a file missing from tests/fuzz/${name}.sources or a library from ${name}.flags?)" >&2
    failed+=("$name (build)")
    continue
  fi
  corpus="tests/fuzz/corpus/$name"
  mkdir -p "$corpus" "$out/corpus-$name"
  # Inputs that crash land in the kept corpus, where the unit tests read them back.
  if ! "$out/${name}_fuzz" -max_total_time="$secs" -timeout="${FUZZ_TIMEOUT:-30}" -artifact_prefix="$corpus/" \
    "$out/corpus-$name" "$corpus"; then
    failed+=("$name (stopped on an input, kept in $corpus/)")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target built and ran"

