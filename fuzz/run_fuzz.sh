#!/usr/bin/env bash
# Builds the fuzz target and fuzzes the reader for a given time.
#
#   fuzz/run_fuzz.sh SECONDS [--ci] [--jobs N]
#
# Needs clang with its sanitizer and libFuzzer runtimes (Debian: clang,
# libclang-rt-14-dev; llvm-14 for symbolized reports) and a python3 that has
# pybind11 (CMake looks for it). The seed corpus is written by
# fuzz/make_corpus.py; fuzz/corpus (the kept corpus) is fuzzed too, and every
# input in fuzz/crashes is replayed first.
#
# Without --ci the run then keeps what it learnt: the new inputs are merged
# into fuzz/corpus (inputs above 64 KiB are left out, so that it stays
# small), and any crash, leak, time-out or out-of-memory input is copied to
# fuzz/crashes as a regression fixture. With --ci nothing in the tree
# changes. --jobs N fuzzes in N processes (libFuzzer's fork mode). Exits
# non-zero when any input fails.
set -euo pipefail

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [--ci] [--jobs N]" >&2
  exit 2
fi
SECONDS_TO_RUN=$1
shift
CI_MODE=0
JOBS=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --ci) CI_MODE=1 ;;
    --jobs) JOBS=$2; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
KEPT="$ROOT/fuzz/corpus"
CRASHES="$ROOT/fuzz/crashes"
KEEP_MAX_BYTES=65536
PY="${PYTHON:-python3}"

mkdir -p "$BUILD"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPML_SANITIZE=ON -DPML_BUILD_FUZZ=ON \
    -DPython_EXECUTABLE="$(command -v "$PY")" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)"
fi
nice cmake --build "$BUILD" --target fuzz_reader

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
SYMBOLIZER="$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | head -n1 || true)"
[[ -n "$SYMBOLIZER" ]] && export ASAN_SYMBOLIZER_PATH="$SYMBOLIZER"
FUZZ="$BUILD/fuzz_reader"
FLAGS=(-max_len=131072 -timeout=10 -rss_limit_mb=2560 -print_final_stats=1)

rm -rf "$BUILD/seeds" "$BUILD/artifacts"
mkdir -p "$BUILD/artifacts" "$BUILD/work" "$KEPT"
"$PY" "$ROOT/fuzz/make_corpus.py" "$BUILD/seeds"

if compgen -G "$CRASHES/*" > /dev/null; then
  echo "== replaying $(ls "$CRASHES" | wc -l) kept crash inputs"
  "$FUZZ" "${FLAGS[@]}" "$CRASHES"/*
fi

echo "== fuzzing for ${SECONDS_TO_RUN}s"
LOG="$BUILD/fuzz.log"
status=0
PARALLEL=()
[[ "$JOBS" -gt 1 ]] && PARALLEL=(-fork="$JOBS")
nice "$FUZZ" "${FLAGS[@]}" "${PARALLEL[@]}" -max_total_time="$SECONDS_TO_RUN" \
  -artifact_prefix="$BUILD/artifacts/" "$BUILD/work" "$KEPT" "$BUILD/seeds" > "$LOG" 2>&1 || status=$?

grep -E '^#[0-9]+' "$LOG" | tail -n 1 || true
grep -E '^stat::' "$LOG" || true
found=$(find "$BUILD/artifacts" -type f | wc -l)
if [[ $status -ne 0 || $found -ne 0 ]]; then
  echo "== the fuzzer failed (exit $status, $found input(s)); the end of its log:" >&2
  tail -n 60 "$LOG" >&2
  if [[ $CI_MODE -eq 0 && $found -ne 0 ]]; then
    mkdir -p "$CRASHES"
    cp "$BUILD/artifacts"/* "$CRASHES/"
    echo "== kept in fuzz/crashes:" >&2
    ls "$BUILD/artifacts" >&2
  fi
  exit 1
fi

if [[ $CI_MODE -eq 0 ]]; then
  # A fresh minimal merge of the kept corpus and the new inputs.
  CAND="$BUILD/candidates"
  MERGED="$BUILD/merged"
  rm -rf "$CAND" "$MERGED"
  mkdir -p "$CAND" "$MERGED"
  # Inputs are named by the hash of their bytes: a name seen twice is one input.
  while IFS= read -r -d '' f; do
    [[ -e "$CAND/${f##*/}" ]] || cp "$f" "$CAND/"
  done < <(find "$KEPT" "$BUILD/work" -type f -size -$((KEEP_MAX_BYTES + 1))c -print0)
  "$FUZZ" "${FLAGS[@]}" -merge=1 "$MERGED" "$CAND" > "$BUILD/merge.log" 2>&1
  rm -rf "$KEPT"
  mv "$MERGED" "$KEPT"
  echo "== kept corpus: $(ls "$KEPT" | wc -l) inputs, $(du -sh "$KEPT" | cut -f1)"
fi
