#!/usr/bin/env bash
# Starts Lumivar; without a display it runs in backend mode and says so.
set -euo pipefail
bin=$1; shift
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "$(date '+%Y/%m/%d %H:%M:%S') no display available: starting Lumivar in backend mode (-b)" >&2
  args=(-b "${args[@]}")
fi
if [ -n "${LUMIVAR_ISOLATED:-}" ]; then
  exec "$(dirname "$0")/isolated" "$bin" "${args[@]}"
fi
exec "$bin" "${args[@]}"
