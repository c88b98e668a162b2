#!/usr/bin/env bash
# Browser bench through the real server and MariaDB. Usage: bench/browser/run.sh [BUILD_DIR] [ROWS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="${1:-build}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
cd "$root/frontend"
[ -d node_modules ] || npm ci --no-audit --no-fund
# The wire-size probe reuses the app's own protocol client, compiled on the fly by Vite's loader.
exec npx vite-node "$root/bench/browser/bench.mjs" "$build_dir/orvanthedb-lumora" "${2:-1000000}"
