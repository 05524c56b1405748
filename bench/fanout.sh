#!/usr/bin/env bash
# Fan-out: 20 devices × 10 device WebSockets at the 300 ms rhythm, in a private network
# namespace. Runs the soak tool with that shape (no debug stream, no HTTP load, no slow browsers)
# at two publishing rates, and prints the program's CPU as a share of one core and the p50/p99
# of the snapshot interval its browsers saw.
# Usage: bench/fanout.sh [BUILD_DIR] [SECONDS] [RATES...]   (rates in msg/s per device; 1 10)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-60}"
shift $(($# > 2 ? 2 : $#))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(1 10)
cmake --build "$build" --target soak lumivar >&2
for rate in "${rates[@]}"; do
  line="$(LUMIVAR_SOAK="$build/bench/soak" "$root/bench/soak.sh" "$build" --devices 20 \
    --clients-per-device 10 --current-clients 0 --rate "$rate" --seconds "$seconds" \
    --warmup 5 --http-connections 0 --slow-browsers 0 2>&1 | grep 'fan-out:' || true)"
  echo "$rate msg/s per device: ${line#*fan-out: } (goal < 5% of a core, p99 ≤ 330 ms)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
