#!/usr/bin/env bash
# The wheel under the oldest and the newest Python it supports: built and
# installed in a virtual environment of each, then the tests of the
# computations (the kernels, simulate, the array engine, states, leaks) run
# against it. An interpreter not on this machine (pyenv or PATH) is named and
# left out.
set -euo pipefail
cd "$(dirname "$0")/.."

TESTS=(tests/test_hru_balance.py tests/test_simulate.py tests/test_simulate_fast_paths.py tests/test_leaks.py
       tests/test_water_accounting.py tests/test_plain_engine.py tests/test_binding.py tests/test_fast.py
       tests/test_lag.py tests/test_kinematic.py tests/test_overland.py tests/test_infiltration.py
       tests/test_interflow.py tests/test_state.py)

find_python() {
  local v=$1
  if command -v pyenv >/dev/null 2>&1; then
    local root; root=$(pyenv root)
    for p in "$root"/versions/"$v".*/bin/python"$v"; do
      [ -x "$p" ] && { echo "$p"; return; }
    done
  fi
  command -v "python$v" 2>/dev/null || true
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for v in 3.9 3.13; do
  py=$(find_python "$v")
  if [ -z "$py" ]; then
    echo "== Python $v: not on this machine, left out"
    continue
  fi
  echo "== Python $v ($py)"
  "$py" -m venv "$work/venv$v"
  "$work/venv$v/bin/pip" install -q . pytest hypothesis numpy
  # Outside the source tree's package folder: the installed wheel is tested.
  "$work/venv$v/bin/pytest" -q -p no:cacheprovider "${TESTS[@]}"
done
