#!/usr/bin/env bash
# Sets everything up, installs the package into .venv and runs the quickstart.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/pip-install.sh
.venv/bin/python examples/quickstart.py
