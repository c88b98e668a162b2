#!/usr/bin/env bash
# Browser end-to-end tests: the built server and a throw-away MariaDB on loopback, driven in
# Debian's Chromium through playwright-core. Usage: bash scripts/test_e2e.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-build}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
binary="$build_dir/orvanthedb-lumora"
[ -x "$binary" ] || { echo "no server binary at $binary: build it first (make build)" >&2; exit 1; }
for tool in /usr/bin/chromium mariadbd mariadb-install-db mariadb; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install_deps.sh test" >&2; exit 1; }
done
cd "$root/frontend"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --prefer-offline
fi
exec node e2e/run.mjs "$binary"
