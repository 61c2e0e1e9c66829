#!/usr/bin/env bash
# Builds the extension module through pip (scikit-build-core, into build/py-<tag>) and
# installs the package into .venv, printing the compile progress as it goes; the full
# output is kept in build/pip-install.log. QEL_JOBS sets the number of parallel compiles.
set -euo pipefail
cd "$(dirname "$0")/.."
# The pip build sits at the CTest build's folder depth and uses the same compiler, so with
# the same base folder every file the CTest build compiled is a compiler cache hit here.
export CCACHE_BASEDIR="$PWD"
# One compiler command for both builds: scikit-build-core would otherwise pass Python's
# own (g++ where CMake picks c++), and the compiler cache would not match them up.
export CC="${CC:-cc}" CXX="${CXX:-c++}"
export CMAKE_BUILD_PARALLEL_LEVEL="${QEL_JOBS:-$(nproc)}"
mkdir -p build
# A configure that failed or was interrupted leaves a cache without a build file: let
# the next configure start that folder afresh instead of from the stale cache.
for d in build/py-*/; do
  if [ -f "$d/CMakeCache.txt" ] && [ ! -f "$d/build.ninja" ] && [ ! -f "$d/Makefile" ]; then
    rm -rf "$d/CMakeCache.txt" "$d/CMakeFiles"
  fi
done
log=build/pip-install.log
echo "pip install: building the qel_native extension (full output: $log)"
set +o pipefail
.venv/bin/python -m pip install -v --disable-pip-version-check --no-build-isolation . 2>&1 \
  | tee "$log" \
  | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |warning:|error:|^Successfully installed' \
  | sed -u -E -e 's#^ +##' -e 's#^(\[[0-9]+/[0-9]+\]) Building (C|CXX) object (.*)/CMakeFiles/[^/]+\.dir/(.*)\.o$#\1 \3/\4#'
rc=${PIPESTATUS[0]}
set -o pipefail
if [ "$rc" != 0 ]; then
  echo "pip install: failed (exit $rc); the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit "$rc"
fi
