#!/usr/bin/env bash
# Start-up time and idle memory of the program in backend mode, in a private network namespace.
# Usage: bench/footprint.sh [BUILD_DIR] [RUNS]
# Each run starts `lumivar -b` in a fresh working directory (a new hmi.db); bench/startup_probe
# takes the time from the fork to the first answered request (GET /api/v1/views, a connection
# tried every 0.2 ms from the probe itself), then lets it idle 5 s and reads VmRSS. Prints each
# run and the medians.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
if [ -z "${LUMIVAR_BENCH_ISOLATED:-}" ]; then
  cmake --build "$build" --target startup_probe lumivar >&2
  LUMIVAR_BENCH_ISOLATED=1 exec "$root/scripts/isolated" "$0" "$build" "$runs"
fi
binary="$build/src/lumivar"
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
starts=()
rsss=()
for i in $(seq "$runs"); do
  work="$(mktemp -d /tmp/lumivar-footprint.XXXXXX)"
  line="$(cd "$work" && "$build/bench/startup_probe" 5 "$binary" -b 2>"$work/probe.err")" || {
    echo "footprint: run $i failed:" >&2
    cat "$work/probe.err" >&2
    exit 1
  }
  rm -rf "$work"
  ms="$(sed -E 's/.*after ([0-9.]+) ms.*/\1/' <<<"$line")"
  rss="$(sed -E 's/.*RSS ([0-9]+) KiB.*/\1/' <<<"$line")"
  starts+=("$ms")
  rsss+=("$rss")
  echo "run $i: $line"
done
echo "median: first answer after $(printf '%s\n' "${starts[@]}" | median) ms" \
  "(goal ≤ 100 ms), idle RSS $(printf '%s\n' "${rsss[@]}" | median) KiB (goal ≤ 20480 KiB)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
