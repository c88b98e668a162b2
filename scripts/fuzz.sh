#!/usr/bin/env bash
# Builds every libFuzzer target listed in fuzz/targets.txt with clang and runs each for SECONDS
# (default 600), starting from its committed seeds in fuzz/corpus/<name>/. New inputs go to a working
# corpus under the build directory, so the committed seeds stay small. Findings land in
# $FUZZ_BUILD_DIR/artifacts/<name>/; the script fails when any target found one.
#   usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
shift || true
only=("$@")
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
cxx="${FUZZ_CXX:-clang++-14}"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -DBOOST_STACKTRACE_LINK -I"$root/src")

mkdir -p "$build"
failed=()
while IFS='|' read -r name sources libs; do
  name="${name#"${name%%[![:space:]]*}"}"
  name="${name%"${name##*[![:space:]]}"}"
  [[ -z "$name" || "$name" == \#* ]] && continue
  if ((${#only[@]})) && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  main="$root/fuzz/$name.cpp"
  [[ -f "$main" ]] || { echo "fuzz: $main missing" >&2; exit 2; }
  srcs=()
  for s in $sources; do srcs+=("$root/$s"); done
  echo "== building $name"
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" "$main" "${srcs[@]}" -o "$build/$name" $libs

  seeds="$root/fuzz/corpus/${name%_fuzz}"
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$work" "$artifacts" "$seeds"
  opts=(-max_total_time="$seconds" -rss_limit_mb=512 -max_len=65536 -timeout=5
        -print_final_stats=1 -artifact_prefix="$artifacts/")
  dict="$root/fuzz/$name.dict"
  [[ -f "$dict" ]] && opts+=(-dict="$dict")
  echo "== running $name for ${seconds}s"
  log="$build/$name.log"
  rc=0
  "$build/$name" "${opts[@]}" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  grep -E "^(#[0-9]+ +DONE|==[0-9]+==ERROR|SUMMARY|stat::)" "$log" || true
  if [[ "$rc" -ne 0 ]]; then
    echo "fuzz: $name failed (exit $rc), see $log and $artifacts" >&2
    failed+=("$name")
  fi
done < "$root/fuzz/targets.txt"

if ((${#failed[@]})); then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a finding"
