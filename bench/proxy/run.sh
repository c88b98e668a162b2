#!/usr/bin/env bash
# Proxy benchmark, all on loopback in one run: direct TCP to the backend, the product's relay,
# Debian's websockify and a naive relay on Beast, side by side with ratios to direct TCP.
# The product column is the built server itself (BUILD_DIR/orvanthedb-lumora), reached through its
# proxy route with a test connection.
#   usage: bench/proxy/run.sh [BUILD_DIR]   env: BENCH_BYTES (default 1 GiB), REPS (default 3),
#   PROFILE=1 adds perf
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" 2>/dev/null && pwd || echo "$root/build")"
out="$build/bench-proxy"
mkdir -p "$out"
bytes="${BENCH_BYTES:-1073741824}"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

tool="$out/proxy_bench"
src="$root/bench/proxy/proxy_bench.cpp"
if [[ ! -x "$tool" || "$src" -nt "$tool" ]]; then
  echo "building $tool" >&2
  # Header-only Beast at -O3, as the server's build compiles its Beast unit.
  ccache g++ -std=c++20 -O3 -g1 -DBOOST_ASIO_NO_DEPRECATED "$src" -o "$tool" -lpthread
fi
server_bin="$build/orvanthedb-lumora"
[[ -x "$server_bin" ]] || { echo "no server binary at $server_bin (build it first)" >&2; exit 1; }
state_dir="$(mktemp -d)"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$state_dir"; }
trap cleanup EXIT
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
waitport() { for _ in $(seq 1 600); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

backend=$(freeport); "$tool" backend "$backend" & pids+=($!); waitport "$backend"
# The product: the built server, whose proxy takes a test connection ("hostname" and "port").
printf 'version = 1\n' > "$state_dir/state.hcl"
ours=$(freeport)
"$server_bin" --host 127.0.0.1 --port "$ours" --state "$state_dir/state.hcl" --log "$state_dir/server.log" \
  >/dev/null 2>&1 & ours_pid=$!; pids+=($ours_pid); waitport "$ours"
naive=$(freeport); "$tool" relay naive "$naive" "$backend" & naive_pid=$!; pids+=($naive_pid); waitport "$naive"
wsfy=$(freeport); websockify "127.0.0.1:$wsfy" "127.0.0.1:$backend" >/dev/null 2>&1 & pids+=($!); waitport "$wsfy"

# column -> client kind and port
declare -A kind=([direct]=tcp [product]=ws [websockify]=ws [naive]=ws)
declare -A port=([direct]=$backend [product]=$ours [websockify]=$wsfy [naive]=$naive)
declare -A pidof=([product]=$ours_pid [naive]=$naive_pid)
cols=(direct product websockify naive)
declare -A R

run() { timeout 120 "$tool" client "${kind[$1]}" "${port[$1]}" "${@:2}" 2>/dev/null || echo "fail"; }
# The machine's speed drifts over a run, so each row is measured REPS times, the columns taking
# turns, and the median kept: a column measured in a slow minute does not skew its ratios.
reps="${REPS:-3}"
median() { python3 -c "import sys,statistics
v=[float(x) for x in sys.argv[1:] if x not in ('fail','')]
print(('%.1f' % statistics.median(v)).rstrip('0').rstrip('.') if v else 'fail')" "$@"; }
measure() {  # key args...: the median of each column's runs into R[column,key]
  local key=$1; shift
  declare -A got
  for _ in $(seq "$reps"); do
    for c in "${cols[@]}"; do got[$c]+="$(run "$c" "$@") "; done
  done
  for c in "${cols[@]}"; do R[$c,$key]=$(median ${got[$c]}); done
}
measure2() {  # key1 key2 args...: the same for a test that prints two figures
  local k1=$1 k2=$2; shift 2
  declare -A a b
  for _ in $(seq "$reps"); do
    for c in "${cols[@]}"; do
      read -r x y <<<"$(run "$c" "$@")"
      a[$c]+="$x "; b[$c]+="${y:-fail} "
    done
  done
  for c in "${cols[@]}"; do R[$c,$k1]=$(median ${a[$c]}); R[$c,$k2]=$(median ${b[$c]}); done
}
measure down1 down "$backend" "$bytes" 1
measure down8 down "$backend" "$bytes" 8
measure up1 up "$backend" "$bytes" 1
measure up8 up "$backend" "$bytes" 8
measure2 p50 p99 rtt "$backend" 20000
measure setup setup "$backend" 3
for c in product naive; do
  # A stall row's client ends by dropping its connection, which the product logs with a stack; the
  # first such lines of a process load symbol tables (tens of MiB, once). One unmeasured round of
  # each first, and a pause after every row, keep that out of the growth figures.
  run "$c" stall "$backend" "${pidof[$c]}" up >/dev/null
  run "$c" stall "$backend" "${pidof[$c]}" down >/dev/null
  sleep 2
  R[$c,stallup]=$(run "$c" stall "$backend" "${pidof[$c]}" up)
  sleep 2
  R[$c,stalldown]=$(run "$c" stall "$backend" "${pidof[$c]}" down)
  sleep 2
  read -r R[$c,pss1k] _ <<<"$(run "$c" hold "$backend" 1000 "${pidof[$c]}")"
  read -r R[$c,pss5k] _ <<<"$(run "$c" hold "$backend" 5000 "${pidof[$c]}")"
  read -r _ R[$c,err8k] <<<"$(run "$c" hold "$backend" 8000 "${pidof[$c]}")"
done

ratio() { python3 -c "import sys
try: print('%.2fx' % (float(sys.argv[1]) / float(sys.argv[2])))
except Exception: print('-')" "$1" "$2"; }
row() {  # label key unit
  printf "%-34s" "$1"
  for c in "${cols[@]}"; do
    v="${R[$c,$2]:-n/a}"
    if [[ "$c" != direct && -n "${R[direct,$2]:-}" && "$v" != n/a ]]; then v="$v ($(ratio "$v" "${R[direct,$2]}"))"; fi
    printf " %-20s" "$v"
  done
  printf " %s\n" "$3"
}
printf "%-34s" "row"; for c in "${cols[@]}"; do printf " %-20s" "$c"; done; echo
row "down, 1 connection" down1 "MiB/s"
row "down, 8 connections" down8 "MiB/s"
row "up, 1 connection (32 KiB msgs)" up1 "MiB/s"
row "up, 8 connections (32 KiB msgs)" up8 "MiB/s"
row "round trip 64 B, p50" p50 "us"
row "round trip 64 B, p99" p99 "us"
row "connections set up per second" setup "1/s"
row "PSS per idle conn, 1000 held" pss1k "KiB"
row "PSS per idle conn, 5000 held" pss5k "KiB"
row "errors with 8000 held" err8k "count"
row "PSS growth, client stalls 2 s" stalldown "KiB"
row "PSS growth, backend stalls 2 s" stallup "KiB"
echo "(websockify forks a process per connection: its memory rows are not comparable and not run)"

if [[ "${PROFILE:-0}" == 1 ]]; then
  echo "== perf profile of the product relay, down and up over 8 connections"
  perf record -g -o "$out/perf.data" -p "$ours_pid" -- sleep 8 >/dev/null 2>&1 &
  rec=$!
  sleep 0.5
  run product down "$backend" "$bytes" 8 >/dev/null
  run product up "$backend" "$bytes" 8 >/dev/null
  wait "$rec" || true
  perf report -i "$out/perf.data" --no-children --percent-limit 2 --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -25
fi
