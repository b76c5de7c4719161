#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when missing,
# and those named as arguments.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-14 libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev umockdev libumockdev-dev
  qt6-base-dev qt6-base-private-dev
  iputils-ping bind9-dnsutils
  xxd openssl libssl-dev
  xvfb openbox x11-utils fonts-dejavu-core
)
# Callers that need more (scripts/screenshots.sh) name it.
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
