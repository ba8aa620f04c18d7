#!/usr/bin/env bash
# The test suite on a build with AddressSanitizer and UndefinedBehaviorSanitizer:
# any report ends the run with a failure. Uses its own virtual environment and
# build folder (.venv-sanitize, build/sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS"
[ -x .venv-sanitize/bin/python ] || python3 -m venv .venv-sanitize
.venv-sanitize/bin/pip install -q ".[test]" \
  -C build-dir=build/sanitize \
  -C cmake.define.CMAKE_CXX_FLAGS="$flags" \
  -C cmake.define.CMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -C cmake.define.CMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined"
# The interpreter itself is not instrumented: the runtimes are preloaded.
# Leak checking is off (the interpreter keeps memory to its exit by design).
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
# An allocation the allocator cannot make returns NULL, as the system's malloc
# does, so that Python raises MemoryError (a property test may repeat a text
# 10**13 times) instead of the sanitizer stopping the process.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Run from the tests folder so that the installed (instrumented) package is imported.
cd tests
../.venv-sanitize/bin/python -m pytest -q -p no:cacheprovider
