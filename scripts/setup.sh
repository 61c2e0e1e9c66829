#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine:
# Debian packages (as root, or through sudo), the pinned npm packages and the Python
# packages (into .venv). Idempotent, quiet when everything is already present, and
# safe to re-run after a failed or interrupted run: whatever is half-made is redone.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates openssl
  python3 python3-dev python3-venv
  libgtest-dev libgmock-dev
  libboost1.81-dev libfmt-dev libcurl4-openssl-dev libicu-dev libre2-dev libonig-dev libdbus-1-dev
  openssl
  gnome-keyring dbus libsecret-tools libssl-dev
  chromium
  espeak-ng pocketsphinx pocketsphinx-en-us
  strace

)
# The sanitizer builds (QEL_SANITIZE, see scripts/build.sh) are compiled by clang with its runtimes.
[ -z "${QEL_SANITIZE:-}" ] || APT_PACKAGES+=(clang-19 libclang-rt-19-dev)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -Eq "install ok (installed|triggers-)" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian; take Debian's only when none is present.
command -v npm >/dev/null || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || { echo "setup: installing Debian packages needs root (run as root or install sudo)" >&2; exit 1; }
    SUDO=sudo
  fi
  # Finish whatever an interrupted earlier install left unconfigured.
  if [ -n "$(dpkg --audit 2>/dev/null)" ]; then
    $SUDO env DEBIAN_FRONTEND=noninteractive dpkg --configure -a
  fi
  # Wait for another package manager run rather than fail on its lock.
  apt=(apt-get -qq -o DPkg::Lock::Timeout=600)
  $SUDO "${apt[@]}" update
  $SUDO env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y "${missing[@]}" >/dev/null
fi

# npm packages (tree-sitter core and grammars, test reference data), pinned by the lock
# file. The stamp is written only after a complete install, so an interrupted one is redone.
if [ -f package-lock.json ]; then
  stamp=node_modules/.qel-lock
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    echo "setup: installing npm packages"
    npm ci --include=dev --ignore-scripts --legacy-peer-deps --no-audit --no-fund --loglevel=error >/dev/null
    cp package-lock.json "$stamp"
  fi
fi

# Python: a project venv with the test tools. A venv that cannot run pip (made without
# python3-venv, or broken by a Python upgrade) is made again in place.
PY=${PYTHON:-python3}
if ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
  if [ -e .venv ]; then echo "setup: repairing .venv"; else echo "setup: creating .venv"; fi
  "$PY" -m venv --clear .venv
  rm -f .venv/.qel-requirements
fi
stamp=.venv/.qel-requirements
if [ ! -f "$stamp" ] || ! cmp -s scripts/requirements-dev.txt "$stamp" \
   || ! .venv/bin/python -c "import pytest, scikit_build_core, jsonschema" 2>/dev/null; then
  echo "setup: installing Python packages"
  .venv/bin/python -m pip install -q --disable-pip-version-check -r scripts/requirements-dev.txt
  cp scripts/requirements-dev.txt "$stamp"
fi
