#!/usr/bin/env bash
# Builds the concurrency stress test with ThreadSanitizer into build/tsan
# and runs it on a synthesized capture large enough for every scan to split
# over two worker threads. Any ThreadSanitizer report fails the run.
#
#   stress/run_stress.sh [ROUNDS]
#
# Needs clang with its sanitizer runtimes (Debian: clang, libclang-rt-14-dev)
# and a python3 with pybind11 (CMake looks for it).
set -euo pipefail

ROUNDS="${1:-20}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/tsan"
PY="${PYTHON:-python3}"
CAPTURE="$BUILD/stress.pml"
EVENTS=420000

mkdir -p "$BUILD"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPML_TSAN=ON -DPML_BUILD_STRESS=ON \
    -DPython_EXECUTABLE="$(command -v "$PY")" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)"
fi
nice cmake --build "$BUILD" --target stress_reader

if [[ ! -f "$CAPTURE" ]]; then
  "$PY" "$ROOT/benchmarks/synthesize_capture.py" "$CAPTURE" --events "$EVENTS"
fi

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
SYMBOLIZER="$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | head -n1 || true)"
[[ -n "$SYMBOLIZER" ]] && export TSAN_SYMBOLIZER_PATH="$SYMBOLIZER"
"$BUILD/stress_reader" "$CAPTURE" "$ROUNDS"
