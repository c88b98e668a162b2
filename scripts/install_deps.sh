#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and `make run` need; only what is missing.
# Usage: scripts/install_deps.sh [build|test|bench]   (test includes build; bench includes test)
set -euo pipefail
want="${1:-build}"

build_pkgs=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libboost1.81-dev libboost-system1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libboost-stacktrace1.81-dev libssl-dev zlib1g-dev libfmt-dev libnghttp2-dev
  libpugixml-dev libcurl4-openssl-dev libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
)
test_pkgs=(clang curl mariadb-server mariadb-client chromium openssl)
bench_pkgs=(wrk nginx websockify valgrind)

pkgs=("${build_pkgs[@]}")
case "$want" in
  build) ;;
  test) pkgs+=("${test_pkgs[@]}") ;;
  bench) pkgs+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  *) echo "unknown set: $want" >&2; exit 2 ;;
esac
# Node.js with npm builds the web application; any recent install will do.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then pkgs+=(nodejs npm); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
