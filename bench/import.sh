#!/usr/bin/env bash
# Import: MB/s of importing a 40 MB view archive (200 files of mixed content and a view-info.json)
# through the upload API, side by side with unzip extracting the same archive with O_SYNC on every
# file it writes (bench/osync_shim.c, as the program's import opens its files), in a private
# network namespace. Usage: bench/import.sh [BUILD_DIR] [RUNS]
# MB/s = unpacked bytes (10^6) / seconds: curl's total time of the POST for the program, exec to
# exit for unzip. Both sides work under /var/tmp (one file system); the view is deleted through
# the API after each import. Prints every run, the medians and their ratio.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-3}"
if [ -z "${LUMIVAR_BENCH_ISOLATED:-}" ]; then
  LUMIVAR_BENCH_ISOLATED=1 exec "$root/scripts/isolated" "$0" "$build" "$runs"
fi
binary="$build/src/lumivar"
for _ in $(seq 60); do [ -x "$binary" ] && break; sleep 1; done  # it may be being relinked
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
work="$(mktemp -d /var/tmp/lumivar-import.XXXXXX)"
app=""
cleanup() {
  if [ -n "$app" ]; then
    kill "$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "import: $*" >&2; exit 1; }

# The archive: 80 files of random bytes (incompressible) and 120 of JSON, script and CSV text (deflated
# 4:1 to 12:1), sizes spread from 1 KB to 3 MB, plus the view's description.
src="$work/benchimport"
mkdir -p "$src/data" "$src/text"
printf '{"name":"Bench import","device_name":"Bench","version":1}\n' >"$src/view-info.json"
awk 'BEGIN { srand(7); for (i = 0; i < 70000; i++)
  printf "{\"id\":%d,\"key\":\"data_%05d\",\"name\":\"sensor %d\",\"value\":%.2f,\"unit\":\"kPa\"},\n",
    i, int(rand() * 20000), i % 97, rand() * 1000 }' >"$work/corpus.json"
awk 'BEGIN { srand(11); for (i = 0; i < 70000; i++)
  printf "export function update_%d(el, v) { el.textContent = (v * %.3f).toFixed(%d); }\n",
    i, rand() * 10, i % 4 }' >"$work/corpus.js"
awk 'BEGIN { srand(13); for (i = 0; i < 150000; i++)
  printf "2026-12-%02d %02d:%02d:%02d,%d,%.1f,%s\n", i % 28 + 1, i % 24, i % 60, (i * 7) % 60,
    int(rand() * 500), rand() * 100, (rand() < 0.9 ? "ok" : "alarm") }' >"$work/corpus.csv"
# "name size offset": random bytes sum to 33 MB, text to 50 MB cut from the corpora at offset.
awk 'BEGIN { srand(3)
  for (i = 0; i < 200; i++) { s[i] = exp(log(1024) + rand() * log(2048)); total[i % 5 < 2] += s[i] }
  for (i = 0; i < 200; i++) {
    random = i % 5 < 2
    ext = random ? "bin" : (i % 5 == 2 ? "json" : (i % 5 == 3 ? "js" : "csv"))
    printf "%s/%03d.%s %d %d\n", random ? "data" : "text", i, ext,
      s[i] * (random ? 33e6 : 50e6) / total[random], rand() * 600000 } }' >"$work/plan"
while read -r name size offset; do
  case "$name" in
    *.bin) head -c "$size" /dev/urandom ;;
    *) dd if="$work/corpus.${name##*.}" bs=64K iflag=skip_bytes,count_bytes skip="$offset" \
         count="$size" status=none ;;
  esac >"$src/$name"
done <"$work/plan"
(cd "$src" && zip -qr "$work/benchimport.zip" .)
files="$(find "$src" -type f | wc -l)"
unpacked="$(find "$src" -type f -printf '%s\n' | awk '{ n += $1 } END { print n }')"
packed="$(stat -c %s "$work/benchimport.zip")"

cc -shared -fPIC -O2 -o "$work/osync_shim.so" "$root/bench/osync_shim.c" -ldl
# Every file unzip creates must be opened with O_SYNC, else the reference means nothing.
mkdir "$work/probe"
LD_PRELOAD="$work/osync_shim.so" strace -f -e trace=open,openat -o "$work/strace.log" \
  unzip -q "$work/benchimport.zip" 'text/00*' -d "$work/probe"
created="$(grep -c 'O_CREAT' "$work/strace.log" || true)"
synced="$(grep 'O_CREAT' "$work/strace.log" | grep -c 'O_SYNC' || true)"
[ "$created" -gt 0 ] && [ "$created" = "$synced" ] ||
  fail "unzip opened $created files for writing, $synced of them with O_SYNC"
rm -rf "$work/probe"

mkdir "$work/app"
(cd "$work/app" && TMPDIR="$work" exec "$binary" -b >"$work/app.log" 2>&1) &
app=$!
api=http://127.0.0.1:8149/api/v1/views
until curl -s -o /dev/null --max-time 1 "$api"; do
  kill -0 "$app" 2>/dev/null || { cat "$work/app.log" >&2; fail "the program ended"; }
  sleep 0.05
done
views="$work/app/hmi-device-views"

delete_view() {
  local id
  id="$(curl -s "$api" | jq -r '.data.views[] | select(.dir_name == "benchimport") | .id')"
  curl -s -X DELETE "$api?id=$id" | grep -q '"success":true' || fail "delete failed"
  [ ! -e "$views/benchimport" ] || fail "the view's directory stayed after the delete"
}

# One side's seconds for one import, the outcome checked.
import_lumivar() {
  sync
  local out
  out="$(curl -s -o "$work/reply" -w '%{http_code} %{time_total}' \
    -F "file=@$work/benchimport.zip;type=application/zip" "$api")"
  grep -q '"success":true' "$work/reply" || fail "import: ${out% *} $(cat "$work/reply")"
  [ "$(find "$views/benchimport" -type f | wc -l)" = "$files" ] || fail "files missing after import"
  delete_view
  echo "${out#* }"
}
import_unzip() {
  sync
  local begin end
  begin=$(date +%s%N)
  LD_PRELOAD="$work/osync_shim.so" unzip -q "$work/benchimport.zip" -d "$work/unzipped"
  end=$(date +%s%N)
  [ "$(find "$work/unzipped" -type f | wc -l)" = "$files" ] || fail "unzip left files out"
  rm -rf "$work/unzipped"
  awk -v ns=$((end - begin)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
mbps() { awk -v s="$1" -v n="$unpacked" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }

# Warm-up: the program's import gives back the archive's files unchanged.
curl -s -F "file=@$work/benchimport.zip" "$api" | grep -q '"success":true' || fail "import failed"
diff -r "$src" "$views/benchimport" >/dev/null || fail "imported files differ from the archive's"
delete_view

echo "archive: $files files, $packed bytes packed, $unpacked bytes unpacked; working" \
  "directories under /var/tmp ($(df --output=fstype /var/tmp | tail -1), O_SYNC on both sides)"
lumivar=()
reference=()
for i in $(seq "$runs"); do
  seconds="$(import_lumivar)"
  a="$(mbps "$seconds")"
  seconds="$(import_unzip)"
  b="$(mbps "$seconds")"
  lumivar+=("$a")
  reference+=("$b")
  echo "run $i: lumivar $a MB/s, unzip (O_SYNC) $b MB/s"
done
a="$(printf '%s\n' "${lumivar[@]}" | median)"
b="$(printf '%s\n' "${reference[@]}" | median)"
echo "median: lumivar $a MB/s, unzip (O_SYNC) $b MB/s," \
  "ratio $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }') (goal ≥ 0.9)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
