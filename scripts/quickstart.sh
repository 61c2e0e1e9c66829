#!/usr/bin/env bash
# Sets everything up, installs the package into .venv and runs the quickstart.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
CCACHE_BASEDIR="$PWD" .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
.venv/bin/python examples/quickstart.py
