#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer
# (g++, PML_SANITIZE) into build/asan and runs the whole Python test suite
# against it. Extra arguments go to pytest.
#
#   fuzz/run_sanitized_tests.sh [PYTEST_ARGS...]
#
# Needs a python3 with pytest, the test extras and pybind11. The interpreter
# itself is not instrumented, so the ASan runtime is preloaded: it must come
# first in the process to see every allocation. Leak checking stays off:
# the interpreter keeps memory until exit by design, which would drown any
# report (leaks of the reader are the fuzz target's job). Any sanitizer
# report ends the process, so a test, or the run, fails on it.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/asan"
PY="${PYTHON:-python3}"
CXX_FOR_ASAN="${CXX:-g++}"

if [[ ! -f "$BUILD/build.ninja" ]]; then
  CXX="$CXX_FOR_ASAN" cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPML_SANITIZE=ON \
    -DPython_EXECUTABLE="$(command -v "$PY")" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)"
fi
nice cmake --build "$BUILD" --target _pml_core

# The C++ runtime is preloaded with it: the interpreter does not link it, and
# ASan can only intercept exception throwing when it is there at start-up.
LIBASAN="$("$CXX_FOR_ASAN" -print-file-name=libasan.so)"
LIBSTDCXX="$("$CXX_FOR_ASAN" -print-file-name=libstdc++.so)"
for lib in "$LIBASAN" "$LIBSTDCXX"; do
  if [[ ! -e "$lib" ]]; then
    echo "$lib not found for $CXX_FOR_ASAN" >&2
    exit 1
  fi
done

export LD_PRELOAD="$LIBASAN:$LIBSTDCXX${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# Python objects then come from malloc too, so an overrun into one shows.
export PYTHONMALLOC=malloc
export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"

# The tests must load the instrumented module, not an installed one.
loaded="$("$PY" -c 'import _pml_core; print(_pml_core.__file__)')"
if [[ "$loaded" != "$BUILD"/* ]]; then
  echo "loaded $loaded instead of the sanitizer build in $BUILD" >&2
  exit 1
fi
echo "== running the test suite against $loaded"
cd "$ROOT"
"$PY" -m pytest -q -p no:cacheprovider "$@"
