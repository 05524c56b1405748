#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages and the interface's npm packages.
# Idempotent: installs only what is missing. Works as root or through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git iproute2 util-linux
  clang-16 libclang-rt-16-dev googletest libgtest-dev libgmock-dev
  libboost1.81-dev libboost-url1.81-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev
  libarchive-dev libsqlitecpp-dev libsqlite3-dev sqlite3 nlohmann-json3-dev libsodium-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth fonts-noto-cjk
  mosquitto mosquitto-clients zstd xz-utils zip unzip chromium wrk curl jq
  dpkg-dev lintian librsvg2-bin desktop-file-utils systemd openssl
  libbenchmark-dev valgrind
)
# Node.js and npm: the machine's own when present (they may come from another repository whose
# nodejs bundles npm); Debian's otherwise.
if ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs)
fi
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(npm)
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages: reinstall only when the lock file changed since the last install.
npm_install() {
  local dir=$1
  local stamp="$dir/node_modules/.install-stamp"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    echo "install-deps: npm ci in $dir" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
}
npm_install frontend
if [ -f tests/e2e/package-lock.json ]; then
  npm_install tests/e2e
fi
