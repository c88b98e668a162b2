#!/usr/bin/env bash
# Requests per second for the largest packed script served with gzip: our server against nginx
# with gzip_static serving the same file, both on loopback, wrk with 64 connections.
# Usage: bench/static_files.sh [path/to/orvanthedb-lumora] [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/orvanthedb-lumora}"
[ -d "$bin" ] && bin="$bin/orvanthedb-lumora"  # a build directory names its binary
secs="${2:-10}"
dist="$root/frontend/dist"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

rel="$(cd "$dist" && find . -name '*.js' -printf '%s %P\n' | sort -n | tail -1 | cut -d' ' -f2)"
[ -n "$rel" ] || { echo "no script in $dist" >&2; exit 1; }
mkdir -p "$work/www/dist/$(dirname "$rel")"
cp "$dist/$rel" "$work/www/dist/$rel"
gzip -9 -k "$work/www/dist/$rel"

printf 'version = 1\n' > "$work/state.hcl"
port_lumora=18431
port_nginx=18432
"$bin" --host 127.0.0.1 --port "$port_lumora" --state "$work/state.hcl" --log "$work/lumora.log" >/dev/null 2>&1 &
pids+=($!)
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/javascript js; }
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port_nginx;
    root $work/www;
    gzip_static on;
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

for p in $port_lumora $port_nginx; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$p/" && break; sleep 0.05; done
done

rps() {
  wrk -t2 -c64 -d"${secs}s" -H 'Accept-Encoding: gzip' "$1" | awk '/Requests\/sec/ {print $2}'
}
ours="$(rps "http://127.0.0.1:$port_lumora/dist/$rel")"
theirs="$(rps "http://127.0.0.1:$port_nginx/dist/$rel")"
size="$(stat -c %s "$work/www/dist/$rel.gz")"
printf '%-28s %12s\n' "file (gzip bytes)" "$rel ($size)"
printf '%-28s %12s\n' "orvanthedb-lumora req/s" "$ours"
printf '%-28s %12s\n' "nginx gzip_static req/s" "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%-28s %12.2f   (goal >= 0.80)\n", "ratio", a / b }'
