#!/usr/bin/env bash
# Coverage-guided fuzzing with clang and libFuzzer, under ASan + UBSan.
#
#   scripts/fuzz.sh build [TARGET...]          configure and build every target (or the ones
#                                              named, with what they link) into build/fuzz
#   scripts/fuzz.sh run TARGET [SECONDS] [libFuzzer flags...]
#                                              fuzz one target (default 300 s)
#   scripts/fuzz.sh merge TARGET               add the inputs of the last runs that reach
#                                              new code to the committed corpus
#   scripts/fuzz.sh list                       the targets
#
# A run starts from the committed corpus (<component>/fuzz/corpus/<target>/ and the
# component's fuzz/seeds/), keeps what it finds in build/fuzz-work/<target>/ and writes
# findings (crash-*, timeout-*, oom-*, slow-unit-*) to build/fuzz-findings/<target>/.
# Each input gets at most QEL_FUZZ_TIMEOUT seconds (10) and QEL_FUZZ_RSS_MB MiB (2048), and is
# at most QEL_FUZZ_MAX_LEN bytes (default: the largest input of the corpus, at least 4096).
#   scripts/fuzz.sh python [SECONDS] [libFuzzer flags...]
#                                              the Python-level target under Atheris, against the
#                                              module built into build/fuzz-python (instrumented,
#                                              ASan + UBSan without its vptr check, which Atheris's
#                                              runtime lacks; the C++ targets keep every check)
#   scripts/fuzz.sh python-merge               merge for the Python-level target
# clang and libFuzzer (Debian) and Atheris (PyPI) are installed here when missing: only
# fuzzing needs them, CI does not.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG=${QEL_FUZZ_CLANG:-clang-19}
BUILD=build/fuzz
PY_BUILD=build/fuzz-python  # the module apart: its build turns UBSan's vptr check off

targets() { ls -1 qel-*/fuzz/*.cpp | sed 's|/fuzz/| |; s|\.cpp$||'; }
component_of() { targets | awk -v t="$1" '$2 == t { print $1 }'; }

install_clang() {
  if ! command -v "$CLANG" >/dev/null || ! dpkg-query -W -f='${Status}' "libclang-rt-${CLANG#clang-}-dev" 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$CLANG" "libclang-rt-${CLANG#clang-}-dev" >/dev/null
  fi
}

# configure FOLDER ON|OFF: a fuzz build with or without the Python module. Run every
# time (cheap once configured), so that a folder configured otherwise before is set right.
configure() {
  gen=(); [ -f "$1/CMakeCache.txt" ] || { command -v ninja >/dev/null && gen=(-G Ninja); }
  CCACHE_BASEDIR="$PWD" cmake -S . -B "$1" "${gen[@]}" \
    -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="${CLANG/clang/clang++}" \
    -DQEL_BUILD_FUZZ=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_PYTHON="$2" -DQEL_BUILD_BENCH=OFF \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -DQEL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
}

case "${1:-}" in
  build)
    install_clang
    # The C++ targets are built without the module, so that every UBSan check stays on.
    configure "$BUILD" OFF
    shift
    only=(); for t in "$@"; do only+=(--target "$t"); done
    CCACHE_BASEDIR="$PWD" cmake --build "$BUILD" -j "${QEL_JOBS:-$(nproc)}" "${only[@]}"
    ;;
  list)
    targets | awk '{ print $2 " (" $1 ")" }'
    ;;
  run)
    t=${2:?target}; seconds=${3:-300}; shift $(( $# < 3 ? $# : 3 ))
    c=$(component_of "$t"); [ -n "$c" ] || { echo "fuzz: no target $t"; exit 2; }
    work=build/fuzz-work/$t; findings=build/fuzz-findings/$t
    mkdir -p "$work" "$findings"
    corpus=("$work")
    for d in "$c/fuzz/corpus/$t" "$c/fuzz/seeds"; do [ -d "$d" ] && corpus+=("$d"); done
    dict=(); [ -f "$c/fuzz/$t.dict" ] && dict=(-dict="$c/fuzz/$t.dict")
    # A length limit below the largest seed cuts that seed, and a run then starts far
    # below the coverage the corpus reaches: the default is the largest committed or
    # kept input (at least 4096), QEL_FUZZ_MAX_LEN overrides it.
    max_len=$(find "${corpus[@]}" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -1)
    max_len=${QEL_FUZZ_MAX_LEN:-$(( ${max_len:-0} > 4096 ? ${max_len:-0} : 4096 ))}
    exec "$BUILD/$c/$t" -max_total_time="$seconds" -timeout="${QEL_FUZZ_TIMEOUT:-10}" \
      -rss_limit_mb="${QEL_FUZZ_RSS_MB:-2048}" -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$findings/" "${dict[@]}" "$@" "${corpus[@]}"
    ;;
  merge)
    t=${2:?target}; c=$(component_of "$t"); [ -n "$c" ] || { echo "fuzz: no target $t"; exit 2; }
    mkdir -p "$c/fuzz/corpus/$t"
    "$BUILD/$c/$t" -set_cover_merge=1 -timeout="${QEL_FUZZ_TIMEOUT:-10}" -rss_limit_mb="${QEL_FUZZ_RSS_MB:-2048}" \
      "$c/fuzz/corpus/$t" "build/fuzz-work/$t"
    ;;
  python|python-merge)
    mode=$1; seconds=${2:-300}; shift $(( $# < 2 ? $# : 2 ))
    work=build/fuzz-work/python_readers_fuzz; findings=build/fuzz-findings/python_readers_fuzz
    mkdir -p "$work" "$findings"
    .venv/bin/python -c "import atheris" 2>/dev/null || .venv/bin/python -m pip install -q atheris==3.0.0
    install_clang
    configure "$PY_BUILD" ON
    CCACHE_BASEDIR="$PWD" cmake --build "$PY_BUILD" -j "${QEL_JOBS:-$(nproc)}" --target qel_native
    "$CLANG" -O1 -shared -fPIC -o "$PY_BUILD/atheris_shim.so" scripts/fuzz/atheris_shim.c
    # The module is instrumented for coverage and ASan + UBSan; Atheris's preload brings
    # their runtime and libFuzzer. Python's own leaks are not findings.
    export LD_PRELOAD="$(.venv/bin/python -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so $PWD/$PY_BUILD/atheris_shim.so"
    export PYTHONPATH="$PY_BUILD/qel-ffi-python" ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
    printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$PWD/.venv/bin/python" "$PWD/qel-ffi-python/fuzz/python_readers_fuzz.py" \
      > "$PY_BUILD/python_readers_fuzz"
    chmod +x "$PY_BUILD/python_readers_fuzz"
    export QEL_FUZZ_ARGV0="$PWD/$PY_BUILD/python_readers_fuzz"
    if [ "$mode" = python-merge ]; then
      exec .venv/bin/python qel-ffi-python/fuzz/python_readers_fuzz.py -set_cover_merge=1 \
        qel-ffi-python/fuzz/corpus/python_readers_fuzz "$work"
    fi
    exec .venv/bin/python qel-ffi-python/fuzz/python_readers_fuzz.py -max_total_time="$seconds" \
      -timeout="${QEL_FUZZ_TIMEOUT:-10}" -rss_limit_mb="${QEL_FUZZ_RSS_MB:-2048}" -print_final_stats=1 \
      -artifact_prefix="$findings/" "$@" "$work" qel-ffi-python/fuzz/corpus/python_readers_fuzz
    ;;
  *)
    sed -n '2,15p' "$0"; exit 2
    ;;
esac
