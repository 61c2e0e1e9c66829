#!/usr/bin/env bash
# Makes build/cpp-<sanitizer>/venv (QEL_SANITIZE names the build, as for scripts/build.sh):
# a Python environment that imports the sanitized qel_native of that build, for running
# the pytest suite against it. Its bin/python starts the interpreter of .venv with the
# sanitizer runtime that the module links preloaded (a sanitized module cannot be loaded
# into a process that was started without it) and the options that scripts/test.sh sets
# (no suppressions: none is needed). sys.executable is that
# bin/python, so the Python children a test starts, even with an environment of its own,
# load the same module under the same runtime; other programs (a shell, Chromium) run
# without it. The test tools come from .venv; the package from python/; pip's build of
# the module is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
san=${QEL_SANITIZE:?"set QEL_SANITIZE to the sanitizers of the build (address,undefined or thread)"}
root=$PWD
dir="$root/build/cpp-${san//,/-}"
venv="$dir/venv"
module=$(find "$dir/qel-ffi-python" -maxdepth 1 -name 'qel_native*.so' | head -n 1)
[ -n "$module" ] || { echo "sanitizer-python: no qel_native in $dir (run QEL_SANITIZE=$san scripts/build.sh)" >&2; exit 1; }
runtime=$(ldd "$module" | awk '/libclang_rt\.(asan|tsan)/ { print $3; exit }')
[ -n "$runtime" ] || { echo "sanitizer-python: $module links neither the address nor the thread sanitizer runtime (QEL_SANITIZE=$san; the Python suite runs under address,undefined or thread)" >&2; exit 1; }
base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
read -r version purelib < <(.venv/bin/python -c \
  'import sys, sysconfig; print("%d.%d.%d" % sys.version_info[:3], sysconfig.get_path("purelib"))')
site="$venv/lib/python${version%.*}/site-packages"

rm -rf "$venv"
mkdir -p "$venv/bin" "$site"
printf 'home = %s\ninclude-system-site-packages = false\nversion = %s\n' "$(dirname "$base")" "$version" > "$venv/pyvenv.cfg"

# The same options as scripts/test.sh, for children started with an environment of their
# own; options set by the caller come after and win. With ASan, Python allocates through
# malloc, so that the sanitizer sees every object (a reference dropped once too often is
# a use after free). The leak check at exit is off in Python: the interpreter stops its
# daemon threads at exit (the module's log thread is one) and never frees what only their
# frames held, in frame stacks of its own that LeakSanitizer does not scan, and the
# interpreter's stacks are too short (no frame pointers) to tell its allocations from
# ours. The C++ tests check our code for leaks. A failed malloc gives null as without
# ASan instead of ending the process, so Python raises MemoryError where the tests expect
# it; ASan's operator new still ends the process when it cannot allocate, which is why the
# tests that make our C++ code run out of memory skip themselves under ASan.
case "$san" in
  *address*)
    options='export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export PYTHONMALLOC=malloc' ;;
  *thread*)
    # numpy's OpenBLAS (in the test tools that write model files) synchronises its own
    # threads in ways ThreadSanitizer cannot see: it computes on the calling thread.
    options='export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  export OPENBLAS_NUM_THREADS=1' ;;
  *) options='export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"' ;;
esac
# The options are set once, by the first Python of a tree of processes (or one started
# with an environment of its own): the Pythons it starts see the environment it had.
cat > "$venv/bin/python" <<EOF
#!/bin/bash
# Python under the sanitizer runtime of $dir (made by scripts/sanitizer-python.sh).
if [ -z "\${QEL_TEST_SANITIZE:-}" ]; then
  export QEL_TEST_SANITIZE="$san"
  $options
fi
export QEL_SANITIZER_RUNTIME="$runtime"
export LD_PRELOAD="$runtime\${LD_PRELOAD:+:\$LD_PRELOAD}"
exec -a "$venv/bin/python" "$base" "\$@"
EOF
chmod +x "$venv/bin/python"
ln -s python "$venv/bin/python3"
# The tools some tests run from beside the interpreter (uv).
for tool in uv uvx; do
  [ -e ".venv/bin/$tool" ] && ln -s "$root/.venv/bin/$tool" "$venv/bin/$tool"
done

# The module with its type stub beside it, as pip installs them.
ln -s "$module" "$site/$(basename "$module")"
ln -s "$root/python/qel_native.pyi" "$site/qel_native.pyi"
cp "$root/scripts/sanitizer/qel_sanitizer_site.py" "$site/"
# The module first (this folder), then the package from the source tree, then the test tools.
printf 'import qel_sanitizer_site\n%s\n%s\n' "$root/python" "$purelib" > "$site/qel_sanitizer.pth"
echo "$venv/bin/python"
