#!/usr/bin/env bash
# The loaders' fuzz targets, each for a short fixed time (FUZZ_SECONDS, default
# 30): any exception other than the loaders' documented errors fails the stage.
# Uses the test environment .venv (made by the README's test command) with the
# `fuzz` extra added.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/pip install -q ".[fuzz]"
PYTHON="$PWD/.venv/bin/python" FUZZ_SECONDS="${FUZZ_SECONDS:-30}" bash fuzz/run.sh
