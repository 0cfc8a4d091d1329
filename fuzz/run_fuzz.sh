#!/usr/bin/env bash
# Builds the fuzz targets and fuzzes them, one after another, for a given
# total time.
#
#   fuzz/run_fuzz.sh SECONDS [--ci] [--jobs N] [--target NAME]...
#
# Targets (fuzz/fuzz_NAME.cpp): open (header, offsets, process and module
# tables, strict and salvage), event (one event record rendered in a fixed
# context), filter (a filter tree compiled and scanned over a fixed
# capture) and reader (a whole capture through every stage). Without
# --target every target runs, each for an equal share of SECONDS.
#
# Needs clang with its sanitizer and libFuzzer runtimes (Debian: clang,
# libclang-rt-14-dev; llvm-14 for symbolized reports) and a python3 that has
# pybind11 (CMake looks for it). The seeds are written by
# fuzz/make_corpus.py; fuzz/corpus/NAME (the kept corpus) is fuzzed too,
# and every input in fuzz/crashes/NAME is replayed first.
#
# Without --ci the run then keeps what it learnt: the new inputs are merged
# into fuzz/corpus/NAME (inputs above 64 KiB are left out, so that it stays
# small), and any crash, leak, time-out or out-of-memory input is copied to
# fuzz/crashes/NAME as a regression fixture. With --ci nothing in the tree
# changes. --jobs N fuzzes in N processes (libFuzzer's fork mode). Exits
# non-zero when any input fails.
set -euo pipefail

ALL_TARGETS=(open event filter reader)
usage() {
  echo "usage: $0 SECONDS [--ci] [--jobs N] [--target open|event|filter|reader]..." >&2
  exit 2
}
[[ $# -ge 1 && "$1" =~ ^[0-9]+$ ]] || usage
SECONDS_TO_RUN=$1
shift
CI_MODE=0
JOBS=1
TARGETS=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --ci) CI_MODE=1 ;;
    --jobs) JOBS=$2; shift ;;
    --target)
      [[ " ${ALL_TARGETS[*]} " == *" $2 "* ]] || usage
      TARGETS+=("$2"); shift ;;
    *) echo "unknown option $1" >&2; usage ;;
  esac
  shift
done
[[ ${#TARGETS[@]} -gt 0 ]] || TARGETS=("${ALL_TARGETS[@]}")
SHARE=$((SECONDS_TO_RUN / ${#TARGETS[@]}))
[[ $SHARE -ge 1 ]] || SHARE=1

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
KEEP_MAX_BYTES=65536
PY="${PYTHON:-python3}"

mkdir -p "$BUILD"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPML_SANITIZE=ON -DPML_BUILD_FUZZ=ON \
    -DPython_EXECUTABLE="$(command -v "$PY")" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)"
fi
nice cmake --build "$BUILD" --target "${TARGETS[@]/#/fuzz_}"

# Allocation stacks cost a sixth of a run; a kept crash input replayed
# without this option reports them.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:malloc_context_size=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
SYMBOLIZER="$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | head -n1 || true)"
[[ -n "$SYMBOLIZER" ]] && export ASAN_SYMBOLIZER_PATH="$SYMBOLIZER"

rm -rf "$BUILD/seeds"
"$PY" "$ROOT/fuzz/make_corpus.py" "$BUILD/seeds"

# The options of one target: whole captures are long, records and filter
# trees short.
target_flags() {
  local flags=(-timeout=10 -rss_limit_mb=2560 -print_final_stats=1)
  case "$1" in
    open) flags+=(-max_len=65536) ;;
    event) flags+=(-max_len=16384) ;;
    filter) flags+=(-max_len=2048 -dict="$BUILD/seeds/filter.dict") ;;
    reader) flags+=(-max_len=131072) ;;
  esac
  echo "${flags[@]}"
}

# Fuzzes one target for $SHARE seconds; non-zero when an input failed.
fuzz_target() {
  local name=$1
  local fuzz="$BUILD/fuzz_$name" kept="$ROOT/fuzz/corpus/$name" crashes="$ROOT/fuzz/crashes/$name"
  local work="$BUILD/work/$name" artifacts="$BUILD/artifacts/$name" log="$BUILD/fuzz-$name.log"
  local flags
  read -r -a flags <<< "$(target_flags "$name")"
  rm -rf "$artifacts"
  mkdir -p "$artifacts" "$work" "$kept"

  if compgen -G "$crashes/*" > /dev/null; then
    echo "== $name: replaying $(ls "$crashes" | wc -l) kept crash inputs"
    "$fuzz" "${flags[@]}" "$crashes"/*
  fi

  echo "== $name: fuzzing for ${SHARE}s"
  local status=0 parallel=()
  [[ "$JOBS" -gt 1 ]] && parallel=(-fork="$JOBS")
  nice "$fuzz" "${flags[@]}" "${parallel[@]}" -max_total_time="$SHARE" \
    -artifact_prefix="$artifacts/" "$work" "$kept" "$BUILD/seeds/$name" > "$log" 2>&1 || status=$?

  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -E '^stat::' "$log" || true
  local found
  found=$(find "$artifacts" -type f | wc -l)
  if [[ $status -ne 0 || $found -ne 0 ]]; then
    echo "== $name: the fuzzer failed (exit $status, $found input(s)); the end of its log:" >&2
    tail -n 60 "$log" >&2
    if [[ $CI_MODE -eq 0 && $found -ne 0 ]]; then
      mkdir -p "$crashes"
      cp "$artifacts"/* "$crashes/"
      echo "== kept in fuzz/crashes/$name:" >&2
      ls "$artifacts" >&2
    fi
    return 1
  fi

  if [[ $CI_MODE -eq 0 ]]; then
    # A fresh minimal merge of the kept corpus and the new inputs.
    local cand="$BUILD/candidates/$name" merged="$BUILD/merged/$name"
    rm -rf "$cand" "$merged"
    mkdir -p "$cand" "$merged"
    # Inputs are named by the hash of their bytes: a name seen twice is one input.
    while IFS= read -r -d '' f; do
      [[ -e "$cand/${f##*/}" ]] || cp "$f" "$cand/"
    done < <(find "$kept" "$work" -type f -size -$((KEEP_MAX_BYTES + 1))c -print0)
    "$fuzz" "${flags[@]}" -merge=1 "$merged" "$cand" > "$BUILD/merge-$name.log" 2>&1
    rm -rf "$kept"
    mv "$merged" "$kept"
    echo "== $name: kept corpus: $(ls "$kept" | wc -l) inputs, $(du -sh "$kept" | cut -f1)"
  fi
}

failed=()
for name in "${TARGETS[@]}"; do
  fuzz_target "$name" || failed+=("$name")
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "== failed: ${failed[*]}" >&2
  exit 1
fi
