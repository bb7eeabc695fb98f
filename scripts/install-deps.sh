#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Safe to run again:
# apt-get is only called when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates openssl
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libidn2-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  iproute2
  libsodium-dev libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth dbus gnome-keyring webkit2gtk-driver libx11-dev libglib2.0-bin imagemagick
  minisign makeself fonttools brotli libbrotli-dev
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page is built with Node.js and npm; a machine that already has them (from
# Debian or another packager) keeps its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: Node.js and npm are missing and installing them needs root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi

# The page's build tools (esbuild, TypeScript, the font package and the browser
# driver of its tests), at the versions package-lock.json pins. Making the page's
# fonts also needs fontTools' WOFF2 support.
if ! dpkg-query -W -f='${Status}' python3-brotli 2>/dev/null | grep -q 'install ok installed'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: python3-brotli is missing and installing it needs root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends python3-brotli
fi
page_dir="$(dirname "$0")/../tessil-desktop"
if [ -f "$page_dir/package-lock.json" ] &&
  { [ ! -d "$page_dir/node_modules" ] || [ "$page_dir/package-lock.json" -nt "$page_dir/node_modules" ]; }; then
  echo "install-deps: npm ci in tessil-desktop"
  (cd "$page_dir" && npm ci --no-audit --no-fund)
  touch "$page_dir/node_modules"
fi
