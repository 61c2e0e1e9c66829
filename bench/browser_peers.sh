#!/usr/bin/env bash
# Observe beside Playwright on the same pages and the same Chromium: installs
# playwright-core (npm, into build/bench-peers; never a browser download: it
# drives /usr/bin/chromium) and runs bench/browser_peers.py.
#   bench/browser_peers.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
peers=build/bench-peers
mkdir -p "$peers"
if [ ! -d "$peers/node_modules/playwright-core" ]; then
  npm install --prefix "$peers" --no-save --no-audit --no-fund playwright-core@1.66.0 >/dev/null
fi
cp bench/browser_peer.mjs "$peers/"
exec .venv/bin/python bench/browser_peers.py "$PWD/$peers" "${1:-7}"
