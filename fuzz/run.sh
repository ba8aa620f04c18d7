#!/usr/bin/env bash
# Run each loader's fuzz target for a fixed time; exit non-zero on a finding.
#
#   bash fuzz/run.sh                 # 60 s per target
#   FUZZ_SECONDS=300 bash fuzz/run.sh params forcing
#
# Needs the package and atheris installed (pip install ".[fuzz]"). New inputs
# go to a temporary folder, so the seed corpus in fuzz/corpus stays as it is;
# an input that fails is saved as fuzz/findings/TARGET-crash-... (or -timeout-,
# -oom-).
set -u
here="$(cd "$(dirname "$0")" && pwd)"
python="${PYTHON:-python3}"
seconds="${FUZZ_SECONDS:-60}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(params forcing basin)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$here/findings"
status=0
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    echo "== fuzzing $target for ${seconds} s"
    # Run outside the source tree, so that the installed package, not the source tree, is imported.
    (cd "$work" && "$python" "$here/fuzz_$target.py" \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -max_len=65536 \
        -artifact_prefix="$here/findings/$target-" \
        "$work/$target" "$here/corpus/$target") >"$work/$target.log" 2>&1
    code=$?
    tail -n 3 "$work/$target.log"
    if [ $code -ne 0 ]; then
        echo "== $target: FINDING (exit $code); log:"
        grep -v '^#[0-9]' "$work/$target.log" | tail -n 60
        status=1
    else
        echo "== $target: no finding"
    fi
done
exit $status
