#!/usr/bin/env bash
# Starts the server with a state file that persists between runs.
set -euo pipefail
bin="$1"; state_dir="$2"; port="$3"
mkdir -p "$state_dir"
state="$state_dir/state.hcl"
# The state flag names an existing file; an empty cluster list is the header alone.
[ -f "$state" ] || printf 'version = 1\n\n\n' > "$state"
echo "Open http://localhost:$port  (state file: $state)"
exec "$bin" --state "$state" --port "$port"
