#!/usr/bin/env bash
# Configures and builds the C++ components with their tests into build/cpp
# (QEL_SANITIZE=address,undefined or thread builds into build/cpp-<sanitizer>, with the
# sanitized module qel_native beside them for scripts/test.sh to run pytest against).
# QEL_JOBS sets the number of parallel compiles (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
# Share compiler results between the CTest build and the pip build (build/py-*, at the
# same folder depth), and across clones.
export CCACHE_BASEDIR="$PWD"
# One compiler command for both builds: scikit-build-core would otherwise pass Python's
# own (g++ where CMake picks c++), and the compiler cache would not match them up.
export CC="${CC:-cc}" CXX="${CXX:-c++}"
dir=build/cpp
args=()
if [ -n "${QEL_SANITIZE:-}" ]; then
  dir="build/cpp-${QEL_SANITIZE//,/-}"
  # The sanitizer builds use clang's runtimes (scripts/setup.sh installs them): gcc 12's
  # ASan allocator can be left locked in a child forked while another thread allocates,
  # and the child then waits for ever on its first allocation.
  export CC=clang-19 CXX=clang++-19
  args+=(-DQEL_SANITIZE="$QEL_SANITIZE" -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
gen=(-G "Unix Makefiles"); genfile=Makefile
command -v ninja >/dev/null && { gen=(-G Ninja); genfile=build.ninja; }
# A configure that failed, was interrupted or used another generator leaves no usable
# generator file, and one made with another compiler cannot be switched over: configure
# again from scratch rather than build from a stale cache.
if [ ! -f "$dir/$genfile" ] || ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$CXX")" "$dir/CMakeCache.txt"; then
  cmake --fresh -S . -B "$dir" "${gen[@]}" -DPython_EXECUTABLE="$PWD/.venv/bin/python" "${args[@]}" >/dev/null
fi
cmake --build "$dir" -j "${QEL_JOBS:-$(nproc)}"
