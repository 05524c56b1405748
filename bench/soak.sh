#!/usr/bin/env bash
# Runs the load and soak tool against `lumivar -b` inside a private network namespace (the
# program announces itself by multicast, and the tool's browsers, devices and wrk reach it on
# 127.0.0.1:8149 there).
# Usage: bench/soak.sh [BUILD_DIR] [SOAK OPTIONS...]
#   e.g. bench/soak.sh build --seconds 60 --report /tmp/soak_report.md
#        bench/soak.sh build --devices 5 --clients-per-device 3 --current-clients 5 --rate 10 \
#          --seconds 30 --valgrind /tmp/lumivar-valgrind.log
# Measure with an optimised build (RelWithDebInfo or Release). Needs mosquitto and wrk
# (scripts/install-deps.sh), and valgrind for --valgrind. LUMIVAR_SOAK names a soak binary to
# run instead of building BUILD_DIR's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build="$1"
  shift
fi
soak="${LUMIVAR_SOAK:-$build/bench/soak}"
if [ -z "${LUMIVAR_SOAK_ISOLATED:-}" ]; then
  if [ -z "${LUMIVAR_SOAK:-}" ]; then
    cmake --build "$build" --target soak lumivar >&2
  fi
  LUMIVAR_SOAK_ISOLATED=1 LUMIVAR_SOAK="$soak" \
    exec "$root/scripts/isolated" "$0" "$build" "$@"
fi
for program in /usr/sbin/mosquitto /usr/bin/wrk; do
  if [ ! -x "$program" ]; then
    echo "soak: $program is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done
# Descriptors for hundreds of WebSockets in the tool and in the program.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec "$soak" --app "$build/src/lumivar" "$@"
