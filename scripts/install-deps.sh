#!/usr/bin/env bash
# Installs the Debian packages tidemark builds and tests with. Idempotent: does
# nothing when every package is already present.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev lld
  libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libpugixml-dev libasio-dev
  prometheus-cpp-dev libisal-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  dpkg-dev file  # make package: dpkg-shlibdeps and file find the .deb's library dependencies
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -qq
$sudo_cmd apt-get install -y -qq "${missing[@]}"
