#!/usr/bin/env bash
# Runs every test: the C++ units under CTest, then the Python surface under pytest
# against the package as `pip install .` builds it. Ends with the tests that skipped
# themselves and why (CTest does not fail them, and shows no output of a test that
# did not fail). With QEL_SANITIZE, both run on the sanitizer build: pytest against its
# qel_native, under the sanitizer runtime (scripts/sanitizer-python.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
dir=build/cpp
if [ -n "${QEL_SANITIZE:-}" ]; then
  dir="build/cpp-${QEL_SANITIZE//,/-}"
  # Any report fails its test at once (the build does not recover either). The
  # options that the caller set come after, and so win.
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi

# The skipped CTest tests, from the full output that CTest logs of every test:
# each with the reason that GoogleTest printed between "Skipped" and "[  SKIPPED ]".
ctest_skips() {
  local log="$dir/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '
    / Testing: / && /^[0-9]+\/[0-9]+ Testing: / { name = $3; reason = ""; inskip = 0 }
    /^\[  SKIPPED \] / { if (name != "" && !(name in seen)) { seen[name]; skipped[++n] = name; why[n] = reason }; inskip = 0; next }
    inskip && NF { reason = reason (reason == "" ? "" : " ") $0 }
    inskip { next }
    /: Skipped$/ || /^Skipped$/ { inskip = 1 }
    END {
      if (n == 0) exit
      printf "\nC++ tests skipped (%d):\n", n
      for (i = 1; i <= n; i++) printf "  %s: %s\n", skipped[i], (why[i] == "" ? "(no reason given)" : why[i])
    }' "$log"
}

set +e
ctest --test-dir "$dir" --output-on-failure -j "${QEL_JOBS:-$(nproc)}" --timeout 600 --test-output-size-passed 65536
ctest_rc=$?
set -e
ctest_skips
[ "$ctest_rc" = 0 ] || exit "$ctest_rc"
if [ -n "${QEL_SANITIZE:-}" ]; then
  python=$(scripts/sanitizer-python.sh)
else
  scripts/pip-install.sh
  python=.venv/bin/python
fi
# -rs: the skipped tests and their reasons, in the closing summary.
"$python" -m pytest -q -rs tests/python
