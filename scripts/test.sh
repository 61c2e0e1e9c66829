#!/usr/bin/env bash
# Runs every test: the C++ units under CTest, then the Python surface under pytest
# against the package as `pip install .` builds it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
dir=build/cpp
[ -n "${QEL_SANITIZE:-}" ] && dir="build/cpp-${QEL_SANITIZE//,/-}"
ctest --test-dir "$dir" --output-on-failure -j "${QEL_JOBS:-$(nproc)}" --timeout 600
[ -n "${QEL_SANITIZE:-}" ] && exit 0
scripts/pip-install.sh
.venv/bin/python -m pytest -q tests/python
