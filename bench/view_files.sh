#!/usr/bin/env bash
# /view/ files: requests per second the program serves for a 5 KB and a 50 KB file of the
# selected view, side by side with nginx serving the same view directory, in a private network
# namespace. Usage: bench/view_files.sh [BUILD_DIR] [RUNS]
# The view is imported through the API and made the default view. Each of RUNS rounds per file
# runs wrk (-t2 -c32 -d5s) against the program, then against nginx (one worker per core, access
# log off, sendfile on); prints every run, the medians and their ratio. nginx is Debian's binary,
# fetched without installing it (apt-get download, dpkg -x) into BUILD_DIR/bench-tools; without
# it only the program's figures are printed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-3}"
tools="$build/bench-tools"
nginx="$tools/usr/sbin/nginx"
if [ -z "${LUMIVAR_BENCH_ISOLATED:-}" ]; then
  # nginx-light is only a dependency on the `nginx` package, which holds the binary; nothing from
  # nginx-common is needed with the configuration below. Fetched here: the namespace has no network.
  if [ ! -x "$nginx" ]; then
    mkdir -p "$tools"
    if (cd "$tools" && apt-get -qq download nginx >"$tools/apt.log" 2>&1); then
      dpkg -x "$(ls "$tools"/nginx_*.deb | tail -1)" "$tools"
    else
      cat "$tools/apt.log" >&2
      echo "view_files: apt-get download nginx failed (no network?): the nginx figures are skipped" >&2
    fi
  fi
  LUMIVAR_BENCH_ISOLATED=1 exec "$root/scripts/isolated" "$0" "$build" "$runs"
fi
binary="$build/src/lumivar"
for _ in $(seq 60); do [ -x "$binary" ] && break; sleep 1; done  # it may be being relinked
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
work="$(mktemp -d /tmp/lumivar-view-files.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "view_files: $*" >&2; exit 1; }

# The view: a valid view-info.json, an entry page and the two measured files.
view="$work/view"
mkdir -p "$view" "$work/app"
printf '{"name":"Bench files","device_name":"Bench","version":1}\n' >"$view/view-info.json"
printf '<html>bench</html>\n' >"$view/index.html"
text() { head -c "$1" /dev/urandom | base64 -w 100 >"$work/text"; head -c "$1" "$work/text"; }
text 5120 >"$view/file-5k.js"
text 51200 >"$view/file-50k.js"
(cd "$view" && zip -qr "$work/benchfiles.zip" .)

(cd "$work/app" && exec "$binary" -b >"$work/app.log" 2>&1) &
pids+=($!)
api=http://127.0.0.1:8149/api/v1/views
until curl -s -o /dev/null --max-time 1 "$api"; do
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/app.log" >&2; fail "the program ended"; }
  sleep 0.05
done
curl -s -F "file=@$work/benchfiles.zip" "$api" | grep -q '"success":true' || fail "import failed"
id="$(curl -s "$api" | jq -r '.data.views[] | select(.dir_name == "benchfiles") | .id')"
curl -s -X PUT -d "id=$id" "$api" | grep -q '"success":true' || fail "setting the default failed"
dir="$work/app/hmi-device-views/benchfiles"

servers=("lumivar http://127.0.0.1:8149/view")
if [ -x "$nginx" ]; then
  mkdir -p "$work/nginx"
  temp_paths=""
  for kind in client_body proxy fastcgi uwsgi scgi; do
    temp_paths+="${kind}_temp_path $work/nginx/$kind; "
  done
  cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { text/html html; text/javascript js; application/json json; }
  default_type application/octet-stream;
  $temp_paths
  server { listen 127.0.0.1:8150; root $dir; }
}
CONF
  "$nginx" -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
    -g 'daemon off;' &
  pids+=($!)
  servers+=("nginx http://127.0.0.1:8150")
  until curl -s -o /dev/null --max-time 1 http://127.0.0.1:8150/; do
    kill -0 "${pids[1]}" 2>/dev/null || { cat "$work/nginx/error.log" >&2; fail "nginx ended"; }
    sleep 0.05
  done
fi

# Both serve both files whole before anything is timed.
for file in file-5k.js file-50k.js; do
  for server in "${servers[@]}"; do
    read -r name base <<<"$server"
    code="$(curl -s -o "$work/got" -w '%{http_code}' "$base/$file")"
    [ "$code" = 200 ] && cmp -s "$work/got" "$view/$file" || fail "$name: GET $file gave $code"
  done
done

# One wrk run: "requests/s non-2xx socket-errors".
measure() {
  wrk -t2 -c32 -d"$2" "$1" | awk '
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
    END { printf "%.0f %d %d\n", rps, bad, errors }'
}

echo "wrk -t2 -c32 -d5s, $runs alternating rounds per file"
for file in file-5k.js file-50k.js; do
  for server in "${servers[@]}"; do
    read -r name base <<<"$server"
    measure "$base/$file" 1s >/dev/null  # warm-up
  done
  declare -A rates=()
  for i in $(seq "$runs"); do
    line="$file run $i:"
    for server in "${servers[@]}"; do
      read -r name base <<<"$server"
      read -r rps bad errors < <(measure "$base/$file" 5s)
      rates[$name]+="$rps "
      line+=" $name $rps req/s (non-2xx $bad, socket errors $errors);"
    done
    echo "${line%;}"
  done
  lumivar="$(printf '%s\n' ${rates[lumivar]} | median)"
  if [ -n "${rates[nginx]:-}" ]; then
    reference="$(printf '%s\n' ${rates[nginx]} | median)"
    echo "$file median: lumivar $lumivar req/s, nginx $reference req/s," \
      "ratio $(awk -v a="$lumivar" -v b="$reference" 'BEGIN { printf "%.2f", a / b }') (goal ≥ 0.6)"
  else
    echo "$file median: lumivar $lumivar req/s, nginx skipped (not available)"
  fi
  unset rates
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
