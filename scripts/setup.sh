#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# and only when one of them is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache
  libboost1.81-dev libssl-dev libnghttp2-dev nlohmann-json3-dev
  libcurl4-openssl-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # real peers for the end-to-end tests
  curl openssl nghttp2-client dnsutils iproute2 ca-certificates
)

# `setup.sh bench` adds what the load tests compare against.
if [ "${1:-}" = "bench" ]; then
  packages+=(nginx-light wrk)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
