#!/usr/bin/env bash
# Configures and builds the C++ components with their tests into build/cpp
# (QEL_SANITIZE=address,undefined or thread builds into build/cpp-<sanitizer>).
set -euo pipefail
cd "$(dirname "$0")/.."
# Share compiler results between the CTest build and the pip build, and across clones.
export CCACHE_BASEDIR="$PWD"
dir=build/cpp
args=()
if [ -n "${QEL_SANITIZE:-}" ]; then
  dir="build/cpp-${QEL_SANITIZE//,/-}"
  args+=(-DQEL_SANITIZE="$QEL_SANITIZE" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_PYTHON=OFF)
fi
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${gen[@]}" -DPython_EXECUTABLE="$PWD/.venv/bin/python" "${args[@]}" >/dev/null
fi
cmake --build "$dir" -j "${QEL_JOBS:-$(nproc)}"
