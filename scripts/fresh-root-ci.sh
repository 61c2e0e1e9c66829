#!/usr/bin/env bash
# Proves that CI passes on a fresh Debian 12 machine: builds a bare Debian 12 root file
# system with debootstrap (minbase: no Python, no compiler, no certificates), clones
# this repository's committed HEAD into it and runs `.ci/run` inside it under chroot, as
# root, with CI=true and no standard input. Nothing is preinstalled in the root: setup
# must install everything itself. Not part of CI; needs root, debootstrap and the
# Debian, npm and PyPI registries. Takes a while (a full build with an empty cache).
#
#   scripts/fresh-root-ci.sh [ROOT]     # ROOT: a folder to create (default under /var/tmp)
#
# QEL_FRESH_BASE=DIR copies DIR (a root made earlier by debootstrap and never used) instead
# of running debootstrap; QEL_KEEP_ROOT=1 keeps the root afterwards (for a look inside);
# QEL_DEBIAN_MIRROR picks the mirror. The run's output goes to the console and to
# ROOT.log. The mounts (/proc, /sys, /dev, /dev/pts, /dev/shm) are removed on exit.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
root="${1:-/var/tmp/qel-fresh-root.$$}"
mirror="${QEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

[ "$(id -u)" = 0 ] || { echo "fresh-root-ci: run as root (debootstrap, mount, chroot)" >&2; exit 1; }
[ -e "$root" ] && { echo "fresh-root-ci: $root exists; give a new folder" >&2; exit 1; }

mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
  done
  if [ "${QEL_KEEP_ROOT:-0}" != 1 ] && [ -d "$root" ]; then
    # Never delete through a mount that is still there.
    if ! grep -q " $root/" /proc/mounts; then rm -rf --one-file-system "$root"; fi
  fi
}
trap cleanup EXIT

if [ -n "${QEL_FRESH_BASE:-}" ]; then
  echo "fresh-root-ci: copying $QEL_FRESH_BASE to $root"
  cp -a "$QEL_FRESH_BASE" "$root"
else
  command -v debootstrap >/dev/null || { echo "fresh-root-ci: apt-get install debootstrap" >&2; exit 1; }
  echo "fresh-root-ci: debootstrap bookworm into $root"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 \
    || { tail -20 "$root.debootstrap.log" >&2; exit 1; }
fi

# The committed state, as CI sees it (a fresh clone; no build/, .venv or node_modules).
git clone -q --no-hardlinks "$repo" "$root/root/qel"
git -C "$root/root/qel" checkout -q "$(git -C "$repo" rev-parse HEAD)"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Where this machine reaches the registries through a TLS proxy with a CA of its own, a
# fresh machine of the same place trusts it too: give the root the extra CA files (the
# ca-certificates package that setup installs adds them to the system bundle), the npm
# and pip settings that name that bundle, and the certificate variables.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi
for f in /etc/npmrc /etc/pip.conf; do
  if [ -f "$f" ]; then cp "$f" "$root$f"; fi
done
cert_env=()
for v in SSL_CERT_FILE SSL_CERT_DIR NODE_EXTRA_CA_CERTS PIP_CERT REQUESTS_CA_BUNDLE CURL_CA_BUNDLE; do
  if [ -n "${!v:-}" ]; then cert_env+=("$v=${!v}"); fi
done

mnt() { mount "$@"; mounts+=("${*: -1}"); }
mnt -t proc proc "$root/proc"
mnt -t sysfs sysfs "$root/sys"
mnt --bind /dev "$root/dev"
mnt --bind /dev/pts "$root/dev/pts"
mnt -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"

echo "fresh-root-ci: running .ci/run in the fresh root (log: $root.log)"
set +e
chroot "$root" /usr/bin/env -i HOME=/root CI=true LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  ${QEL_JOBS:+QEL_JOBS=$QEL_JOBS} "${cert_env[@]}" \
  /bin/bash -c 'cd /root/qel && time bash .ci/run' </dev/null 2>&1 | tee "$root.log"
rc=${PIPESTATUS[0]}
set -e
# The CTest build and the pip build compile the same files: the second one should take
# them from the compiler cache (hits), which these counts show.
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/bin:/bin ccache -s 2>&1 | tee -a "$root.log" || true
echo "fresh-root-ci: .ci/run exited $rc"
exit "$rc"
