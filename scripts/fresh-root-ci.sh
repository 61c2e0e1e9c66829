#!/usr/bin/env bash
# Proves that CI passes on a fresh Debian 12 machine: builds a bare Debian 12 root file
# system with debootstrap (minbase: no Python, no compiler, no certificates), clones
# this repository's committed HEAD into it and runs `.ci/run` inside it under chroot, as
# root, with CI=true and no standard input. Nothing is preinstalled in the root: setup
# must install everything itself. Only /proc and /dev are mounted (no /sys, /dev/pts or
# /dev/shm), as in a minimal container: tests that need more make it themselves or skip
# with the reason. Not part of CI; needs root, debootstrap and the Debian, npm and PyPI
# registries. Takes a while (a full build with an empty cache).
#
#   scripts/fresh-root-ci.sh [ROOT]     # ROOT: a folder to create (default under /var/tmp)
#
# QEL_FRESH_BASE=DIR copies DIR (a root made earlier by debootstrap and never used) instead
# of running debootstrap; QEL_KEEP_ROOT=1 keeps the root afterwards (for a look inside);
# QEL_DEBIAN_MIRROR picks the mirror. The run's output goes to the console and to
# ROOT.log. The mounts are removed on exit.
#
# Repeating, to show a flaky test before it lands (after the one build of `.ci/run`):
#   QEL_REPEAT=N          runs the C++ tests (CTest) and the Python tests N more times
#   QEL_REPEAT_TESTS=RE   repeats only the CTest tests matching the regex RE (no Python)
#   QEL_BURNERS=K         keeps K busy loops running on the machine during the repeats
#   QEL_REUSE_ROOT=1      takes ROOT as left by an earlier run with QEL_KEEP_ROOT=1 (its
#                         packages, venv and compiler cache kept), checks out this
#                         repository's HEAD there and, when that changed the checkout,
#                         runs `.ci/run` again; then the repeats
# QEL_CCACHE_SEED=DIR copies the compiler cache DIR (this machine's, say) into the root
# before `.ci/run`: the build then takes most objects from it, where a busy machine would
# take hours to compile them all again. Everything else stays fresh; the log says so.
#
# Each round prints its result and time; a summary follows, and the exit code is non-zero
# when `.ci/run` or any round failed.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
root="${1:-/var/tmp/qel-fresh-root.$$}"
mirror="${QEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
repeat="${QEL_REPEAT:-0}"
reuse="${QEL_REUSE_ROOT:-0}"

[ "$(id -u)" = 0 ] || { echo "fresh-root-ci: run as root (debootstrap, mount, chroot)" >&2; exit 1; }
[[ "$repeat" =~ ^[0-9]+$ ]] || { echo "fresh-root-ci: QEL_REPEAT must be a count" >&2; exit 1; }
[[ "${QEL_BURNERS:-0}" =~ ^[0-9]+$ ]] || { echo "fresh-root-ci: QEL_BURNERS must be a count" >&2; exit 1; }
if [ "$reuse" = 1 ]; then
  [ -d "$root/root/qel/.git" ] || { echo "fresh-root-ci: $root holds no checkout to reuse" >&2; exit 1; }
else
  [ -e "$root" ] && { echo "fresh-root-ci: $root exists; give a new folder" >&2; exit 1; }
fi

mounts=()
burners=()
cleanup() {
  local i
  for i in "${burners[@]}"; do kill "$i" 2>/dev/null || true; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
  done
  if [ "${QEL_KEEP_ROOT:-0}" != 1 ] && [ "$reuse" != 1 ] && [ -d "$root" ]; then
    # Never delete through a mount that is still there.
    if ! grep -q " $root/" /proc/mounts; then rm -rf --one-file-system "$root"; fi
  fi
}
trap cleanup EXIT

ci_run=1
if [ "$reuse" = 1 ]; then
  was=$(git -C "$root/root/qel" rev-parse HEAD)
  git -C "$root/root/qel" fetch -q "$repo" HEAD
  git -C "$root/root/qel" checkout -q --detach FETCH_HEAD
  echo "fresh-root-ci: reusing $root at $(git -C "$root/root/qel" rev-parse --short HEAD)"
  [ "$was" != "$(git -C "$root/root/qel" rev-parse HEAD)" ] || ci_run=0
else
  if [ -n "${QEL_FRESH_BASE:-}" ]; then
    echo "fresh-root-ci: copying $QEL_FRESH_BASE to $root"
    cp -a "$QEL_FRESH_BASE" "$root"
  else
    command -v debootstrap >/dev/null || { echo "fresh-root-ci: apt-get install debootstrap" >&2; exit 1; }
    echo "fresh-root-ci: debootstrap bookworm into $root"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 \
      || { tail -20 "$root.debootstrap.log" >&2; exit 1; }
  fi

  # debootstrap lists the release alone; Debian 12 as installed also takes its point and
  # security updates (Chromium's among them: the release's own Chromium differs).
  if ! grep -q "bookworm-security" "$root/etc/apt/sources.list" 2>/dev/null; then
    echo "deb $mirror bookworm-updates main" >>"$root/etc/apt/sources.list"
    echo "deb http://deb.debian.org/debian-security bookworm-security main" >>"$root/etc/apt/sources.list"
  fi

  # The committed state, as CI sees it (a fresh clone; no build/, .venv or node_modules).
  git clone -q --no-hardlinks "$repo" "$root/root/qel"
  git -C "$root/root/qel" checkout -q "$(git -C "$repo" rev-parse HEAD)"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # Where this machine reaches the registries through a TLS proxy with a CA of its own, a
  # fresh machine of the same place trusts it too: give the root the extra CA files (the
  # ca-certificates package that setup installs adds them to the system bundle), the npm
  # and pip settings that name that bundle.
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  fi
  for f in /etc/npmrc /etc/pip.conf; do
    if [ -f "$f" ]; then cp "$f" "$root$f"; fi
  done
  if [ -n "${QEL_CCACHE_SEED:-}" ]; then
    echo "fresh-root-ci: seeding the root's compiler cache from $QEL_CCACHE_SEED (not a build from nothing)"
    mkdir -p "$root/root/.cache/ccache"
    # A cache in use has short-lived temporary files: one that vanished meanwhile is no loss.
    cp -a "$QEL_CCACHE_SEED/." "$root/root/.cache/ccache/" 2>/dev/null \
      || echo "fresh-root-ci: some cache files vanished while they were copied (only misses)"
    rm -rf "$root/root/.cache/ccache/tmp"
    # Its counts start at zero, so that the counts after the run are the run's own.
    if command -v ccache >/dev/null; then CCACHE_DIR="$root/root/.cache/ccache" ccache -z >/dev/null; fi
  fi
fi
# ... and the certificate variables.
cert_env=()
for v in SSL_CERT_FILE SSL_CERT_DIR NODE_EXTRA_CA_CERTS PIP_CERT REQUESTS_CA_BUNDLE CURL_CA_BUNDLE; do
  if [ -n "${!v:-}" ]; then cert_env+=("$v=${!v}"); fi
done

# /proc and /dev only. The bind is not recursive, so the machine's /dev/pts and /dev/shm
# mounts do not come along.
mnt() { mount "$@"; mounts+=("${*: -1}"); }
mnt -t proc proc "$root/proc"
mnt --bind /dev "$root/dev"

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root CI=true LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${QEL_JOBS:+QEL_JOBS=$QEL_JOBS} "${cert_env[@]}" \
    /bin/bash -c "cd /root/qel && $1" </dev/null
}

rc=0
if ((ci_run)); then
  echo "fresh-root-ci: running .ci/run in the root at commit $(git -C "$root/root/qel" rev-parse HEAD) (log: $root.log)"
  set +e
  in_root 'time bash .ci/run' 2>&1 | tee "$root.log"
  rc=${PIPESTATUS[0]}
  set -e
  # The CTest build and the pip build compile the same files: the second one should take
  # them from the compiler cache (hits), which these counts show.
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/bin:/bin ccache -s 2>&1 | tee -a "$root.log" || true
  echo "fresh-root-ci: .ci/run exited $rc"
else
  echo "fresh-root-ci: the checkout is unchanged and built: straight to the repeats"
fi

if ((repeat > 0)) && [ "$rc" = 0 ]; then
  # One log per run of this script: two may repeat in one kept root at once.
  repeat_log="$root.repeat.$$.log"
  for ((i = 0; i < ${QEL_BURNERS:-0}; i++)); do
    (while :; do :; done) &
    burners+=($!)
  done
  ctest_cmd="ctest --test-dir build/cpp --output-on-failure -j ${QEL_JOBS:-$(nproc)} --timeout 600"
  if [ -n "${QEL_REPEAT_TESTS:-}" ]; then
    ctest_cmd+=" -R $(printf '%q' "$QEL_REPEAT_TESTS")"
  fi
  echo "fresh-root-ci: $repeat rounds${QEL_REPEAT_TESTS:+ of the CTest tests matching '$QEL_REPEAT_TESTS'}" \
       "with ${#burners[@]} busy loops (log: $repeat_log)" | tee -a "$repeat_log"
  failed_rounds=0
  start=$SECONDS
  for ((r = 1; r <= repeat; r++)); do
    line="round $r/$repeat:"
    ok=1
    t=$SECONDS
    if in_root "$ctest_cmd" >>"$repeat_log" 2>&1; then line+=" ctest passed"; else line+=" ctest FAILED"; ok=0; fi
    summary=$(grep -E "tests passed, [0-9]+ tests failed out of" "$repeat_log" | tail -1)
    line+=" ($((SECONDS - t)) s; ${summary})"
    if [ -z "${QEL_REPEAT_TESTS:-}" ]; then
      t=$SECONDS
      if in_root '.venv/bin/python -m pytest -q -p no:cacheprovider tests/python' >>"$repeat_log" 2>&1; then
        line+=", pytest passed"
      else
        line+=", pytest FAILED"; ok=0
      fi
      summary=$(grep -E "^[0-9]+ (passed|failed)|[0-9]+ (passed|failed).* in [0-9.]+s" "$repeat_log" | tail -1)
      line+=" ($((SECONDS - t)) s; ${summary})"
    fi
    ((ok)) || failed_rounds=$((failed_rounds + 1))
    echo "fresh-root-ci: $line" | tee -a "$repeat_log"
  done
  echo "fresh-root-ci: $((repeat - failed_rounds)) of $repeat rounds passed in $((SECONDS - start)) s" | tee -a "$repeat_log"
  ((failed_rounds == 0)) || rc=1
fi
exit "$rc"
