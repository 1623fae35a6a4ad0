#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need,
# and only those that are missing. Works as root or through sudo.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libsimdjson-dev libre2-dev libssl-dev zlib1g-dev libasio-dev
  libfmt-dev libspdlog-dev libedit-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpq-dev
  clang libclang-rt-14-dev llvm
  python3 nodejs
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
