#!/usr/bin/env bash
# The reader's work on one device message alone (bench/reader_bench.cpp): payload in, cache
# updated. Prints the time per message of each case (Google Benchmark) and the instructions per
# message under callgrind, counted over MESSAGES messages after a warm-up.
# Usage: bench/reader_bench.sh [BUILD_DIR] [MESSAGES]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
messages="${2:-2000}"
cmake --build "$build" --target reader_bench >&2
bin="$build/bench/reader_bench"
work="$(mktemp -d /tmp/lumivar-reader-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
"$bin" --benchmark_min_time=1 2>/dev/null | grep -E '^(BM_|Benchmark|-)' || true
if ! command -v valgrind >/dev/null; then
  echo "reader: valgrind is missing, no instruction counts" >&2
  exit 0
fi
for case in one_pass tree_as_before; do
  valgrind --tool=callgrind --toggle-collect='*measured_messages*' \
    --callgrind-out-file="$work/$case.out" \
    "$bin" --count "$case" "$messages" --dir "$work/library-$case" >/dev/null 2>"$work/$case.log"
  total=$(cat "$work/$case.out"* | sed -n 's/^summary: *//p' | awk '{s += $1} END {print s + 0}')
  per=$((total / messages))
  case "$case" in
    one_pass) what="reader, one pass (as the program runs)" ;;
    *) what="reader, tree as before (for comparison)" ;;
  esac
  echo "$what: $per instructions per message over $messages messages"
done
