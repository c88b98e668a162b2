#!/usr/bin/env bash
# Cluster API throughput: GET of a list of 1000 clusters, and POST create with the state file on
# disk (each create rewrites the whole file atomically). Usage: bench/api/run.sh [build_dir]
set -euo pipefail
build_dir="${1:-build}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/$build_dir/orvanthedb-lumora"
duration="${DURATION:-10s}"
[ -x "$bin" ] || { echo "no binary at $bin" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install_deps.sh bench)" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() { [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_server() {  # state file, port
  "$bin" --config "$work/config.hcl" --state "$1" --log "$work/server.log" --host 127.0.0.1 --port "$2" \
    >"$work/out.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 500); do
    curl -sf "http://127.0.0.1:$2/api/ping" >/dev/null 2>&1 && return 0
    sleep 0.02
  done
  echo "server did not start:" >&2; cat "$work/out.txt" >&2; exit 1
}
stop_server() { kill -INT "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

: >"$work/config.hcl"
{
  printf 'version = 1\n\n'
  for i in $(seq 1 1000); do
    printf 'cluster "bench-%04d" {\n  name = "cluster %d"\n  description = "benchmark cluster number %d"\n' "$i" "$i" "$i"
    printf '  hostname = "db-%d.example.internal"\n  port = 3306\n  profile = "DEVELOPMENT"\n' "$i"
    printf '  websocket = false\n  websocketSSL = false\n  kerberosAutologin = false\n}\n\n'
  done
} >"$work/list.hcl"

port=$(free_port)
start_server "$work/list.hcl" "$port"
bytes=$(curl -s "http://127.0.0.1:$port/api/clusters" | wc -c)
echo "GET /api/clusters, 1000 clusters ($bytes bytes per answer), wrk -t2 -c32 -d$duration:"
wrk -t2 -c32 -d"$duration" "http://127.0.0.1:$port/api/clusters" | grep -E "Requests/sec|Latency|requests in"
stop_server

printf 'version = 1\n\n\n' >"$work/create.hcl"
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name":"bench","hostname":"db.example.internal","port":3306}'
wrk.headers["Content-Type"] = "application/json"
LUA
port=$(free_port)
start_server "$work/create.hcl" "$port"
echo "POST /api/clusters (state file on $(df --output=fstype "$work" | tail -1)), wrk -t2 -c8 -d$duration:"
wrk -t2 -c8 -d"$duration" -s "$work/post.lua" "http://127.0.0.1:$port/api/clusters" | grep -E "Requests/sec|Latency|requests in"
echo "clusters in the state file afterwards: $(grep -c '^cluster ' "$work/create.hcl")"
stop_server
