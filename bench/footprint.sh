#!/usr/bin/env bash
# Start-up time and idle memory of the program in backend mode, in a private network namespace.
# Usage: bench/footprint.sh [BUILD_DIR] [RUNS]
# Each run starts `lumivar -b` in a fresh working directory (a new hmi.db), takes the time from
# exec to the first answered request (GET /api/v1/views, polled every millisecond), then waits
# 5 s idle and reads VmRSS. Prints each run and the medians.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
if [ -z "${LUMIVAR_BENCH_ISOLATED:-}" ]; then
  LUMIVAR_BENCH_ISOLATED=1 exec "$root/scripts/isolated" "$0" "$build" "$runs"
fi
binary="$build/src/lumivar"
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
starts=()
rsss=()
for i in $(seq "$runs"); do
  work="$(mktemp -d /tmp/lumivar-footprint.XXXXXX)"
  begin=$(date +%s%N)
  (cd "$work" && exec "$binary" -b >"$work/out.log" 2>&1) &
  pid=$!
  until curl -s -o /dev/null --max-time 1 http://127.0.0.1:8149/api/v1/views; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "footprint: the program ended:" >&2
      cat "$work/out.log" >&2
      exit 1
    fi
    sleep 0.001
  done
  ready=$(date +%s%N)
  sleep 5
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
  ms=$(((ready - begin) / 1000000))
  starts+=("$ms")
  rsss+=("$rss")
  echo "run $i: first answer after ${ms} ms, idle RSS ${rss} KiB"
done
echo "median: first answer after $(printf '%s\n' "${starts[@]}" | median) ms" \
  "(goal ≤ 100 ms), idle RSS $(printf '%s\n' "${rsss[@]}" | median) KiB (goal ≤ 20480 KiB)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
