#!/usr/bin/env bash
# Runs the bridge benchmark against a private mosquitto broker inside a private network
# namespace. Usage: bench/bridge_bench.sh [BUILD_DIR] [SECONDS]
# Measure with an optimised build (RelWithDebInfo or Release). LUMIVAR_BRIDGE_BENCH names a
# benchmark binary to run instead of building BUILD_DIR's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-10}"
bench="${LUMIVAR_BRIDGE_BENCH:-$build/bench/bridge_bench}"
if [ -z "${LUMIVAR_BENCH_ISOLATED:-}" ]; then
  if [ -z "${LUMIVAR_BRIDGE_BENCH:-}" ]; then
    cmake --build "$build" --target bridge_bench >&2
  fi
  LUMIVAR_BENCH_ISOLATED=1 LUMIVAR_BRIDGE_BENCH="$bench" \
    exec "$root/scripts/isolated" "$0" "$build" "$seconds"
fi
work="$(mktemp -d /tmp/lumivar-bridge-bench.XXXXXX)"
port=18830
cat > "$work/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest file $work/broker.log
CONF
if [ "$(id -u)" -eq 0 ]; then echo "user root" >> "$work/mosquitto.conf"; fi
/usr/sbin/mosquitto -c "$work/mosquitto.conf" &
broker=$!
trap 'kill "$broker" 2>/dev/null; wait "$broker" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
"$bench" --broker "127.0.0.1:$port" --seconds "$seconds" --dir "$work"
