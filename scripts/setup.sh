#!/usr/bin/env bash
# Installs whatever the build, the application and the tests need and is missing, then the web
# build's npm packages. Safe to run again: it only acts on what is missing or changed.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ make cmake ninja-build pkg-config python3 python3-cryptography curl
  clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev libclang-rt-16-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libbrotli-dev libsodium-dev libcurl4-openssl-dev libzip-dev libssl-dev
  nlohmann-json3-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev minisign
  xvfb xauth xdotool x11-utils imagemagick libx11-dev
  nodejs npm
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  case "$pkg" in
    nodejs|npm) command -v "${pkg/nodejs/node}" >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The web build's packages come from the committed lock file; reinstall only when it changed.
stamp=web/node_modules/.orlavie-lock
if [ ! -f "$stamp" ] || ! cmp -s web/package-lock.json "$stamp"; then
  echo "setup: npm ci in web/"
  (cd web && npm ci --no-audit --no-fund)
  cp web/package-lock.json "$stamp"
fi
