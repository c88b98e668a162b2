#!/usr/bin/env bash
# Runs every benchmark script under bench/ that exists; each prints its own table.
set -uo pipefail
build_dir="${1:-build}"
cd "$(dirname "$0")/.."
status=0
for script in bench/static_files.sh bench/startup.sh bench/api/run.sh bench/proxy/run.sh bench/browser/run.sh; do
  [ -x "$script" ] || continue
  echo "== $script"
  bash "$script" "$build_dir" || { echo "FAILED: $script"; status=1; }
done
exit $status
